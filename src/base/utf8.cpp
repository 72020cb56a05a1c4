#include "base/utf8.h"

namespace vostrelle {
namespace {

// Decodes one scalar value at `i`, advancing it; returns -1 for an ill-formed sequence.
std::int32_t next(std::string_view s, std::size_t& i) noexcept {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length;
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
    return -1;
  }
  if (s.size() - i < static_cast<std::size_t>(length)) return -1;
  for (int k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += length;
  return static_cast<std::int32_t>(cp);
}

// The first UTF-16 code unit of a scalar value, widened so that it orders correctly against
// BMP units: a supplementary character sorts by its high surrogate.
std::uint32_t firstUnit(std::uint32_t cp) noexcept { return cp < 0x10000 ? cp : 0xD800 + ((cp - 0x10000) >> 10); }
std::uint32_t secondUnit(std::uint32_t cp) noexcept { return 0xDC00 + ((cp - 0x10000) & 0x3FF); }

}  // namespace

bool isWellFormedUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::optional<std::u32string> decodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::int32_t cp = next(text, i);
    if (cp < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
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
  std::size_t ia = i, ib = i;
  std::int32_t ca = next(a, ia);
  std::int32_t cb = next(b, ib);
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
