#include "base/json/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/json_parser.h"
#include "base/json/json_writer.h"
#include "base/test_support.h"

namespace vostrelle::json {
namespace {

using testing::HasSubstr;

TEST(JsonReader, IntegerReadersTakeOnlyIntegersInRange) {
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
      EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { readInt32(json, place); }),
                  HasSubstr("R: \"n\" must be a 32-bit signed integer"))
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

TEST(JsonReader, NumbersMustBeFinite) {
  JsonPlace place{"R", "x", std::nullopt};
  EXPECT_EQ(readDouble(parseJson("-2.5e3", "Test"), place), -2500.0);
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { readDouble(Json(bad), place); }),
                HasSubstr("R: \"x\" must be a finite number"));
  }
  const Json huge = parseJson("1e400", "Test", JsonText::Tolerant);
  EXPECT_THROW(readDouble(huge, place), ArgumentError);
  EXPECT_THROW(readInt64(huge, place), ArgumentError);
}

struct Sample {
  std::string name;
  std::int32_t count = 0;
  std::optional<std::string> note;

  static Sample fromJson(const Json& json, UnknownKeys unknown) {
    JsonRecordReader reader(json, "Sample", unknown);
    auto name = reader.required("name", readText);
    auto count = reader.orDefault("count", readInt32, std::int32_t{0});
    auto note = reader.nullable("note", readText);
    reader.finish();
    return Sample{std::move(*name), count, std::move(note)};
  }
  Json toJson(JsonDefaults defaults) const {
    JsonRecordWriter writer(defaults);
    writer.put("name", name);
    writer.put("count", count, 0);
    writer.putNullable("note", note);
    return writer.take();
  }
};

TEST(JsonReader, RecordReaderChecksPresenceNullsAndUnknownKeys) {
  const auto read = [](const char* text, UnknownKeys unknown = UnknownKeys::Ignore) {
    return Sample::fromJson(parseJson(text, "Test"), unknown);
  };
  Sample sample = read(R"({"note":null,"name":"a","extra":[1]})");
  EXPECT_EQ(sample.name, "a");
  EXPECT_EQ(sample.count, 0);
  EXPECT_FALSE(sample.note);
  EXPECT_EQ(read(R"({"name":"a","count":3,"note":"n"})", UnknownKeys::Refuse).note, "n");

  struct Case {
    const char* text;
    UnknownKeys unknown;
    const char* message;
  } cases[] = {
      {R"([])", UnknownKeys::Ignore, "Sample: not a JSON object"},
      {R"({"count":"1"})", UnknownKeys::Ignore, "Sample: \"count\" must be a 32-bit signed integer"},
      {R"({})", UnknownKeys::Ignore, "Sample: missing required key \"name\""},
      {R"({"name":null})", UnknownKeys::Ignore, "Sample: \"name\" must be a string"},
      {R"({"name":"a","count":null})", UnknownKeys::Ignore,
       "Sample: \"count\" must be a 32-bit signed integer"},
      {R"({"name":"a","extra":1})", UnknownKeys::Refuse, "Sample: unknown key"},
      {R"({"name":"a","note":null,"x":null})", UnknownKeys::Refuse, "Sample: unknown key"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { read(c.text, c.unknown); }), HasSubstr(c.message))
        << c.text;
  }
}

using TextMap = InsertionOrderedMap<std::string, std::string>;

TEST(JsonReader, MapsKeepDocumentOrder) {
  JsonPlace place{"R", "m", std::nullopt};
  const auto map = readMap<TextMap>(parseJson(R"({"z":"1","a":"2","m":"3"})", "Test"), place, readText);
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key + "=" + value);
  EXPECT_EQ(keys, (std::vector<std::string>{"z=1", "a=2", "m=3"}));
  EXPECT_THAT(test::errorMessageOf<ArgumentError>(
                  [&] { readMap<TextMap>(parseJson(R"({"a":"1","b":2})", "Test"), place, readText); }),
              HasSubstr("R: \"m\"[1] must be a string"));
  Json bad = Json::object();
  bad[std::string("\xFF")] = "x";
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { readMap<TextMap>(bad, place, readText); }),
              HasSubstr("R: \"m\"[0] has a key that is not well-formed UTF-8"));
}

TEST(JsonWriter, WritesDeclarationOrderAndLeavesDefaultsOutUnlessTold) {
  Sample sample{"a", 0, std::nullopt};
  EXPECT_EQ(sample.toJson(JsonDefaults::LeaveOut).dump(), R"({"name":"a"})");
  EXPECT_EQ(sample.toJson(JsonDefaults::Write).dump(), R"({"name":"a","count":0,"note":null})");
  sample = Sample{"b", -1, "n"};
  EXPECT_EQ(sample.toJson(JsonDefaults::LeaveOut).dump(), R"({"name":"b","count":-1,"note":"n"})");

  Json object = Json::object();
  for (const char* key : {"z", "a", "m"}) appendMember(object, key, Json(key));
  EXPECT_EQ(dumpJson(object, "Test"), R"({"z":"z","a":"a","m":"m"})");
}

}  // namespace
}  // namespace vostrelle::json
