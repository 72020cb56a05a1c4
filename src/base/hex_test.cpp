#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>

#include "base/errors.h"

namespace vostrelle {
namespace {

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(toHex(Bytes{}), "");
  EXPECT_EQ(toHex(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  EXPECT_EQ(fromHex("000FA5ff"), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_EQ(toHex(Bytes{0x00, 0x0f, 0xa5, 0xff}, HexCase::Upper), "000FA5FF");
}

TEST(Hex, DigitValues) {
  for (const auto& [c, value] : {std::pair{'0', 0},
                                 {'9', 9},
                                 {'a', 10},
                                 {'F', 15},
                                 {'f', 15},
                                 {'g', -1},
                                 {'G', -1},
                                 {'/', -1},
                                 {':', -1},
                                 {'@', -1},
                                 {'`', -1},
                                 {' ', -1},
                                 {'\0', -1},
                                 {'\xC3', -1}}) {
    EXPECT_EQ(hexDigitValue(c), value) << c;
  }
}

TEST(Hex, RefusesOddLengthAndNonDigits) {
  for (const char* text : {"0", "abc", "0g", "zz", " 0", "0x00"})
    EXPECT_THROW(fromHex(text), ArgumentError) << text;
}

TEST(Hex, IntoAFixedSpan) {
  const struct {
    const char* text;
    bool lowercaseOnly;
    bool read;
  } cases[] = {
      {"000fa5ff", false, true},  {"000FA5ff", false, true}, {"000fa5ff", true, true},
      {"000FA5ff", true, false},  {"000fa5f", false, false}, {"000fa5ff00", false, false},
      {"000fa5fg", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(fromHexInto(c.text, out, c.lowercaseOnly), c.read) << c.text << " " << c.lowercaseOnly;
    if (c.read) {
      EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x00, 0x0f, 0xa5, 0xff})) << c.text;
    }
  }
  std::array<std::uint8_t, 0> none{};
  EXPECT_TRUE(fromHexInto("", none));
}

TEST(Bytes, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals(Bytes{}, Bytes{}));
  EXPECT_TRUE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 2, 3}));
}

TEST(Errors, ErrnoTextNamesTheNumber) {
  EXPECT_EQ(errnoText(2), "No such file or directory (errno 2)");
}

}  // namespace
}  // namespace vostrelle
