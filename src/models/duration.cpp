#include "models/duration.h"

namespace vostrelle::models {

std::string Duration::toString() const {
  // C++ division truncates toward zero and the remainder takes the dividend's sign, and with
  // these positive divisors even the smallest int32 divides without overflow.
  std::int32_t s = seconds;
  std::int32_t d = s / 86400;
  std::int32_t h = s % 86400 / 3600;
  std::int32_t m = s % 3600 / 60;
  std::string text;
  auto part = [&text](std::int32_t value, char unit) {
    if (!text.empty()) text += ' ';
    text += std::to_string(value);
    text += unit;
  };
  if (d != 0) part(d, 'd');
  if (h != 0) part(h, 'h');
  if (m != 0 || text.empty()) part(m, 'm');
  return text;
}

}  // namespace vostrelle::models
