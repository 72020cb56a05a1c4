#include "kiv/frame.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"

namespace vostrelle::kiv {
namespace {

TEST(FrameWriterTest, WritesLengthPrefixedFieldsAndRawBytes) {
  const Bytes out = FrameWriter().putBytes({}).putByte(0x1FF).putBytes(toBytes("ab")).toByteArray();
  EXPECT_EQ(toHex(out), "00000000ff000000026162");
}

TEST(FrameWriterTest, JoinsManyFieldsInTheOrderWritten) {
  // Fields of every size from none to past a few kilobytes, with raw bytes between them.
  FrameWriter writer;
  Bytes expected;
  for (std::size_t size = 0; size < 5000; size = size * 2 + 1) {
    const Bytes field(size, static_cast<std::uint8_t>(size));
    writer.putBytes(field).putByte(static_cast<int>(size));
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    expected.insert(expected.end(),
                    {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    expected.insert(expected.end(), field.begin(), field.end());
    expected.push_back(static_cast<std::uint8_t>(size));
  }
  EXPECT_EQ(writer.toByteArray(), expected);
  // Asked again, the same bytes.
  EXPECT_EQ(writer.toByteArray(), expected);
}

TEST(FrameReaderTest, ReadsBackWhatWasWritten) {
  const Bytes ten(10, 7);
  const Bytes in = FrameWriter().putBytes({}).putByte(0xFF).putBytes(ten).toByteArray();
  FrameReader reader(in);
  EXPECT_TRUE(reader.readBytes(0).empty());
  EXPECT_EQ(reader.readByte(), 255);
  EXPECT_EQ(reader.readBytes(10), ten);
  EXPECT_EQ(reader.remaining(), 0u);
  EXPECT_NO_THROW(reader.requireEnd());
}

TEST(FrameReaderTest, RefusesMalformedFramesWithTheirMessages) {
  struct Case {
    const char* hex;
    std::int32_t limit;
    const char* message;
  };
  const Case cases[] = {
      {"", 10, "Frame underflow reading length"},
      {"000000", 10, "Frame underflow reading length"},
      {"00000005414243", 10, "Frame underflow reading 5 bytes"},
      {"80000000", 10, "Negative frame length -2147483648"},
      {"ffffffff", 10, "Negative frame length -1"},
      {"0000000b", 10,
       "Frame field of 11 bytes exceeds the 10-byte limit"},  // over-limit wins over underflow
      {"7fffffff", kUnboundedField, "Frame underflow reading 2147483647 bytes"},
  };
  for (const auto& c : cases) {
    const Bytes in = fromHex(c.hex);
    EXPECT_EQ(test::errorMessageOf([&] { FrameReader(in).readBytes(c.limit); }), c.message) << c.hex;
  }
  const Bytes empty;
  EXPECT_EQ(test::errorMessageOf([&] { FrameReader(empty).readByte(); }), "Frame underflow reading byte");
  const Bytes oneLeft = fromHex("0000000000");
  FrameReader reader(oneLeft);
  reader.readBytes(0);
  EXPECT_EQ(test::errorMessageOf([&] { reader.requireEnd(); }), "Trailing bytes after the final field");
}

TEST(DecodeUtf8StrictTest, AcceptsOnlyWellFormedUtf8) {
  EXPECT_EQ(decodeUtf8Strict(fromHex("e282ac")), "\xE2\x82\xAC");
  EXPECT_EQ(decodeUtf8Strict({}), "");
  for (const char* bad : {"c080", "eda080", "f4908080", "e282", "80", "ff"}) {
    EXPECT_EQ(test::errorMessageOf([&] { decodeUtf8Strict(fromHex(bad)); }), "Malformed UTF-8 in wire string")
        << bad;
  }
}

TEST(ToHexStringTest, IsLowercaseWithoutSeparators) {
  EXPECT_EQ(toHexString(fromHex("00abff")), "00abff");
  EXPECT_EQ(toHexString({}), "");
}

}  // namespace
}  // namespace vostrelle::kiv
