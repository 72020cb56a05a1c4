#include "base/white_space.h"

#include "base/utf8.h"

namespace vostrelle {

bool isWhiteSpace(char32_t c) noexcept {
  switch (c) {
    case U'\t':
    case U'\n':
    case 0x0B:
    case 0x0C:
    case U'\r':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case U' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimWhiteSpace(std::string_view text) noexcept {
  while (auto c = firstCharacter(text)) {
    if (!isWhiteSpace(c->codePoint)) break;
    text.remove_prefix(c->length);
  }
  while (auto c = lastCharacter(text)) {
    if (!isWhiteSpace(c->codePoint)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

bool isBlank(std::string_view text) noexcept {
  return trimWhiteSpace(text).empty();
}

}  // namespace vostrelle
