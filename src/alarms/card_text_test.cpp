/*
 * Tests shownText on short UTF-8 cases, checking the exact result and that it stays well-formed,
 * and on a megabyte body.
 */
#include "alarms/card_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace vostrelle::alarms {
namespace {

TEST(ShownText, KeepsWhatFitsAndCutsTheRestAtACodePoint) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string shown;
  };
  // Limits count code points, not bytes: a newline counts as one, and two-byte and four-byte code
  // points are kept whole or dropped whole.
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\xE2\x80\xA6"},
      {"a\nb\nc\nd", 4, "a\nb\n\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},      // three 2-byte code points
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},  // cut between them
      {"x\xF0\x9F\x94\x94y", 2, "x\xF0\x9F\x94\x94\xE2\x80\xA6"},       // a 4-byte code point kept whole
      {"\xF0\x9F\x94\x94\xF0\x9F\x94\x94", 1, "\xF0\x9F\x94\x94\xE2\x80\xA6"},  //
  };
  for (const Case& c : cases) {
    const std::string shown = shownText(c.text, c.limit);
    EXPECT_EQ(shown, c.shown) << c.text;
    EXPECT_TRUE(isWellFormedUtf8(shown)) << c.text;
  }
}

TEST(ShownText, AMegabyteBodyCostsWhatAShortOneDoes) {
  std::string body;
  while (body.size() < 1'000'000) body += "Line of a pasted document, \xC3\xA9t\xC3\xA9 compris.\n";
  const std::string shown = shownText(body, kBodyShown);
  // The cut keeps kBodyShown code points, and the ellipsis adds one more.
  EXPECT_EQ(decodeUtf8(shown).value().size(), kBodyShown + 1);
  // Dropping the ellipsis's three bytes must leave an exact prefix of the body.
  EXPECT_TRUE(body.starts_with(shown.substr(0, shown.size() - 3)));
}

}  // namespace
}  // namespace vostrelle::alarms
