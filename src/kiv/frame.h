// The one framing of every binary record of the protocol: a field is a 4-byte big-endian
// length followed by that many bytes; a format may also carry a single raw byte. Integers are
// never written by the framing itself; each format turns its own integers into fields.
//
//   frame := length (4 bytes, big-endian, read as signed 32-bit) || bytes[length]
//
// Readers are strict and bounded: every field names its largest acceptable length, and every
// fault is an ArgumentError; a reader is abandoned after its first fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace vostrelle::kiv {

// The limit for fields bounded only by the size check of their whole record.
inline constexpr std::int32_t kUnboundedField = std::numeric_limits<std::int32_t>::max();

// Collects fields and raw bytes in one buffer, as they come; toByteArray answers a copy of it.
// Not shared between threads.
class FrameWriter {
 public:
  FrameWriter& putBytes(ByteView bytes);
  // Appends the low 8 bits of `value`.
  FrameWriter& putByte(int value);
  Bytes toByteArray() const;

 private:
  Bytes out_;
};

// Reads fields from borrowed bytes, which must outlive the reader; every returned field is
// a fresh copy. Not shared between threads.
class FrameReader {
 public:
  explicit FrameReader(ByteView input) : input_(input) {}

  Bytes readBytes(std::int32_t limit);
  // The same read, answering a view into the input instead of a copy.
  ByteView readView(std::int32_t limit);
  int readByte();
  std::size_t remaining() const { return input_.size() - position_; }
  void requireEnd() const;

 private:
  ByteView input_;
  std::size_t position_ = 0;
};

// Well-formed UTF-8 (RFC 3629) or ArgumentError "Malformed UTF-8 in wire string".
std::string decodeUtf8Strict(ByteView bytes);

// Two lowercase hexadecimal digits per byte: the form of hashes and member ids on the wire.
std::string toHexString(ByteView bytes);

}  // namespace vostrelle::kiv
