#include "models/unicode_text.h"

#include <unicode/uchar.h>

namespace vostrelle::models {

bool isLetterOrDigit(char32_t c) noexcept {
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

}  // namespace vostrelle::models
