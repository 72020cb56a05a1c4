// Base64 in two forms: the standard alphabet with padding, and the URL-safe alphabet without
// padding (record keys in file names). Decoders are strict: they refuse characters outside
// the alphabet, white space, missing or misplaced padding, impossible lengths and non-zero
// bits after the last whole byte, so every byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle {

std::string encodeBase64(ByteView bytes);
Bytes decodeBase64(std::string_view text);  // ArgumentError on malformed text

std::string encodeBase64Url(ByteView bytes);
Bytes decodeBase64Url(std::string_view text);  // ArgumentError on malformed text

}  // namespace vostrelle
