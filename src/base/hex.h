// Hexadecimal, two digits per byte, most significant first: lowercase is the form in which
// hashes and member ids travel; colours are written in uppercase.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle {

enum class HexCase { Lower, Upper };

std::string toHex(ByteView bytes, HexCase letters = HexCase::Lower);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c) noexcept;

// Accepts upper- and lowercase digits; refuses odd lengths and other characters with an
// ArgumentError.
Bytes fromHex(std::string_view text);

// The same into `out`, which `text` must fill exactly: false, and `out` partly written, for any
// other length or another character. `lowercaseOnly`: an uppercase digit is another character.
bool fromHexInto(std::string_view text, std::span<std::uint8_t> out, bool lowercaseOnly = false) noexcept;

}  // namespace vostrelle
