/*
 * Cuts UTF-8 text after a code-point limit in one forward scan; continuation bytes are skipped, so
 * the cut always lands on a lead byte.
 */
#include "alarms/card_text.h"

namespace vostrelle::alarms {

std::string shownText(std::string_view text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a code point
    if (points == limit) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++points;
  }
  return std::string(text);
}

}  // namespace vostrelle::alarms
