#include "sharing/sync/models/shared_record_change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/test_support.h"
#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

using testing::HasSubstr;

// Every field mapped to a value of each variant in turn, and two cleared fields.
SharedRecordChange changeOfEveryKind() {
  SharedRecordChange change{"event:1", {42, "0123456789abcdef"}, {}, false};
  auto values = testing_values::oneOfEachVariant();
  for (std::size_t i = 0; i < values.size(); ++i) {
    change.changes.put(static_cast<SharedField::Entry>(SharedField::count - 1 - i), values[i]);
  }
  change.changes.put(SharedField::TITLE, std::nullopt);
  change.changes.put(SharedField::HIDDEN, std::nullopt);
  return change;
}

TEST(SharedRecordChange, RoundTripsEveryValueKindInBothWriteModes) {
  SharedRecordChange change = changeOfEveryKind();
  for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
    std::string text = change.toJsonText(mode);
    SharedRecordChange back = SharedRecordChange::fromJsonText(text);
    EXPECT_EQ(back, change);
    EXPECT_EQ(back.hash(), change.hash());
    EXPECT_EQ(back.changes.entries(), change.changes.entries());  // document order kept
    EXPECT_EQ(back.toJsonText(mode), text);
  }
  SharedRecordChange deletion{"note:x", {1, "d"}, {}, true};
  EXPECT_EQ(SharedRecordChange::fromJsonText(deletion.toJsonText()), deletion);
}

TEST(SharedRecordChange, WritesOperationShape) {
  SharedRecordChange change{"r", {5, "d"}, {}, false};
  EXPECT_EQ(change.toJsonText(), R"({"recordId":"r","stamp":{"counter":5,"deviceId":"d"}})");
  EXPECT_EQ(change.toJsonText(JsonDefaults::Write),
            R"({"recordId":"r","stamp":{"counter":5,"deviceId":"d"},"changes":{},"deleted":false})");
  change.changes.put(SharedField::NOTE_BODY, SharedValue::Text{"hi"});
  change.changes.put(SharedField::HIDDEN, std::nullopt);
  change.deleted = true;
  EXPECT_EQ(change.toJsonText(),
            R"({"recordId":"r","stamp":{"counter":5,"deviceId":"d"},)"
            R"("changes":{"NOTE_BODY":{"type":"text","value":"hi"},"HIDDEN":null},"deleted":true})");
  // In the operation JSON a nested record carries all its keys, nulls included.
  change.changes = {};
  change.changes.put(SharedField::ALERTS, SharedValue::Alerts{{SharedAlert{.id = "a", .type = "ALARM"}}});
  EXPECT_EQ(change.toJson(JsonDefaults::Write)["changes"]["ALERTS"]["values"][0].size(), 17u);
}

TEST(SharedRecordChange, AbsentChangesAndDeletedTakeDefaults) {
  auto change =
      SharedRecordChange::fromJsonText(R"({"stamp":{"counter":1,"deviceId":"d"},"recordId":"r","v":2})");
  EXPECT_EQ(change, (SharedRecordChange{"r", {1, "d"}, {}, false}));
  auto deletion = SharedRecordChange::fromJsonText(
      R"({"recordId":"r","stamp":{"counter":1,"deviceId":"d"},"deleted":true})");
  EXPECT_TRUE(deletion.deleted);
  EXPECT_TRUE(deletion.changes.empty());
}

TEST(SharedRecordChange, LenientChangesDropExactlyTheBadMembers) {
  auto change =
      SharedRecordChange::fromJsonText(R"({"recordId":"r","stamp":{"counter":1,"deviceId":"d"},"changes":{
      "START_DATE":{"type":"instant","value":"x"},
      "TITLE":{"type":"text","value":"Kept"},
      "title":{"type":"text","value":"lower case"},
      "NOT_A_FIELD":{"type":"text","value":"unknown"},
      "HIDDEN":null,
      "ALERTS":{"type":"alerts","values":[{"id":"a"}]},
      "DURATION_MINUTES":{"type":"number","value":4294967296},
      "SLUG":"bare string",
      "NOTE_BODY":{"type":"text","value":"body"},
      "KIND":{"type":"text"},
      "TAGS":{"type":"tags","values":[{"id":"t","name":"n","lightColourHex":"a","darkColourHex":"b"}]}
    },"deleted":true})");
  std::vector<std::pair<SharedField, std::optional<SharedValue>>> expected = {
      {SharedField::TITLE, SharedValue::Text{"Kept"}},
      {SharedField::HIDDEN, std::nullopt},
      {SharedField::NOTE_BODY, SharedValue::Text{"body"}},
      {SharedField::TAGS, SharedValue::Tags{{SharedTag{"t", "n", "a", "b"}}}},
  };
  EXPECT_EQ(change.changes.entries(), expected);
  EXPECT_TRUE(change.deleted);
  EXPECT_EQ(change.stamp, (SharedStamp{1, "d"}));
  // A cleared field is written back as JSON null.
  EXPECT_EQ(change.toJson()["changes"]["HIDDEN"], Json(nullptr));
}

