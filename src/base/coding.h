// Fixed-width integers in big-endian byte order, the order of every binary format of the
// system: frame lengths, suite ids, epochs, key versions, seal headers.
//
//   fixed16 := byte[0] << 8 | byte[1]
//   fixed32 := byte[0] << 24 | byte[1] << 16 | byte[2] << 8 | byte[3]
//
// Writers answer the bytes by value (no allocation) or append them; readers take a view and an
// offset and check the bounds, because most of what they read comes from peers. Signed values
// travel as their two's-complement bit pattern: cast at the call site.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace vostrelle {

std::array<std::uint8_t, 2> fixed16(std::uint16_t value) noexcept;
std::array<std::uint8_t, 4> fixed32(std::uint32_t value) noexcept;

void putFixed32(Bytes& dst, std::uint32_t value);

// The integer in the 2 (4) bytes at `offset`; IndexError when the input ends before them.
std::uint16_t getFixed16(ByteView input, std::size_t offset = 0);
std::uint32_t getFixed32(ByteView input, std::size_t offset = 0);

}  // namespace vostrelle
