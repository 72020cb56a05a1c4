#include "base/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vostrelle {
namespace {

// One step of the scanner over the sequence at `i`: a scalar value and its length, or, for an
// ill-formed sequence, -1 and the length of its maximal subpart (the longest prefix that could
// still begin a well-formed sequence, at least one byte). Lossy decoding replaces each maximal
// subpart as a whole, so a cut-off character costs one replacement, not one per byte.
struct Step {
  std::int32_t codePoint;
  std::size_t length;
};

Step scan(std::string_view s, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  std::uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {-1, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {-1, k};
    const unsigned char b = byte(i + k);
    if (b < lo || b > hi) return {-1, k};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {static_cast<std::int32_t>(cp), length};
}

// Whether there are eight bytes at `i` and all are ASCII.
bool eightAsciiAt(std::string_view s, std::size_t i) noexcept {
  if (s.size() - i < 8) return false;
  std::uint64_t word;
  std::memcpy(&word, s.data() + i, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

// Whether there are thirty-two bytes at `i` and all are ASCII: four words looked at together.
bool thirtyTwoAsciiAt(std::string_view s, std::size_t i) noexcept {
  if (s.size() - i < 32) return false;
  std::uint64_t words[4];
  std::memcpy(words, s.data() + i, sizeof words);
  return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0;
}

// The first UTF-16 code unit of a scalar value, widened so that it orders correctly against
// BMP units: a supplementary character sorts by its high surrogate.
std::uint32_t firstUnit(std::uint32_t cp) noexcept {
  return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10);
}
std::uint32_t secondUnit(std::uint32_t cp) noexcept {
  return 0xDC00 + ((cp - 0x10000) & 0x3FF);
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // Thirty-two or eight ASCII bytes at a time: most text is mostly ASCII.
    if (thirtyTwoAsciiAt(text, i)) {
      i += 32;
      continue;
    }
    if (eightAsciiAt(text, i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = scan(text, i);
    if (step.codePoint < 0) return false;
    i += step.length;
  }
  return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Step step = scan(text, i);
    if (step.codePoint < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(step.codePoint));
    i += step.length;
  }
  return out;
}

std::string_view cutUtf8(std::string_view text, std::size_t maxBytes) noexcept {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // At most three continuation bytes follow a lead byte.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
    --end;
  return text.substr(0, end);
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0, copied = 0;
  while (i < bytes.size()) {
    if (eightAsciiAt(bytes, i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step step = scan(bytes, i);
    if (step.codePoint < 0) {
      if (out.empty()) out.reserve(bytes.size() + 8);
      out.append(bytes.substr(copied, i - copied));
      out += "\xEF\xBF\xBD";
      copied = i + step.length;
    }
    i += step.length;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

std::optional<CharacterAt> firstCharacter(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  const Step step = scan(text, 0);
  if (step.codePoint < 0) return std::nullopt;
  return CharacterAt{static_cast<char32_t>(step.codePoint), step.length};
}

std::optional<CharacterAt> lastCharacter(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  // Back up over at most three continuation bytes to the character's lead byte.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  const Step step = scan(text, start);
  if (step.codePoint < 0 || start + step.length != text.size()) return std::nullopt;
  return CharacterAt{static_cast<char32_t>(step.codePoint), step.length};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::strong_ordering compareUtf16(std::string_view a, std::string_view b) noexcept {
  // Equal prefixes of bytes are equal prefixes of code units; only the first differing
  // code point needs decoding. Back up to the start of the code point that holds it.
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == a.size() || i == b.size()) return a.size() <=> b.size();
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  const std::int32_t ca = scan(a, i).codePoint;
  const std::int32_t cb = scan(b, i).codePoint;
  if (ca < 0 || cb < 0) {
    // Ill-formed input has no UTF-16 form; fall back to byte order so the order stays total.
    return a.substr(i) <=> b.substr(i);
  }
  auto ua = static_cast<std::uint32_t>(ca), ub = static_cast<std::uint32_t>(cb);
  if (auto c = firstUnit(ua) <=> firstUnit(ub); c != 0) return c;
  // Same high surrogate: both are supplementary characters.
  return secondUnit(ua) <=> secondUnit(ub);
}

}  // namespace vostrelle
