// White space in the one sense every layer uses when it trims a text or calls it blank: the
// space, line and paragraph separators of Unicode (categories Zs, Zl, Zp), no-break spaces
// included, and the ASCII controls that count as blanks (U+0009..U+000D, U+001C..U+001F).
// U+0085 (next line), U+180E and the zero-width characters are not white space. The set is a
// fixed table rather than a character database lookup, so it does not move with the Unicode
// version of the machine, and the protocol layer can use it too.
#pragma once

#include <string_view>

namespace vostrelle {

bool isWhiteSpace(char32_t c) noexcept;

// The text without white space at either end. Trimming stops at bytes that are not a
// well-formed character, which are kept.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

// Empty, or white space only; ill-formed bytes are not white space.
bool isBlank(std::string_view text) noexcept;

}  // namespace vostrelle
