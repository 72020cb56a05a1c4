#include "sharing/sync/models/json_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vostrelle::sharing::sync::models {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::ThrowsMessage;

TEST(JsonIo, ParseKeepsDocumentOrderAndTheLastOfRepeatedKeys) {
  Json json = parseJson(R"({"z":1,"a":{"y":[true,null,"s"],"b":2},"z":3,"m":-4,"z":{"q":5}})", "Test");
  EXPECT_EQ(json.dump(), R"({"z":{"q":5},"a":{"y":[true,null,"s"],"b":2},"m":-4})");
  EXPECT_EQ(parseJson(" [1.5, 18446744073709551615, \"\\u0000\\ud83d\\ude00\"] ", "Test").dump(),
            "[1.5,18446744073709551615,\"\\u0000\xF0\x9F\x98\x80\"]");
  EXPECT_EQ(parseJson("\"x\"", "Test"), Json("x"));
}

TEST(JsonIo, ParseRefusesMalformedInputWithoutEchoingIt) {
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
    EXPECT_THAT([&] { parseJson(c.text, "Test"); },
                ThrowsMessage<ArgumentError>(
                    testing::AllOf(HasSubstr(c.message), Not(HasSubstr("secret")), Not(HasSubstr("tru")))))
        << c.text;
  }
}

TEST(JsonIo, ParseReadsEveryFormOfValue) {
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

TEST(JsonIo, DeepNestingDoesNotExhaustTheStack) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  EXPECT_TRUE(parseJson(deep, "Test").is_array());
  EXPECT_THROW(parseJson(std::string(200000, '['), "Test"), ArgumentError);
}

TEST(JsonIo, DumpRefusesTextThatIsNotUtf8) {
  Json json = Json::object();
  json["k"] = std::string("\xFF");
  EXPECT_THAT([&] { dumpJson(json, "Test"); },
              ThrowsMessage<ArgumentError>(HasSubstr("Test: text is not well-formed UTF-8")));
  EXPECT_THAT(
      [&] {
        readText(json["k"], JsonPlace{"Test", "k", std::nullopt});
      },
      ThrowsMessage<ArgumentError>(HasSubstr("Test: \"k\" is not well-formed UTF-8")));
}

TEST(JsonIo, IntegerReadersTakeOnlyIntegersInRange) {
  JsonPlace place{"R", "n", std::nullopt};
  struct Case {
    const char* json;
    std::optional<std::int64_t> as32, as64;
  } cases[] = {
      {"0", 0, 0},
      {"-0", 0, 0},
      {"2147483647", 2147483647, 2147483647},
      {"-2147483648", -2147483648LL, -2147483648LL},
      {"2147483648", std::nullopt, 2147483648LL},
      {"-2147483649", std::nullopt, -2147483649LL},
      {"9223372036854775807", std::nullopt, 9223372036854775807LL},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json json = parseJson(c.json, "Test");
    if (c.as32) {
      EXPECT_EQ(readInt32(json, place), *c.as32) << c.json;
    } else {
      EXPECT_THAT([&] { readInt32(json, place); },
                  ThrowsMessage<ArgumentError>(HasSubstr("R: \"n\" must be a 32-bit signed integer")))
          << c.json;
    }
    if (c.as64) {
      EXPECT_EQ(readInt64(json, place), *c.as64) << c.json;
    } else {
      EXPECT_THROW(readInt64(json, place), ArgumentError) << c.json;
    }
  }
  EXPECT_EQ(readDouble(parseJson("12", "Test"), place), 12.0);
  EXPECT_THROW(readDouble(parseJson("\"12\"", "Test"), place), ArgumentError);
  EXPECT_THROW(readBool(parseJson("0", "Test"), place), ArgumentError);
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
