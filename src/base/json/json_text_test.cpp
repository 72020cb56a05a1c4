#include "base/json/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json/json_parser.h"

namespace vostrelle::json {
namespace {

// The tree's text of a string, or nothing when the tree refuses it.
std::optional<std::string> treeText(const std::string& text) {
  try {
    return dumpJson(Json(text), "Test");
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

TEST(JsonText, StringsAreWrittenAsTheTreeWritesThem) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  const std::string cases[] = {
      "",
      "plain words",
      "\"quoted\" back\\slash / slash",
      controls,
      "run\x01of\x1F"
      "escapes\"\\at\nthe end\r",
      "\x7F delete stays",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD",
      std::string("nul \0 inside", 12),
      // Not well-formed: a stray continuation, overlong forms, a surrogate, beyond U+10FFFF,
      // bytes that never start a character, and sequences cut short inside and at the end.
      "\x80",
      "ok \xC0\x80",
      "\xE0\x80\xAF",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xE2\x82 cut",
      "cut \xF0\x9F\x98",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::optional<std::string> expected = treeText(text);
    std::string out = "[";
    try {
      appendJsonString(out, text, "Test");
      ASSERT_TRUE(expected) << "written, though the tree refuses it";
      EXPECT_EQ(out, "[" + *expected);
    } catch (const ArgumentError& e) {
      EXPECT_FALSE(expected) << "refused, though the tree writes it";
      EXPECT_EQ(std::string(e.what()), "Test: text is not well-formed UTF-8");
      EXPECT_EQ(out, "[");
    }
  }
}

TEST(JsonText, IntegersAreWrittenAsTheTreeWritesThem) {
  const std::int64_t cases[] = {0,
                                7,
                                -1,
                                1234567890123,
                                std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(),
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t value : cases) {
    std::string out;
    appendJsonInteger(out, value);
    EXPECT_EQ(out, dumpJson(Json(value), "Test"));
  }
}

}  // namespace
}  // namespace vostrelle::json
