#include "models/unicode_text.h"

#include <unicode/uchar.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace vostrelle::models {

namespace {

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// The single well-formed character that `bytes` holds exactly, or none.
std::optional<char32_t> single(std::string_view bytes) {
  auto decoded = decodeUtf8(bytes);
  if (!decoded || decoded->size() != 1) return std::nullopt;
  return (*decoded)[0];
}

}  // namespace

bool isWhiteSpace(char32_t c) noexcept {
  if (c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || (c >= 0x1C && c <= 0x1F)) {
    return true;
  }
  auto category = u_charType(static_cast<UChar32>(c));
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

bool isLetterOrDigit(char32_t c) noexcept {
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  while (!text.empty()) {
    std::size_t n = sequenceLength(static_cast<unsigned char>(text.front()));
    if (n == 0 || n > text.size()) break;
    auto c = single(text.substr(0, n));
    if (!c || !isWhiteSpace(*c)) break;
    text.remove_prefix(n);
  }
  while (auto c = lastCharacter(text)) {
    if (!isWhiteSpace(c->codePoint)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

std::optional<CharacterAt> lastCharacter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Back up over at most three continuation bytes to the character's lead byte.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  auto c = single(text.substr(start));
  if (!c) return std::nullopt;
  return CharacterAt{*c, text.size() - start};
}

}  // namespace vostrelle::models
