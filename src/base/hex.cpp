#include "base/hex.h"

#include "base/errors.h"

namespace vostrelle {

std::string toHex(ByteView bytes, HexCase letters) {
  const char* digits = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes fromHex(std::string_view text) {
  if (text.size() % 2 != 0) throw ArgumentError("Hex text must have an even number of digits");
  Bytes out(text.size() / 2);
  if (!fromHexInto(text, out)) throw ArgumentError("Hex text holds a character that is not a hex digit");
  return out;
}

bool fromHexInto(std::string_view text, std::span<std::uint8_t> out, bool lowercaseOnly) noexcept {
  if (text.size() != 2 * out.size()) return false;
  const auto value = [lowercaseOnly](char c) {
    return lowercaseOnly && c >= 'A' && c <= 'F' ? -1 : hexDigitValue(c);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return true;
}

}  // namespace vostrelle
