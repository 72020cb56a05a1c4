// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequences; lossy decoding for peer text that must be read anyway. And the order
// of text by UTF-16 code unit, which the peers use to sort stamps and device ids; it differs
// from byte order for characters above U+FFFF.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle {

bool isWellFormedUtf8(std::string_view text) noexcept;

// The code points of well-formed text, or nothing.
std::optional<std::u32string> decodeUtf8(std::string_view text);

// Well-formed UTF-8 of `bytes`, each maximal ill-formed subsequence (a stray byte, or the
// start of a sequence that is cut off or goes wrong) replaced by one U+FFFD. Well-formed input
// comes back unchanged.
std::string decodeUtf8Lossy(std::string_view bytes);

// The longest start of `text` of at most `maxBytes` bytes that does not end inside a
// character: a cut falls before a lead byte, never before a continuation byte. Any bytes are
// taken; only continuation bytes are stepped back over.
std::string_view cutUtf8(std::string_view text, std::size_t maxBytes) noexcept;

struct CharacterAt {
  char32_t codePoint;
  std::size_t length;  // in bytes
};

// The well-formed character that starts or ends the text, or none (empty text, or bytes there
// that are not a well-formed character).
std::optional<CharacterAt> firstCharacter(std::string_view text) noexcept;
std::optional<CharacterAt> lastCharacter(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value (not a surrogate, at most U+10FFFF).
void appendUtf8(std::string& out, char32_t codePoint);

// Compares well-formed UTF-8 texts as their UTF-16 forms compare unit by unit.
std::strong_ordering compareUtf16(std::string_view a, std::string_view b) noexcept;

struct Utf16Less {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return compareUtf16(a, b) < 0; }
};

}  // namespace vostrelle
