// The two character classes that the calendar texts need, on code points rather than bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vostrelle::models {

// Space, line and paragraph separators and the ASCII controls that count as blanks (tab,
// line feed, vertical tab, form feed, carriage return, U+001C..U+001F).
bool isWhiteSpace(char32_t c) noexcept;

// A letter (any general category L) or a decimal digit (Nd).
bool isLetterOrDigit(char32_t c) noexcept;

struct CharacterAt {
  char32_t codePoint;
  std::size_t length;  // in bytes
};

// The well-formed character that ends the text, or none (empty text, or ill-formed bytes).
std::optional<CharacterAt> lastCharacter(std::string_view text);

// The text without white space at either end. Trimming stops at a byte that does not start
// a well-formed character, which is then kept.
std::string_view trimWhiteSpace(std::string_view text) noexcept;

}  // namespace vostrelle::models
