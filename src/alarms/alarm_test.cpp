/*
 * Compares the alarm record, list reader, helper state, snooze ids, hand-off names and panel
 * origin with hand-written values; table loops stream each row's input so that a failing row is
 * named.
 */
#include "alarms/alarm.h"

#include <gtest/gtest.h>

#include <string>

#include "alarms/hand_off.h"
#include "alarms/panel_placement.h"
#include "base/json/json_parser.h"
#include "base/test_support.h"

namespace vostrelle::alarms {
namespace {

using test::errorMessageOf;

Alarm alarmFrom(const std::string& text) {
  return Alarm::fromJson(json::parseJson(text, "test"));
}

TEST(AlarmRecord, ReadsOptionalFieldsAndWritesThemBackLeftOut) {
  const Alarm a =
      alarmFrom(R"({"tag":null,"at":1800000000,"extra":[1],"title":"Stand-up","id":"e1","body":null})");
  // A null tag or body reads as absent and the unknown "extra" key is ignored; the brace order is
  // id, title, body, at, tag.
  EXPECT_EQ(a, (Alarm{"e1", "Stand-up", std::nullopt, 1800000000.0, std::nullopt}));
  // Absent fields are left out rather than written as null, keys follow a fixed order, and a
  // whole-second time is written as 1800000000.0.
  EXPECT_EQ(json::dumpJson(a.toJson(), "test"), R"({"id":"e1","title":"Stand-up","at":1800000000.0})");

  const Alarm full = alarmFrom(R"({"id":"e2","title":"T","body":"B","at":1800000000.25,"tag":"Work"})");
  EXPECT_EQ(full.at, 1800000000.25);
  EXPECT_EQ(json::dumpJson(full.toJson(), "test"),
            R"({"id":"e2","title":"T","body":"B","at":1800000000.25,"tag":"Work"})");
}

TEST(AlarmRecord, RefusesMissingOrWrongKinds) {
  struct Case {
    const char* text;
    const char* message;
  };
  // One missing key is named in the singular; two are named together as "id", "at"; a null title
  // counts as a wrong kind, not as a missing key.
  const Case cases[] = {
      {R"({"id":"a","at":1})", R"(Alarm: missing required key "title")"},
      {R"({"title":"t"})", R"(Alarm: missing required keys "id", "at")"},
      {R"({"id":"a","title":"t","at":"1"})", R"(Alarm: "at" must be a number)"},
      {R"({"id":"a","title":null,"at":1})", R"(Alarm: "title" must be a string)"},
      {R"({"id":"a","title":"t","at":1,"body":3})", R"(Alarm: "body" must be a string)"},
      {R"([])", "Alarm: not a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorMessageOf([&] { alarmFrom(c.text); }), c.message) << c.text;
}

TEST(AlarmList, SkipsOnlyTheElementsThatCannotBeRead) {
  const AlarmList list =
      readAlarmList(R"([{"id":"a","title":"A","at":1},{"id":"b","at":2},{"id":"c","title":"C","at":1e400},7,)"
                    R"({"id":"d","title":"D","at":4}])");
  ASSERT_EQ(list.alarms.size(), 2u);
  EXPECT_EQ(list.alarms[0].id, "a");
  EXPECT_EQ(list.alarms[1].id, "d");
  // Three are skipped: "b" lacks a title, the 1e400 in "c" overflows a double, and 7 is not an
  // object; "a" and "d" are kept in order.
  EXPECT_EQ(list.skipped, 3u);
  EXPECT_EQ(list.firstProblem, R"(Alarm: missing required key "title")");
}

TEST(AlarmList, ReadsAsEmptyWhenNotAnArray) {
  // Empty or broken JSON, an object, null and text starting with a byte that is never valid UTF-8
  // all read as an empty list with nothing skipped.
  for (const char* text : {"", "{", R"({"id":"a","title":"A","at":1})", "null", "\xff[]"}) {
    const AlarmList list = readAlarmList(text);
    EXPECT_TRUE(list.alarms.empty()) << text;
    EXPECT_EQ(list.skipped, 0u) << text;
  }
  EXPECT_TRUE(readAlarmList("[]").alarms.empty());
}

TEST(HelperStateRecord, WritesAndReadsBack) {
  HelperState state;
  state.handled.put("e1", 1800000000.5);
  state.handled.put("e0", 1700000000.0);
  state.snoozed.push_back(Alarm{"e1.snooze.1800000600", "T", "B", 1800000600.5, std::nullopt});
  const std::string text = state.toJsonText();
  // handled is written in insertion order, e1 before e0, not sorted by key; the snoozed alarm's
  // absent tag is left out.
  EXPECT_EQ(text, R"({"handled":{"e1":1800000000.5,"e0":1700000000.0},)"
                  R"("snoozed":[{"id":"e1.snooze.1800000600","title":"T","body":"B","at":1800000600.5}]})");
  EXPECT_EQ(HelperState::fromJsonText(text), state);
  EXPECT_EQ(HelperState{}.toJsonText(), R"({"handled":{},"snoozed":[]})");
}

TEST(HelperStateRecord, RefusesAStateMissingEitherKey) {
  EXPECT_EQ(errorMessageOf([] { HelperState::fromJsonText(R"({"handled":{"a":1}})"); }),
            R"(HelperState: missing required key "snoozed")");
  EXPECT_EQ(errorMessageOf([] { HelperState::fromJsonText(R"({"snoozed":[]})"); }),
            R"(HelperState: missing required key "handled")");
  // A snoozed alarm lacking title and at must also fail; the test checks only that some message
  // comes back.
  EXPECT_NE(errorMessageOf([] { HelperState::fromJsonText(R"({"handled":{},"snoozed":[{"id":"a"}]})"); }),
            test::kNoError);
}

TEST(SnoozeId, KeepsOneSnoozePartAndWholeSeconds) {
  struct Case {
    const char* id;
    double at;
    const char* expected;
  };
  // The id is cut at its first ".snooze." and the time is truncated, not rounded: 600.999 gives
  // 600; "a.snoozed" has no ".snooze." and stays whole.
  const Case cases[] = {
      {"e1", 1800000600.75, "e1.snooze.1800000600"},
      {"e1.snooze.1800000600", 1800001234.5, "e1.snooze.1800001234"},
      {"e1.snooze.1.snooze.2", 1800000000.0, "e1.snooze.1800000000"},
      {"a.snoozed", 600.999, "a.snoozed.snooze.600"},
      {"", 1.0, ".snooze.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(snoozeId(c.id, c.at), c.expected) << c.id;
}

TEST(HandOff, ApplicationIdFolderAndSignalName) {
  EXPECT_EQ(applicationIdOf("x.y.alarms"), "x.y");
  EXPECT_EQ(applicationIdOf("x.y"), "x.y");
  EXPECT_EQ(applicationIdOf("x.alarms.alarms"), "x.alarms");
  EXPECT_EQ(handOffFolder("x.y", "/data", "/home/u"), "/data/x.y/Alarms");
  EXPECT_EQ(handOffFolder("x.y", nullptr, "/home/u"), "/home/u/.local/share/x.y/Alarms");
  EXPECT_EQ(changeSignalInterface("x.y"), "x.y.alarms");
  EXPECT_EQ(changeSignalInterface("org.my-app.2d"), "org.my_app._2d.alarms");
}

TEST(HandOff, ApplicationIdWithTheDefaultForMissingOrUnsafeIds) {
  const std::string fallback(kDefaultApplicationId);
  EXPECT_EQ(defaultHelperId(), fallback + ".alarms");
  EXPECT_EQ(applicationIdFor("x.y.alarms"), "x.y");
  EXPECT_EQ(applicationIdFor(std::nullopt), fallback);
  EXPECT_EQ(applicationIdFor(std::string(256, 'a')), fallback);
  // The longest id the application may have, under the helper's longer entry name.
  const std::string longest = "a." + std::string(253, 'b');
  // At 255 characters, 2 + 253, longest is accepted; one character more falls back, as the
  // 256-character case above does.
  EXPECT_EQ(applicationIdFor(longest + ".alarms"), longest);
  EXPECT_EQ(applicationIdFor("a" + longest + ".alarms"), fallback);
  EXPECT_EQ(applicationIdFor("org.my-app_1.alarms"), "org.my-app_1");
  // A bare "alarms" has no leading dot, so nothing is stripped and it stands as its own id.
  EXPECT_EQ(applicationIdFor("alarms"), "alarms");
  // Ids that are unsafe once ".alarms" is taken off (the rules themselves are tested in base).
  for (const char* unsafe : {".alarms", "...alarms", "a/../b.alarms", "a..b.alarms", "caf\xC3\xA9.alarms"}) {
    EXPECT_EQ(applicationIdFor(std::string(unsafe)), fallback) << unsafe;
  }
}

TEST(PanelPlacement, CentredOnTheWorkAreaAndStackedDownRight) {
  struct Case {
    ScreenRect workArea;
    std::size_t stackIndex;
    ScreenPoint origin;
  };
  // Index-0 rows fit a centred 380 by 460 panel: (1280 − 380) / 2 = 450 and 1920 + (2560 − 380) /
  // 2 = 3010; each stack step adds 28 px.
  const Case cases[] = {
      {{0, 0, 1280, 1024}, 0, {450, 282}},
      {{0, 0, 1280, 1024}, 1, {478, 310}},
      {{0, 0, 1280, 1024}, 2, {506, 338}},       // 56 px right of and below the centred one
      {{1920, 32, 2560, 1408}, 0, {3010, 506}},  // a primary monitor right of another, below a top bar
  };
  for (const Case& c : cases) EXPECT_EQ(panelOrigin(c.workArea, c.stackIndex), c.origin) << c.stackIndex;
}

}  // namespace
}  // namespace vostrelle::alarms
