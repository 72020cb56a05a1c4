#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace vostrelle {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
  // ASCII, 2-, 3- and 4-byte forms and the edges of each range.
  const char* texts[] = {"",
                         "plain",
                         "\xC2\x80",
                         "\xDF\xBF",
                         "\xE0\xA0\x80",
                         "\xED\x9F\xBF",
                         "\xEE\x80\x80",
                         "\xEF\xBF\xBF",
                         "\xF0\x90\x80\x80",
                         "\xF4\x8F\xBF\xBF",
                         "caf\xC3\xA9 \xF0\x9F\x98\x80"};
  for (const char* t : texts) EXPECT_TRUE(isWellFormedUtf8(t)) << t;
  EXPECT_EQ(*decodeUtf8("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
}

TEST(Utf8, RefusesIllFormedText) {
  // RFC 3629: overlong forms, surrogates, values above U+10FFFF, stray and missing
  // continuation bytes, bytes that never occur.
  const char* texts[] = {"\x80",
                         "\xBF",
                         "\xC0\x80",
                         "\xC1\xBF",
                         "\xC2",
                         "\xC2\x41",
                         "\xE0\x80\x80",
                         "\xE0\x9F\xBF",
                         "\xED\xA0\x80",
                         "\xED\xBF\xBF",
                         "\xE1\x80",
                         "\xF0\x80\x80\x80",
                         "\xF0\x8F\xBF\xBF",
                         "\xF4\x90\x80\x80",
                         "\xF5\x80\x80\x80",
                         "\xFE",
                         "\xFF",
                         "ok\xF0\x9F\x98"};
  for (const char* t : texts) {
    EXPECT_FALSE(isWellFormedUtf8(t)) << testing::PrintToString(std::string(t));
    EXPECT_FALSE(decodeUtf8(t).has_value());
  }
  EXPECT_FALSE(isWellFormedUtf8(std::string_view("a\0\xFF", 3)));
  EXPECT_TRUE(isWellFormedUtf8(std::string_view("a\0b", 3)));
  // Inside long ASCII text, at every position: a bad byte is found, a good sequence passes.
  for (std::size_t at = 0; at <= 76; ++at) {
    std::string text(80, 'a');
    EXPECT_FALSE(isWellFormedUtf8(std::string(text).replace(at, 1, "\xFF"))) << at;
    EXPECT_FALSE(isWellFormedUtf8(std::string(text).replace(at, 3,
                                                            "\xE1\x80"
                                                            "a")))
        << at;
    EXPECT_TRUE(isWellFormedUtf8(std::string(text).replace(at, 4, "\xF0\x9F\x98\x80"))) << at;
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF!", "a" + r + "!"},
      {"\xC3", r},
      {"\xE2\x82!", r + "!"},  // a cut-off sequence is one replacement, not one per byte
      {"\xF0\x9F\x98", r},
      {"\xFF\xE2\x82", r + r},
      {"\xE0\x80\x80", r + r + r},          // E0 80 starts no character
      {"\xED\xA0\x80", r + r + r},          // a surrogate is not a character
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      // The Unicode Standard, section 3.9, "U+FFFD Substitution of Maximal Subparts", tables 3-8 to 3-12.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r + r + r + r + r + r + r + r + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", r + r + r + r + r + "A" + r + r + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r + r + r + r + "A"},
      // Long runs of ASCII around and between what is replaced or kept.
      {"sixteen ascii by\xFFtes, then more", "sixteen ascii by" + r + "tes, then more"},
      {"eight by\xE2\x82\xAC"
       "eight by\xE2\x82",
       "eight by\xE2\x82\xAC"
       "eight by" +
           r},
      {"abcdefg\xC3\xA9"
       "abcdefgh\x80",
       "abcdefg\xC3\xA9"
       "abcdefgh" +
           r},
  };
  for (const auto& c : cases) {
    const std::string out = decodeUtf8Lossy(c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(isWellFormedUtf8(out));
  }
}

TEST(Utf8, FirstAndLastCharacter) {
  struct Case {
    std::string text;
    std::optional<CharacterAt> first, last;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"ab", CharacterAt{U'a', 1}, CharacterAt{U'b', 1}},
      {"\xC3\xA9x\xF0\x9F\x98\x80", CharacterAt{0xE9, 2}, CharacterAt{0x1F600, 4}},
      {"\xE2\x82\xAC", CharacterAt{0x20AC, 3}, CharacterAt{0x20AC, 3}},
      {"\xFF!\xE2\x82", std::nullopt, std::nullopt},  // ill-formed at either end
      {"\x80", std::nullopt, std::nullopt},
      {"a\x80\x80\x80\x80", CharacterAt{U'a', 1}, std::nullopt},  // more continuations than a character holds
      {"\xED\xA0\x80", std::nullopt, std::nullopt},               // a surrogate
  };
  const auto same = [](std::optional<CharacterAt> a, std::optional<CharacterAt> b) {
    return a.has_value() == b.has_value() && (!a || (a->codePoint == b->codePoint && a->length == b->length));
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(firstCharacter(c.text), c.first)) << testing::PrintToString(c.text);
    EXPECT_TRUE(same(lastCharacter(c.text), c.last)) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, CutsOnlyBeforeACharacter) {
  const struct {
    std::string text;
    std::size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xa9", 2, "a"},          // inside a two-byte character
      {"a\xe2\x82\xac", 3, "a"},      // inside a three-byte one
      {"a\xf0\x9f\x99\x82", 4, "a"},  // inside a four-byte one
      {"a\xf0\x9f\x99\x82"
       "b",
       5, "a\xf0\x9f\x99\x82"},
      {"\xff\xfe\xfd", 2, "\xff\xfe"},    // bytes that are not UTF-8 are cut anywhere
      {"a\x80\x80\x80\x80\x80", 4, "a"},  // steps back over at most three
  };
  for (const auto& each : cases) EXPECT_EQ(cutUtf8(each.text, each.max), each.cut) << each.text;
}

TEST(Utf8, AppendRoundTrips) {
  for (char32_t cp : {U'\0', U'A', char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                      char32_t{0x10FFFF}}) {
    std::string s;
    appendUtf8(s, cp);
    EXPECT_EQ(*decodeUtf8(s), std::u32string(1, cp));
  }
}

TEST(Utf16Order, SupplementaryCharactersSortBelowTheTopOfTheBmp) {
  // U+FF61 > U+1F600 in UTF-16 (0xFF61 > 0xD83D) although its UTF-8 bytes sort lower.
  std::string halfwidth = "\xEF\xBD\xA1", emoji = "\xF0\x9F\x98\x80", ascii = "z";
  EXPECT_TRUE(compareUtf16(emoji, halfwidth) < 0);
  EXPECT_TRUE(compareUtf16(halfwidth, emoji) > 0);
  EXPECT_TRUE(compareUtf16(ascii, emoji) < 0);
  EXPECT_TRUE(compareUtf16("dev-" + emoji, "dev-" + emoji) == 0);
  EXPECT_TRUE(compareUtf16("dev", "dev-") < 0);
  EXPECT_TRUE(compareUtf16("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81") < 0);
  EXPECT_TRUE(compareUtf16("\xF0\x90\x80\x80", "\xF0\x9F\x98\x80") < 0);
}

TEST(Utf16Order, AgreesWithSortingUtf16Forms) {
  std::vector<std::u32string> points = {U"a",      U"\uE000", U"\uFFFF",      U"\U00010000", U"\U0010FFFF",
                                        U"\u00E9", U"ab",     U"a\U0001F600", U"a\uFF61",    U""};
  auto toUtf16 = [](const std::u32string& s) {
    std::u16string out;
    for (char32_t cp : s) {
      if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
      } else {
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
    return out;
  };
  auto toUtf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) appendUtf8(out, cp);
    return out;
  };
  for (const auto& a : points)
    for (const auto& b : points) EXPECT_EQ(compareUtf16(toUtf8(a), toUtf8(b)), toUtf16(a) <=> toUtf16(b));
}

}  // namespace
}  // namespace vostrelle
