// Lowercase hexadecimal, two digits per byte: the form in which hashes and member ids travel.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle {

std::string toHex(ByteView bytes);

// Accepts upper- and lowercase digits; refuses odd lengths and other characters with an
// ArgumentError.
Bytes fromHex(std::string_view text);

}  // namespace vostrelle
