#include "base/json/json_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/errors.h"
#include "base/json/json_reader.h"
#include "base/test_support.h"

namespace vostrelle::json {
namespace {

using testing::HasSubstr;
using testing::Not;

TEST(JsonParser, ParseKeepsDocumentOrderAndTheLastOfRepeatedKeys) {
  Json json = parseJson(R"({"z":1,"a":{"y":[true,null,"s"],"b":2},"z":3,"m":-4,"z":{"q":5}})", "Test");
  EXPECT_EQ(json.dump(), R"({"z":{"q":5},"a":{"y":[true,null,"s"],"b":2},"m":-4})");
  EXPECT_EQ(parseJson(" [1.5, 18446744073709551615, \"\\u0000\\ud83d\\ude00\"] ", "Test").dump(),
            "[1.5,18446744073709551615,\"\\u0000\xF0\x9F\x98\x80\"]");
  EXPECT_EQ(parseJson("\"x\"", "Test"), Json("x"));
}

TEST(JsonParser, ParseRefusesMalformedInputWithoutEchoingIt) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"{\"secret\":\"\xC3\x28\"}", "Test: text is not well-formed UTF-8"},
      {"{\"k\":\"\xED\xA0\x80\"}", "Test: text is not well-formed UTF-8"},
      {"{\"k\":\"\\ud800\"}", "Test: not well-formed JSON"},
      {"{\"secret\":tru}", "Test: not well-formed JSON (at byte"},
      {"{\"a\":1} x", "Test: not well-formed JSON"},
      {"", "Test: not well-formed JSON"},
      {"{\"a\":1e999}", "Test: not well-formed JSON"},
      {std::string("{\"a\":\"\0\"}", 8), "Test: not well-formed JSON"},
      {"[1,]", "Test: not well-formed JSON"},
      {"{\"a\":1,}", "Test: not well-formed JSON"},
      {"[01]", "Test: not well-formed JSON"},
      {"[1.]", "Test: not well-formed JSON"},
      {"\"\\x\"", "Test: not well-formed JSON"},
      {"\"\\udc00\"", "Test: not well-formed JSON"},
      {"\"\\ud800\\u0041\"", "Test: not well-formed JSON"},
      {"\"a\tb\"", "Test: not well-formed JSON"},
      {"\"secret", "Test: not well-formed JSON"},
      {"\xEF\xBB{}", "Test: text is not well-formed UTF-8"},
      {" \xEF\xBB\xBF{}", "Test: not well-formed JSON"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { parseJson(c.text, "Test"); }),
                testing::AllOf(HasSubstr(c.message), Not(HasSubstr("secret")), Not(HasSubstr("tru"))))
        << c.text;
  }
}

TEST(JsonParser, ParseReadsEveryFormOfValue) {
  struct Case {
    std::string text;
    const char* dump;
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {" \t\r\n[ 1 , -2 , {} , [ ] , false ]\n", R"([1,-2,{},[],false])"},
      {R"("\"\\\/\b\f\n\r\t\u00E9\uD83D\uDE00\u007f")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\x7F\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF plain text longer than one word\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF plain text longer than one word\""},
      {"[1E2,2.5e-1,-0.0,4e-320]", "[100.0,0.25,-0.0,4e-320]"},
      // Integers beyond their kind's range and floats too small for a double still read.
      {"[18446744073709551616,-9223372036854775809,1e-400]",
       "[1.8446744073709552e+19,-9.223372036854776e+18,0.0]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseJson(c.text, "Test").dump(), c.dump) << c.text;
  EXPECT_TRUE(parseJson("-0", "Test").is_number_integer());
  EXPECT_TRUE(parseJson("0", "Test").is_number_unsigned());

  // Many keys, some repeated: first place, last value.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i % 10 == 3 ? -i : i);
  }
  for (int i = 3; i < 40; i += 10) text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  text += "\"k0\":0}";
  EXPECT_EQ(parseJson(text, "Test").dump(), expected + "}");
}

