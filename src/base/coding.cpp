#include "base/coding.h"

#include <string>

#include "base/errors.h"

namespace vostrelle {

namespace {

void requireBytes(ByteView input, std::size_t offset, std::size_t width) {
  if (offset > input.size() || input.size() - offset < width) {
    throw IndexError("A " + std::to_string(width * 8) + "-bit integer at offset " + std::to_string(offset) +
                     " needs " + std::to_string(width) + " bytes, the input holds " +
                     std::to_string(input.size()));
  }
}

}  // namespace

std::array<std::uint8_t, 2> fixed16(std::uint16_t value) noexcept {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::array<std::uint8_t, 4> fixed32(std::uint32_t value) noexcept {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void putFixed32(Bytes& dst, std::uint32_t value) {
  const auto bytes = fixed32(value);
  dst.insert(dst.end(), bytes.begin(), bytes.end());
}

std::uint16_t getFixed16(ByteView input, std::size_t offset) {
  requireBytes(input, offset, 2);
  return static_cast<std::uint16_t>((input[offset] << 8) | input[offset + 1]);
}

std::uint32_t getFixed32(ByteView input, std::size_t offset) {
  requireBytes(input, offset, 4);
  return (std::uint32_t{input[offset]} << 24) | (std::uint32_t{input[offset + 1]} << 16) |
         (std::uint32_t{input[offset + 2]} << 8) | std::uint32_t{input[offset + 3]};
}

}  // namespace vostrelle