// A number beyond the range of a double and a lone surrogate escape are valid JSON text: the
// first drops only the member that holds it, the second reads as U+FFFD.
TEST(SharedRecordChange, HugeNumbersAndLoneSurrogatesStayWithTheirMember) {
  auto change = SharedRecordChange::fromJsonText(R"({"recordId":"r\udc00","x":-1e400,
      "stamp":{"counter":1,"deviceId":"d"},"changes":{
      "DURATION_MINUTES":{"type":"number","value":1e400},
      "LOCATION":{"type":"place","value":{"displayText":"x","latitude":-1e999}},
      "TITLE":{"type":"text","value":"a\ud800b"},
      "SLUG":{"type":"text","value":"s","extra":1e400}}})");
  EXPECT_EQ(change.recordId, "r\xEF\xBF\xBD");
  std::vector<std::pair<SharedField, std::optional<SharedValue>>> expected = {
      {SharedField::TITLE, SharedValue::Text{"a\xEF\xBF\xBD"
                                             "b"}},
      {SharedField::SLUG, SharedValue::Text{"s"}},
  };
  EXPECT_EQ(change.changes.entries(), expected);
  // Where a huge number stands for a field the change cannot do without, the change fails.
  EXPECT_THROW(
      SharedRecordChange::fromJsonText(R"({"recordId":"r","stamp":{"counter":1e400,"deviceId":"d"}})"),
      ArgumentError);
}

TEST(SharedRecordChange, RepeatedMemberTakesTheLastValueInTheFirstPlace) {
  auto change =
      SharedRecordChange::fromJsonText(R"({"recordId":"r","stamp":{"counter":1,"deviceId":"d"},"changes":{
      "TITLE":{"type":"text","value":"first"},"SLUG":null,"TITLE":{"type":"text","value":"last"}}})");
  std::vector<std::pair<SharedField, std::optional<SharedValue>>> expected = {
      {SharedField::TITLE, SharedValue::Text{"last"}}, {SharedField::SLUG, std::nullopt}};
  EXPECT_EQ(change.changes.entries(), expected);
}

TEST(SharedRecordChange, ChangesCompareAsAMap) {
  SharedRecordChange a{"r", {1, "d"}, {}, false}, b = a;
  a.changes.put(SharedField::TITLE, SharedValue::Text{"t"});
  a.changes.put(SharedField::SLUG, std::nullopt);
  b.changes.put(SharedField::SLUG, std::nullopt);
  b.changes.put(SharedField::TITLE, SharedValue::Text{"t"});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  b.changes.put(SharedField::SLUG, SharedValue::Text{""});
  EXPECT_NE(a, b);
}

TEST(SharedRecordChange, StrictPartsRefuseWithClearMessages) {
  const std::string stamp = R"("stamp":{"counter":1,"deviceId":"d"})";
  testing_values::expectRefusals(
      [](const std::string& text) { SharedRecordChange::fromJsonText(text); },
      {
          {R"({"recordId":"r"})", "SharedRecordChange: missing required key \"stamp\""},
          {R"({"deleted":true})", "SharedRecordChange: missing required keys \"recordId\", \"stamp\""},
          {R"({"recordId":"r",)" + stamp + R"(,"changes":[]})",
           "SharedRecordChange: \"changes\" element is not a JSON object"},
          {R"({"recordId":"r",)" + stamp + R"(,"changes":null})",
           "SharedRecordChange: \"changes\" element is not a JSON object"},
          {R"({"recordId":"r",)" + stamp + R"(,"changes":"TITLE"})",
           "SharedRecordChange: \"changes\" element is not a JSON object"},
          {R"({"recordId":null,)" + stamp + "}", "SharedRecordChange: \"recordId\" must be a string"},
          {R"({"recordId":"r","stamp":null})",
           "SharedRecordChange: \"stamp\": SharedStamp: not a JSON object"},
          {R"({"recordId":"r","stamp":{"counter":1}})",
           "SharedRecordChange: \"stamp\": SharedStamp: missing required key \"deviceId\""},
          {R"({"recordId":"r",)" + stamp + R"(,"deleted":null})",
           "SharedRecordChange: \"deleted\" must be true or false"},
          {R"({"recordId":"r",)" + stamp + R"(,"deleted":"true"})",
           "SharedRecordChange: \"deleted\" must be true or false"},
          {R"({"recordId":"r",)" + stamp + R"(,"deleted":1})",
           "SharedRecordChange: \"deleted\" must be true or false"},
          {"[]", "SharedRecordChange: not a JSON object"},
          {"{\"recordId\":\"r\xFF\"," + stamp + "}", "SharedRecordChange: text is not well-formed UTF-8"},
          {R"({"recordId":"r",)" + stamp, "SharedRecordChange: not well-formed JSON"},
      });
}

