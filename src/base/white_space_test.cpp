#include "base/white_space.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace vostrelle {
namespace {

TEST(WhiteSpace, SeparatorsAndBlankControlsOnly) {
  for (char32_t c :
       {U'\t', U'\n', char32_t{0x0B}, char32_t{0x0C}, U'\r', char32_t{0x1C}, char32_t{0x1F}, U' ',
        char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x2007}, char32_t{0x200A},
        char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Next line, the Mongolian vowel separator, zero-width characters, the byte-order mark and
  // the neighbours of the ranges above are not.
  for (char32_t c :
       {char32_t{0x00}, char32_t{0x08}, char32_t{0x0E}, char32_t{0x1B}, U'!', char32_t{0x7F}, char32_t{0x85},
        char32_t{0x180E}, char32_t{0x1FFF}, char32_t{0x200B}, char32_t{0x200D}, char32_t{0x2027},
        char32_t{0x202A}, char32_t{0x2060}, char32_t{0x3001}, char32_t{0xFEFF}}) {
    EXPECT_FALSE(isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimAndBlank) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", nel = "\xC2\x85";
  struct Case {
    std::string in;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {nbsp + ideographic, ""},
      {" #b45309 ", "#b45309"},
      {ideographic + "a b" + nbsp, "a b"},
      {nel + "a" + nel, nel + "a" + nel},
      {" \xFF ", "\xFF"},             // ill-formed bytes stop the trim and stay
      {" \xE3\x80", "\xE3\x80"},      // so does a cut-off ideographic space
      {"\xE3\x80\x80\x80 ", "\x80"},  // a stray continuation byte after a space
      {std::string(" \0 ", 3), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhiteSpace(c.in), c.trimmed) << testing::PrintToString(c.in);
    EXPECT_EQ(isBlank(c.in), c.trimmed.empty()) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vostrelle
