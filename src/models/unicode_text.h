// The Unicode character class that rule texts need beyond white space (base/white_space.h),
// on code points rather than bytes.
#pragma once

namespace vostrelle::models {

// A letter (any general category L) or a decimal digit (Nd).
bool isLetterOrDigit(char32_t c) noexcept;

}  // namespace vostrelle::models
