#include "kiv/frame.h"

#include <cstring>

#include "base/errors.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace vostrelle::kiv {

FrameWriter& FrameWriter::putBytes(ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(kUnboundedField)) {
    throw ArgumentError("Frame field of " + std::to_string(bytes.size()) + " bytes does not fit a frame");
  }
  pieces_.push_back(bigEndian32(static_cast<std::int32_t>(bytes.size())));
  pieces_.emplace_back(bytes.begin(), bytes.end());
  total_ += 4 + bytes.size();
  return *this;
}

FrameWriter& FrameWriter::putByte(int value) {
  pieces_.push_back(Bytes{static_cast<std::uint8_t>(value & 0xFF)});
  total_ += 1;
  return *this;
}

Bytes FrameWriter::toByteArray() const {
  if (total_ > static_cast<std::size_t>(kUnboundedField)) {
    throw ArgumentError("Framed record of " + std::to_string(total_) +
                        " bytes exceeds the 2147483647-byte limit");
  }
  Bytes out;
  out.reserve(total_);
  for (const auto& piece : pieces_) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Bytes FrameReader::readBytes(std::int32_t limit) {
  const ByteView field = readView(limit);
  return Bytes(field.begin(), field.end());
}

ByteView FrameReader::readView(std::int32_t limit) {
  if (remaining() < 4) throw ArgumentError("Frame underflow reading length");
  const std::int32_t length = readBigEndian32(input_.subspan(position_, 4));
  position_ += 4;
  if (length < 0) throw ArgumentError("Negative frame length " + std::to_string(length));
  if (length > limit) {
    throw ArgumentError("Frame field of " + std::to_string(length) + " bytes exceeds the " +
                        std::to_string(limit) + "-byte limit");
  }
  const auto size = static_cast<std::size_t>(length);
  if (remaining() < size) throw ArgumentError("Frame underflow reading " + std::to_string(length) + " bytes");
  const ByteView field = input_.subspan(position_, size);
  position_ += size;
  return field;
}

int FrameReader::readByte() {
  if (remaining() < 1) throw ArgumentError("Frame underflow reading byte");
  return input_[position_++];
}

void FrameReader::requireEnd() const {
  if (remaining() != 0) throw ArgumentError("Trailing bytes after the final field");
}

std::string decodeUtf8Strict(ByteView bytes) {
  auto text = asText(bytes);
  if (!isWellFormedUtf8(text)) throw ArgumentError("Malformed UTF-8 in wire string");
  return std::string(text);
}

std::string toHexString(ByteView bytes) {
  return toHex(bytes);
}

Bytes bigEndian32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes bigEndian16(std::uint16_t value) {
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::int32_t readBigEndian32(ByteView bytes) {
  if (bytes.size() != 4)
    throw IndexError("A 32-bit field must be 4 bytes, was " + std::to_string(bytes.size()));
  const std::uint32_t v = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return static_cast<std::int32_t>(v);
}

std::uint16_t readBigEndian16(ByteView bytes) {
  if (bytes.size() != 2)
    throw IndexError("A 16-bit field must be 2 bytes, was " + std::to_string(bytes.size()));
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

}  // namespace vostrelle::kiv
