#include "kiv/frame.h"

#include <cstring>

#include "base/coding.h"
#include "base/errors.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace vostrelle::kiv {

FrameWriter& FrameWriter::putBytes(ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(kUnboundedField)) {
    throw ArgumentError("Frame field of " + std::to_string(bytes.size()) + " bytes does not fit a frame");
  }
  const auto length = fixed32(static_cast<std::uint32_t>(bytes.size()));
  out_.insert(out_.end(), length.begin(), length.end());
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

FrameWriter& FrameWriter::putByte(int value) {
  out_.push_back(static_cast<std::uint8_t>(value & 0xFF));
  return *this;
}

Bytes FrameWriter::toByteArray() const {
  if (out_.size() > static_cast<std::size_t>(kUnboundedField)) {
    throw ArgumentError("Framed record of " + std::to_string(out_.size()) +
                        " bytes exceeds the 2147483647-byte limit");
  }
  return out_;
}

Bytes FrameReader::readBytes(std::int32_t limit) {
  const ByteView field = readView(limit);
  return Bytes(field.begin(), field.end());
}

ByteView FrameReader::readView(std::int32_t limit) {
  if (remaining() < 4) throw ArgumentError("Frame underflow reading length");
  const auto length = static_cast<std::int32_t>(getFixed32(input_, position_));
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

}  // namespace vostrelle::kiv