// Nesting is bounded so that what works on the finished tree (copies, writers, record readers,
// all recursive) stays far from the end of the stack.
TEST(JsonParser, NestingDeeperThanTheLimitIsMalformed) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth), "Test").is_array());
  for (JsonText mode : {JsonText::Strict, JsonText::Tolerant}) {
    EXPECT_THAT(
        test::errorMessageOf<ArgumentError>([&] { parseJson(nested(kMaxJsonDepth + 1), "Test", mode); }),
        HasSubstr("Test: not well-formed JSON (nested deeper than 256)"));
    EXPECT_THROW(parseJson(std::string(200000, '['), "Test", mode), ArgumentError);
    // A deep value under an unknown key with a member after it: the reader once copied the
    // nested value recursively when the object grew, and ran out of stack.
    const std::string hostile = "{\"x\":" + nested(60000) + ",\"y\":1}";
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { parseJson(hostile, "Test", mode); }),
                HasSubstr("Test: not well-formed JSON (nested deeper than 256)"));
  }
  // Objects count like arrays.
  std::string objects;
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_THROW(parseJson(objects, "Test"), ArgumentError);
}

// Many wide objects nested inside each other, each with its widest member first: members are
// moved, never copied, when an object grows.
TEST(JsonParser, WideObjectsKeepEveryMemberInOrder) {
  std::string text;
  for (int level = 0; level < 50; ++level) text += "{\"inner\":";
  text += "[\"leaf\"]";
  for (int level = 0; level < 50; ++level) {
    for (int i = 0; i < 40; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(level);
    text += "}";
  }
  Json json = parseJson(text, "Test");
  const Json* at = &json;
  for (int level = 49; level >= 0; --level) {
    ASSERT_EQ(at->size(), 41u);
    EXPECT_EQ(at->begin().key(), "inner");
    EXPECT_EQ((*at)["k39"], level);
    at = &(*at)["inner"];
  }
  EXPECT_EQ(at->dump(), R"(["leaf"])");
}

TEST(JsonParser, TolerantTextReplacesLoneSurrogatesAndKeepsHugeNumbersAsInfinities) {
  struct Case {
    const char* text;
    const char* dump;
  } cases[] = {
      {R"("a\ud800b")",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {R"("\udc00")", "\"\xEF\xBF\xBD\""},
      {R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text, "Test", JsonText::Tolerant).dump(), c.dump) << c.text;
    EXPECT_THROW(parseJson(c.text, "Test"), ArgumentError) << c.text;
  }
  EXPECT_EQ(parseJson(R"("\ud83d\ude00")", "Test", JsonText::Tolerant), Json("\xF0\x9F\x98\x80"));
  Json huge = parseJson(R"({"a":1e400,"b":-1e400,"c":1e-400})", "Test", JsonText::Tolerant);
  EXPECT_TRUE(std::isinf(huge["a"].get<double>()) && huge["a"].get<double>() > 0);
  EXPECT_TRUE(std::isinf(huge["b"].get<double>()) && huge["b"].get<double>() < 0);
  EXPECT_EQ(huge["c"].get<double>(), 0.0);
  // What is malformed in every mode stays so.
  for (const char* text : {R"("\ud800\u00")", R"("\ud800\x")", "[1e]", R"("\u12")"}) {
    EXPECT_THROW(parseJson(text, "Test", JsonText::Tolerant), ArgumentError) << text;
  }
}

TEST(JsonParser, DumpRefusesTextThatIsNotUtf8) {
  Json json = Json::object();
  json["k"] = std::string("\xFF");
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { dumpJson(json, "Test"); }),
              HasSubstr("Test: text is not well-formed UTF-8"));
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] {
                readText(json["k"], JsonPlace{"Test", "k", std::nullopt});
              }),
              HasSubstr("Test: \"k\" is not well-formed UTF-8"));
}

}  // namespace
}  // namespace vostrelle::json
