#include "base/coding.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"

namespace vostrelle {
namespace {

TEST(Coding, BigEndianForms) {
  const struct {
    std::uint32_t value;
    const char* hex;
  } cases32[] = {{0, "00000000"},          {7, "00000007"},          {0x01020304, "01020304"},
                 {0x7FFFFFFF, "7fffffff"}, {0x80000000, "80000000"}, {0xFFFFFFFF, "ffffffff"}};
  for (const auto& c : cases32) {
    EXPECT_EQ(toHex(fixed32(c.value)), c.hex);
    Bytes appended{0xAA};
    putFixed32(appended, c.value);
    EXPECT_EQ(toHex(appended), std::string("aa") + c.hex);
    EXPECT_EQ(getFixed32(appended, 1), c.value);
  }
  const struct {
    std::uint16_t value;
    const char* hex;
  } cases16[] = {{0, "0000"}, {1, "0001"}, {0x0102, "0102"}, {0xFFFF, "ffff"}};
  for (const auto& c : cases16) {
    EXPECT_EQ(toHex(fixed16(c.value)), c.hex);
    EXPECT_EQ(getFixed16(fromHex(c.hex)), c.value);
  }
  // Signed values travel as their bit pattern.
  EXPECT_EQ(static_cast<std::int32_t>(getFixed32(fromHex("ffffffff"))), -1);
  EXPECT_EQ(static_cast<std::int32_t>(getFixed32(fromHex("80000000"))),
            std::numeric_limits<std::int32_t>::min());
}

TEST(Coding, ReadsStopAtTheEndOfTheInput) {
  const Bytes six = fromHex("c10100000007");
  EXPECT_EQ(getFixed32(six, 2), 7u);
  EXPECT_EQ(getFixed16(six, 4), 7u);
  for (std::size_t offset :
       {std::size_t{3}, std::size_t{6}, std::size_t{7}, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_THROW(getFixed32(six, offset), IndexError) << offset;
  }
  EXPECT_THROW(getFixed16(six, 5), IndexError);
  EXPECT_THROW(getFixed16(ByteView{}), IndexError);
  EXPECT_EQ(test::errorMessageOf<IndexError>([&] { getFixed32(six, 3); }),
            "A 32-bit integer at offset 3 needs 4 bytes, the input holds 6");
}

}  // namespace
}  // namespace vostrelle
