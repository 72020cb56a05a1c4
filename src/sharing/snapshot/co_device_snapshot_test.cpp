/*
 * Checks CoDeviceSnapshotCodec::decode on whole documents. A full document is compared field by
 * field and by hash, and minimal ones check the defaults and the nulls. Other documents carry
 * unknown keys or a malformed UTF-8 byte. A set of bad documents checks the exact error messages,
 * which give the path of records and keys, and the last bad case checks that a message does not
 * echo the plaintext.
 */
#include "sharing/snapshot/co_device_snapshot.h"

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace vostrelle::sharing::snapshot {
namespace {

using sync::models::SharedAlert;
using sync::models::SharedTagDefaults;
using sync::models::StateCheckpoint;
using vostrelle::test::errorMessageOf;

// A checkpoint with one lane and one record; it is spliced into documents below and also read on
// its own by StateCheckpoint::fromJsonText to build the expected value.
constexpr char kCheckpoint[] =
    R"({"l":{"device-a":{"c":3,"h":"ab"}},"r":[{"id":"note:e1:a.md","f":[)"
    R"({"n":"NOTE_BODY","s":{"counter":2,"deviceId":"d"},"v":{"type":"text","value":"hello"}}]}]})";

CoDeviceSnapshot decode(std::string_view text) {
  return CoDeviceSnapshotCodec::decode(asBytes(text));
}

TEST(CoDeviceSnapshot, DecodesAHandWrittenDocument) {
  const std::string document = std::string(R"({
    "v": 1,
    "cp": )") + kCheckpoint + R"(,
    "tags": [{"id": "t1", "name": "Work", "light": "#112233", "dark": "#445566",
              "defaults": {"allDay": true, "minutes": 30}},
             {"id": "t2", "name": "Home", "light": "#000000", "dark": "#FFFFFF"}],
    "slugs": [{"slug": "dentist", "colour": "#ABCDEF", "last": "2026-11-02", "renames": ["teeth"]},
              {"slug": "gym", "colour": "#010203"}],
    "dates": {"holidays": {"2026": ["2026-12-25", "2026-12-26"]}, "empty": {}},
    "region": "GB",
    "defaults": {"countdown": true, "lead": 15,
                 "alerts": [{"scope": "all", "alert": {"id": "a1", "type": "ALARM", "offset": -10}}]}
  })";
  CoDeviceSnapshot expected;
  expected.version = 1;
  // The expected checkpoint comes from the same text through its own reader, so this test checks
  // how the checkpoint is embedded, not the checkpoint format.
  expected.checkpoint = StateCheckpoint::fromJsonText(kCheckpoint);
  SharedTagDefaults work;
  work.isAllDay = true;
  work.durationMinutes = 30;
  // t2 has no "defaults" and so expects SharedTagDefaults{}.
  expected.tags = {{"t1", "Work", "#112233", "#445566", work}, {"t2", "Home", "#000000", "#FFFFFF", {}}};
  expected.slugs = {{"dentist", "#ABCDEF", "2026-11-02", {"teeth"}}, {"gym", "#010203", std::nullopt, {}}};
  expected.categoryDates.put("holidays", {{"2026", {"2026-12-25", "2026-12-26"}}});
  // A category whose inner map is empty still reads as an entry.
  expected.categoryDates.put("empty", {});
  expected.region = "GB";
  expected.eventDefaults =
      SnapshotEventDefaults{true, 15,
                            std::vector<SnapshotDefaultAlert>{
                                {"all", SharedAlert{.id = "a1", .type = "ALARM", .offsetMinutes = -10}}}};

  const CoDeviceSnapshot decoded = decode(document);
  EXPECT_EQ(decoded, expected);
  // Equal values must give equal hashes.
  EXPECT_EQ(decoded.hash(), expected.hash());
  ASSERT_EQ(decoded.checkpoint.records.size(), 1u);
  EXPECT_EQ(decoded.checkpoint.lanes.find("device-a")->count, 3);
}

TEST(CoDeviceSnapshot, AbsentMembersTakeTheirDefaultsAndNullsWhereTheyMay) {
  // The smallest document that decodes: only "cp", with no lanes and no records.
  const CoDeviceSnapshot minimal = decode(R"({"cp":{"l":{},"r":[]}})");
  EXPECT_EQ(minimal.version, 1);
  EXPECT_TRUE(minimal.tags.empty());
  EXPECT_TRUE(minimal.slugs.empty());
  EXPECT_TRUE(minimal.categoryDates.empty());
  EXPECT_EQ(minimal.region, std::nullopt);
  EXPECT_EQ(minimal.eventDefaults, std::nullopt);
  // Explicit nulls for "region" and "defaults" read exactly as their absence.
  EXPECT_EQ(decode(R"({"region":null,"defaults":null,"cp":{"l":{},"r":[]}})"), minimal);
  // A version other than 1 is taken as given, not refused.
  EXPECT_EQ(decode(R"({"v":2,"cp":{"l":{},"r":[]}})").version, 2);
  EXPECT_EQ(decode(R"({"cp":{"l":{},"r":[]},"tags":[{"id":"t","name":"n","light":"l","dark":"d"}]})")
                .tags[0]
                .defaults,
            SharedTagDefaults{});
}

TEST(CoDeviceSnapshot, UnknownKeysAreSkippedAtEveryLevel) {
  const CoDeviceSnapshot decoded = decode(R"({"x":[1,{"y":null}],"cp":{"l":{},"r":[],"z":1},
    "tags":[{"id":"t","name":"n","light":"l","dark":"d","extra":true,"defaults":{"alerts":[],"q":1}}],
    "slugs":[{"slug":"s","colour":"c","more":{}}],
    "defaults":{"countdown":false,"lead":0,"alerts":[{"scope":"s","alert":{"id":"a","type":"ALARM","w":2},"k":3}],"u":4}})");
  // Unknown keys are skipped at the top, inside "cp", in tags, tag defaults, slugs, event
  // defaults, alerts and alert entries, without changing the number of tags or slugs.
  EXPECT_EQ(decoded.tags.size(), 1u);
  EXPECT_EQ(decoded.slugs.size(), 1u);
  ASSERT_TRUE(decoded.eventDefaults && decoded.eventDefaults->alerts);
  EXPECT_EQ(decoded.eventDefaults->alerts->front().alert.id, "a");
}

