#include "base/errors.h"

#include <cerrno>
#include <cstring>

namespace vostrelle {

std::string errnoText(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (errno " + std::to_string(error) + ")";
}

std::string lastError() {
  return errnoText(errno);
}

}  // namespace vostrelle
