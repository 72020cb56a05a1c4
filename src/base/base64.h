// Base64 in two forms: the standard alphabet with padding, and the URL-safe alphabet without
// padding (record keys in file names). Decoders are strict: they refuse characters outside
// the alphabet, white space, missing or misplaced padding, impossible lengths and non-zero
// bits after the last whole byte, so every byte string has exactly one accepted text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace vostrelle {

std::string encodeBase64(ByteView bytes);
Bytes decodeBase64(std::string_view text);  // ArgumentError on malformed text

std::string encodeBase64Url(ByteView bytes);
Bytes decodeBase64Url(std::string_view text);  // ArgumentError on malformed text

// The standard, padded text of bytes that come in pieces, made as they come: the text appended
// by every `add` and then `finish` is `encodeBase64` of all the pieces together. Between pieces
// it holds at most two bytes, the rest of a group of three.
class Base64Writer {
 public:
  void add(ByteView bytes, std::string& out);
  // Ends the text (padding) and starts afresh.
  void finish(std::string& out);

 private:
  std::array<std::uint8_t, 3> group_{};
  std::size_t held_ = 0;
};

}  // namespace vostrelle