TEST(CoDeviceSnapshot, MalformedUtf8BecomesReplacementCharacters) {
  // The 0xFF byte is not valid UTF-8 and comes out as EF BF BD, the UTF-8 form of U+FFFD, between
  // "G" and "B".
  EXPECT_EQ(decode("{\"cp\":{\"l\":{},\"r\":[]},\"region\":\"G\xff"
                   "B\"}")
                .region,
            "G\xef\xbf\xbd"
            "B");
}

TEST(CoDeviceSnapshot, RefusesWhatIsNotASnapshotNamingOnlyThePlace) {
  struct Case {
    const char* document;
    const char* message;
  } cases[] = {
      {R"({"v":1})", "CoDeviceSnapshot: missing required key \"cp\""},
      {R"({"v":null,"cp":{"l":{},"r":[]}})", "CoDeviceSnapshot: \"v\" must be a 32-bit signed integer"},
      {R"({"cp":{"l":{}}})", "CoDeviceSnapshot: \"cp\": StateCheckpoint: missing required key \"r\""},
      {R"({"cp":{"l":{},"r":[]},"tags":{}})", "CoDeviceSnapshot: \"tags\" must be an array"},
      {R"({"cp":{"l":{},"r":[]},"tags":[{"id":"t","name":"n","light":"l"}]})",
       "CoDeviceSnapshot: \"tags\"[0]: SnapshotTag: missing required key \"dark\""},
      {R"({"cp":{"l":{},"r":[]},"slugs":[{"slug":"s","colour":"c","renames":null}]})",
       "CoDeviceSnapshot: \"slugs\"[0]: SnapshotSlug: \"renames\" must be an array"},
      {R"({"cp":{"l":{},"r":[]},"dates":{"c":{"k":[1]}}})",
       "CoDeviceSnapshot: \"dates\"[0] must be a string"},
      {R"({"cp":{"l":{},"r":[]},"defaults":{"countdown":true}})",
       "CoDeviceSnapshot: \"defaults\": SnapshotEventDefaults: missing required key \"lead\""},
      {R"({"cp":{"l":{},"r":[]},"region":"secret text)", nullptr},
  };
  // Each message names the record types and keys from the top down, and it names a list element by
  // its index, as in "tags"[0].
  for (const auto& c : cases) {
    const std::string message = errorMessageOf([&] { decode(c.document); });
    // A null expected message marks the unterminated document that holds "secret text"; any error
    // is accepted there, so long as its message does not contain that text.
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message) << c.document;
    } else {
      // Comparing with kNoError checks that the decode raised at all.
      EXPECT_NE(message, vostrelle::test::kNoError);
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vostrelle::sharing::snapshot