// The text is written without the tree; it must be the tree's dump, byte for byte, or refused
// as the dump refuses it.
TEST(SharedRecordChange, TextIsTheDumpOfTheTree) {
  std::string controls;
  for (char c = 1; c < 0x20; ++c) controls += c;
  const std::string awkward =
      "\"q\" \\ / " + controls + std::string(1, '\0') + "\x7F caf\xC3\xA9 \xF0\x9F\x98\x80";
  auto with = [](SharedRecordChange change,
                 std::initializer_list<std::pair<SharedField, std::optional<SharedValue>>> put) {
    for (const auto& [field, value] : put) change.changes.put(field, value);
    return change;
  };
  const SharedRecordChange plain{"note:1", {1, "device"}, {}, false};
  const SharedRecordChange cases[] = {
      plain,
      SharedRecordChange{"", {0, ""}, {}, true},
      SharedRecordChange{awkward, {std::numeric_limits<std::int64_t>::max(), awkward}, {}, false},
      SharedRecordChange{"r", {std::numeric_limits<std::int64_t>::min(), "d"}, {}, true},
      with(plain,
           {{SharedField::NOTE_BODY, SharedValue::Text{awkward}}, {SharedField::HIDDEN, std::nullopt}}),
      with(plain,
           {{SharedField::TITLE, SharedValue::Text{""}},
            {SharedField::DURATION_MINUTES, SharedValue::Number{std::numeric_limits<std::int32_t>::max()}},
            {SharedField::OCCURRENCE_LIMIT, SharedValue::Number{std::numeric_limits<std::int32_t>::min()}},
            {SharedField::ALL_DAY, SharedValue::Flag{false}},
            {SharedField::FEED_DATES, SharedValue::Dates{{}}},
            {SharedField::EXCLUDED_VARIANT_IDS, SharedValue::Ids{{"", awkward}}}}),
      with(plain,
           {{SharedField::ALERTS, SharedValue::Alerts{{}}},
            {SharedField::TAGS, SharedValue::Tags{{SharedTag{awkward, "", "#", "#"}}}},
            {SharedField::LOCATION,
             SharedValue::Place{SharedLocation{awkward, -0.0, 1e308, std::nullopt, ""}}},
            {SharedField::ALERTS, SharedValue::Alerts{{SharedAlert{.id = awkward, .type = "ALARM"}}}}}),
      changeOfEveryKind(),
      // Not well-formed UTF-8 in each kind of text.
      SharedRecordChange{"r\xC0\x80", {1, "d"}, {}, false},
      SharedRecordChange{"r", {1, "d\xED\xA0\x80"}, {}, false},
      with(plain, {{SharedField::NOTE_BODY, SharedValue::Text{"cut \xE2\x82"}}}),
      with(plain, {{SharedField::FEED_DATES, SharedValue::Dates{{"2026-01-01", "\xFF"}}}}),
      with(plain, {{SharedField::TAGS, SharedValue::Tags{{SharedTag{"t", "\xF4\x90\x80\x80", "#", "#"}}}}}),
  };
  for (const SharedRecordChange& change : cases) {
    for (JsonDefaults mode : {JsonDefaults::LeaveOut, JsonDefaults::Write}) {
      SCOPED_TRACE(::testing::PrintToString(change.recordId) +
                   (mode == JsonDefaults::Write ? " written whole" : ""));
      std::optional<std::string> tree;
      try {
        tree = dumpJson(change.toJson(mode), "SharedRecordChange");
      } catch (const ArgumentError&) {
      }
      try {
        const std::string text = change.toJsonText(mode);
        ASSERT_TRUE(tree) << "written, though the tree refuses it";
        EXPECT_EQ(text, *tree);
      } catch (const ArgumentError& e) {
        EXPECT_FALSE(tree) << "refused, though the tree writes it";
        EXPECT_EQ(std::string(e.what()), "SharedRecordChange: text is not well-formed UTF-8");
      }
    }
  }
}

TEST(SharedRecordChange, WriterRefusesTextThatIsNotUtf8) {
  SharedRecordChange change{"r", {1, "d"}, {}, false};
  change.changes.put(SharedField::NOTE_BODY, SharedValue::Text{"half a character \xE2\x82"});
  EXPECT_THAT(test::errorMessageOf<ArgumentError>([&] { change.toJsonText(); }),
              HasSubstr("SharedRecordChange: text is not well-formed UTF-8"));
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
