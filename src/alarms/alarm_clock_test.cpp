/*
 * Tests AlarmClock with a fake clock and fake timers, panels that record what happened to them, a
 * recording sound output and a scratch hand-off folder. Each test writes alarms.json and
 * state.json, starts a clock with startClock, moves time by hand, then checks the panels shown,
 * the timers pending, the sound, the log and the saved state.json. Calling startClock again stands
 * for a restart over the same folder.
 */
#include "alarms/alarm_clock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarms/hand_off.h"
#include "alarms/test_sound_output.h"
#include "base/atomic_file.h"
#include "base/test_support.h"

namespace vostrelle::alarms {
namespace {

// Every test starts at this time; snooze ids below are it plus whole seconds, so kStart + 600
// prints as 1800000600.
constexpr double kStart = 1800000000.0;

// Time and one-shot timers that only move when the test moves them.
class ManualTime : public Timers {
 public:
  // Public so a test can move the clock without running any timer, as after sleep.
  double now = kStart;

  Id after(double seconds, std::function<void()> action) override {
    // Each timer keeps its due time and the wait it was asked for; waits() reports the latter.
    pending_.push_back({next_, now + seconds, seconds, std::move(action)});
    return next_++;
  }
  void cancel(Id id) override {
    // An id that is not pending, 0 included, matches nothing and leaves the list as it was.
    std::erase_if(pending_, [id](const Pending& p) { return p.id == id; });
  }

  // Runs every timer due up to `until`, in time order, with `now` at each timer's time.
  void advanceTo(double until) {
    for (;;) {
      // The earliest timer is looked up again each round because a running action may add or
      // cancel timers, as a pass does when it arms the next pass.
      auto first = std::min_element(pending_.begin(), pending_.end(),
                                    [](const Pending& a, const Pending& b) { return a.due < b.due; });
      // A timer due exactly at `until` still runs.
      if (first == pending_.end() || first->due > until) break;
      // Moved out and erased before it runs, so the action may cancel or add timers without
      // breaking an iterator.
      Pending p = std::move(*first);
      pending_.erase(first);
      now = p.due;
      p.action();
    }
    // `now` ends at `until` even when no timer ran.
    now = until;
  }
  void advanceBy(double seconds) { advanceTo(now + seconds); }

  // The waits of the timers now pending, shortest first.
  std::vector<double> waits() const {
    std::vector<double> out;
    for (const Pending& p : pending_) out.push_back(p.wait);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  struct Pending {
    Id id;
    double due;
    double wait;
    std::function<void()> action;
  };
  std::vector<Pending> pending_;
  Id next_ = 1;
};

struct PanelRecord {
  Alarm alarm;
  std::size_t stackIndex = 0;
  PanelActions actions;
  // -1 marks a panel that was never shown.
  double shownAt = -1;
  int closes = 0;
};

class RecordingPanel : public Panel {
 public:
  // Holds the time by reference, so show records the fake time at the moment it is called.
  RecordingPanel(std::shared_ptr<PanelRecord> record, const ManualTime& time)
      : record_(record), time_(time) {}
  void show() override { record_->shownAt = time_.now; }
  void close() override { ++record_->closes; }

 private:
  std::shared_ptr<PanelRecord> record_;
  const ManualTime& time_;
};

class AlarmClockTest : public ::testing::Test {
 protected:
  // Two levels below the scratch directory, so the first save must create both;
  // SaveMakesTheFolderPrivate checks both are 0700.
  std::filesystem::path folder() const { return std::filesystem::path(scratch.path()) / "app.id" / "Alarms"; }

  void writeList(const std::string& text) {
    std::filesystem::create_directories(folder());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // clock reads it.
    std::ofstream(folder() / kAlarmsFile) << text;
  }
  void writeList(const std::vector<Alarm>& alarms) {
    json::Json list = json::Json::array();
    for (const Alarm& a : alarms) list.push_back(a.toJson());
    writeList(list.dump());
  }
  void writeState(const HelperState& state) {
    std::filesystem::create_directories(folder());
    std::ofstream(folder() / kStateFile) << state.toJsonText();
  }
  HelperState savedState() const {
    auto bytes = readFileIfExists(folder() / kStateFile);
    // value() throws if state.json was never written, which fails the test.
    return HelperState::fromJsonText(std::string(bytes.value().begin(), bytes.value().end()));
  }

  AlarmClock& startClock() {
    auto output = std::make_unique<RecordingOutput>();
    // A raw pointer to the output, which AlarmSound owns; it stays valid until the next startClock
    // replaces the clock.
    sound = output.get();
    // soundFailure must be set before startClock, since it is copied into the output here.
    output->failure = soundFailure;
    AlarmClockPlatform platform;
    platform.folder = folder();
    platform.now = [this] { return time.now; };
    platform.timers = &time;
    platform.panels = [this](const Alarm& alarm, std::size_t stackIndex, PanelActions actions) {
      auto record = std::make_shared<PanelRecord>(PanelRecord{alarm, stackIndex, std::move(actions)});
      panels.push_back(record);
      return std::make_unique<RecordingPanel>(record, time);
    };
    auto logLine = [this](const std::string& line) { log.push_back(line); };
    platform.sound = std::make_unique<AlarmSound>(std::move(output), logLine, [this] { ++beeps; });
    platform.openApp = [this] { ++opens; };
    platform.log = logLine;
    // The old clock is destroyed first, cancelling its timers in `time` and closing its panels, so
    // no old callback can reach a destroyed clock; only then is the panel list cleared.
    clock.reset();
    panels.clear();
    clock = std::make_unique<AlarmClock>(std::move(platform));
    // start runs the first pass at once, so due alarms are ringing when startClock returns.
    clock->start();
    return *clock;
  }

  std::vector<std::string> shownIds() const {
    std::vector<std::string> out;
    for (const auto& p : panels) out.push_back(p->alarm.id);
    return out;
  }

  test::ScratchDirectory scratch;
  ManualTime time;
  std::vector<std::shared_ptr<PanelRecord>> panels;
  std::vector<std::string> log;
  RecordingOutput* sound = nullptr;
  std::string soundFailure;
  int beeps = 0;
  int opens = 0;
  std::unique_ptr<AlarmClock> clock;
};

TEST_F(AlarmClockTest, DueAlarmsRingUpToThreeHundredSecondsLate) {
  struct Case {
    double offset;  // the alarm's time relative to now
    bool rings;
    bool handled;
  };
  // -300 rings because the lateness limit is inclusive; -300.001 is only marked handled; 0.25
  // ahead is not yet due and not handled.
  const Case cases[] = {
      {-299, true, true},  {-300, true, true}, {-300.001, false, true},
      {-301, false, true}, {0, true, true},    {0.25, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    writeList({Alarm{"a", "A", std::nullopt, kStart + c.offset, std::nullopt}});
    writeState(HelperState{});
    startClock();
    EXPECT_EQ(panels.size(), c.rings ? 1u : 0u);
    EXPECT_EQ(clock->isRinging("a"), c.rings);
    // savedState reads the file, so this also checks that the first pass saved.
    EXPECT_EQ(savedState().handled.contains("a"), c.handled);
    if (c.rings) {
      EXPECT_EQ(panels[0]->shownAt, kStart);
    }
    EXPECT_EQ(sound->isOpen, c.rings);
  }
}

TEST_F(AlarmClockTest, NextPassWaitsForTheNearestFutureAlarmWithinAMinute) {
  struct Case {
    std::optional<double> ahead;
    double wait;
  };
  // No future alarm or one far ahead waits 60; 60.5 ahead is capped at 60; 0.2 ahead is raised to
  // 0.5. "past" is 400 s late and only marked handled, and "later" is an hour out, so only "next"
  // can shorten the wait.
  const Case cases[] = {{std::nullopt, 60}, {600, 60},  {60.5, 60}, {60, 60},
                        {30, 30},           {0.5, 0.5}, {0.2, 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead.value_or(-1));
    std::vector<Alarm> list{Alarm{"past", "P", std::nullopt, kStart - 400, std::nullopt}};
    if (c.ahead) list.push_back(Alarm{"next", "N", std::nullopt, kStart + *c.ahead, std::nullopt});
    list.push_back(Alarm{"later", "L", std::nullopt, kStart + 3600, std::nullopt});
    writeList(list);
    writeState(HelperState{});
    startClock();
    EXPECT_EQ(time.waits(), std::vector<double>{c.wait});
  }
}

TEST_F(AlarmClockTest, PassesCloseInAndRingOnTime) {
  // At each minute the alarm is still more than 60 s ahead; at 600 it is 0.25 s ahead, raised to a
  // 0.5 s wait, so it rings at 600.5, a quarter second late.
  writeList({Alarm{"a", "A", std::nullopt, kStart + 600.25, std::nullopt}});
  startClock();
  for (int minute = 1; minute <= 9; ++minute) {
    time.advanceTo(kStart + 60 * minute);
    EXPECT_EQ(time.waits(), std::vector<double>{60}) << minute;
  }
  time.advanceTo(kStart + 600);
  EXPECT_EQ(time.waits(), std::vector<double>{0.5});
  EXPECT_TRUE(panels.empty());
  time.advanceTo(kStart + 600.5);
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0]->shownAt, kStart + 600.5);
}

TEST_F(AlarmClockTest, RingsForFiveMinutesThenFinishesAsDismissed) {
  writeList({Alarm{"a", "A", std::nullopt, kStart, std::nullopt}});
  startClock();
  // ringFor is 300: at 299 s the alarm still rings, at 300 s the automatic finish ends it as a
  // dismissal.
  time.advanceBy(299);
  EXPECT_TRUE(clock->isRinging("a"));
  time.advanceBy(1);
  EXPECT_FALSE(clock->isRinging("a"));
  EXPECT_EQ(panels[0]->closes, 1);
  EXPECT_FALSE(sound->isOpen);
  EXPECT_TRUE(savedState().snoozed.empty());
  // handled keeps the alarm's own time, not the time it finished.
  EXPECT_EQ(savedState().handled.entries(), (std::vector<std::pair<std::string, double>>{{"a", kStart}}));
}

TEST_F(AlarmClockTest, DismissClosesOnceAndLeavesNothingBehind) {
  writeList({Alarm{"a", "A", std::nullopt, kStart, std::nullopt}});
  startClock();
  time.advanceBy(10);
  const PanelActions actions = panels[0]->actions;
  actions.onDismiss();
  // The second dismiss and the snooze find no ringing entry and do nothing.
  actions.onDismiss();
  actions.onSnooze();
  EXPECT_EQ(panels[0]->closes, 1);
  EXPECT_TRUE(savedState().snoozed.empty());
  EXPECT_EQ(time.waits(), std::vector<double>{60});  // no automatic finish left pending
  // No new panel in ten minutes, because the alarm is handled.
  time.advanceBy(600);
  EXPECT_EQ(panels.size(), 1u);

  // A restarted helper does not ring the handled alarm again.
  startClock();
  EXPECT_TRUE(panels.empty());
}

TEST_F(AlarmClockTest, SnoozeAddsOneCopyWithWholeSecondIdAndExactTime) {
  // Now is 0.75 s past kStart, so the copy's exact time keeps the fraction while its id drops it.
  time.now = kStart + 0.75;
  writeList({Alarm{"e1", "Call", std::string("Bring notes"), kStart, std::string("Work")}});
  startClock();
  panels[0]->actions.onSnooze();
  EXPECT_EQ(panels[0]->closes, 1);
  EXPECT_FALSE(sound->isOpen);
  const Alarm firstCopy{"e1.snooze.1800000600", "Call", std::string("Bring notes"), kStart + 600.75,
                        std::string("Work")};
  EXPECT_EQ(clock->state().snoozed, std::vector<Alarm>{firstCopy});
  EXPECT_EQ(savedState().snoozed, std::vector<Alarm>{firstCopy});

  // The copy rings at its exact time; the original's record stays first in the panel list.
  time.advanceTo(kStart + 600.75);
  ASSERT_EQ(shownIds(), (std::vector<std::string>{"e1", "e1.snooze.1800000600"}));
  time.advanceBy(2.5);
  // Snoozing at kStart + 603.25 gives kStart + 1203.25 and id ...1203. Only the new copy stays,
  // because the first copy's id became handled when it rang.
  panels[1]->actions.onSnooze();
  EXPECT_EQ(savedState().snoozed,
            (std::vector<Alarm>{Alarm{"e1.snooze.1800001203", "Call", std::string("Bring notes"),
                                      kStart + 1203.25, std::string("Work")}}));

  // The snoozed copy survives a restart and rings at its time.
  startClock();
  // handled was saved, so the restarted clock rings nothing at once.
  EXPECT_TRUE(panels.empty());
  time.advanceTo(kStart + 1203.25);
  EXPECT_EQ(shownIds(), std::vector<std::string>{"e1.snooze.1800001203"});
}

TEST_F(AlarmClockTest, TwoDueAlarmsStackAndShareOneTone) {
  writeList({Alarm{"a", "A", std::nullopt, kStart - 10, std::nullopt},
             Alarm{"b", "B", std::nullopt, kStart, std::nullopt}});
  startClock();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0]->stackIndex, 0u);
  EXPECT_EQ(panels[1]->stackIndex, 1u);
  // Both panels ring while the test expects the output opened once; it closes only after the
  // second dismissal.
  EXPECT_EQ(sound->opens, 1);
  panels[0]->actions.onDismiss();
  EXPECT_TRUE(sound->isOpen);
  panels[1]->actions.onDismiss();
  EXPECT_FALSE(sound->isOpen);
  EXPECT_EQ(sound->closes, 1);
}

TEST_F(AlarmClockTest, ARepeatedIdRingsOnceAndCanBeClosed) {
  // The second "a" is passed over while the first rings; the late "b" is only marked handled, and
  // the due "b" still rings in the same pass.
  writeList({Alarm{"a", "first", std::nullopt, kStart - 5, std::nullopt},
             Alarm{"a", "second", std::nullopt, kStart, std::nullopt},
             Alarm{"b", "late", std::nullopt, kStart - 900, std::nullopt},
             Alarm{"b", "due", std::nullopt, kStart, std::nullopt}});
  startClock();
  ASSERT_EQ(panels.size(), 2u);
  EXPECT_EQ(panels[0]->alarm.title, "first");
  EXPECT_EQ(panels[1]->alarm.title, "due");  // a late repeat does not hold back a due one
  // handled keeps the order a, b; b's time was overwritten by the ring with kStart.
  EXPECT_EQ(clock->state().handled.entries(),
            (std::vector<std::pair<std::string, double>>{{"a", kStart - 5}, {"b", kStart}}));
  panels[0]->actions.onDismiss();
  panels[1]->actions.onDismiss();
  EXPECT_EQ(clock->ringingCount(), 0u);
  EXPECT_FALSE(sound->isOpen);
  EXPECT_EQ(panels[0]->closes + panels[1]->closes, 2);
}

TEST_F(AlarmClockTest, HandledEntriesAreForgottenAfterFortyEightHours) {
  HelperState state;
  // Exactly 172800 s old is dropped, since the check is strict; 47 hours old is kept.
  state.handled.put("old", kStart - 172800);
  state.handled.put("kept", kStart - 47 * 3600);
  state.handled.put("snoozed-and-rung", kStart - 60);
  // The snoozed copy whose id is handled is dropped from the list; "waiting" stays.
  state.snoozed = {Alarm{"snoozed-and-rung", "S", std::nullopt, kStart - 60, std::nullopt},
                   Alarm{"waiting", "W", std::nullopt, kStart + 100, std::nullopt}};
  writeState(state);
  startClock();
  EXPECT_EQ(savedState().handled.entries(),
            (std::vector<std::pair<std::string, double>>{{"kept", kStart - 47 * 3600},
                                                         {"snoozed-and-rung", kStart - 60}}));
  EXPECT_EQ(savedState().snoozed,
            (std::vector<Alarm>{Alarm{"waiting", "W", std::nullopt, kStart + 100, std::nullopt}}));
}

TEST_F(AlarmClockTest, UnreadableFilesStartEmpty) {
  // A list that is an object and a state without "snoozed" both read as empty, nothing is logged,
  // and the first pass saves an empty state.
  writeList("{\"not\":\"a list\"}");
  std::ofstream(folder() / kStateFile) << R"({"handled":{"a":1}})";
  startClock();
  EXPECT_TRUE(clock->scheduled().empty());
  EXPECT_EQ(savedState(), HelperState{});
  EXPECT_TRUE(log.empty());
}

TEST_F(AlarmClockTest, OneBadAlarmDoesNotSilenceTheOthers) {
  // The first element lacks "title"; it is skipped and the log names that key.
  writeList(R"([{"id":"a","at":1800000000},{"id":"b","title":"B","at":1800000000}])");
  startClock();
  EXPECT_EQ(shownIds(), std::vector<std::string>{"b"});
  EXPECT_EQ(
      log,
      std::vector<std::string>{
          R"(Vostrelle Alarms: skipped 1 unreadable alarm in alarms.json (first: Alarm: missing required key "title"))"});
}

TEST_F(AlarmClockTest, ANewListReplacesTheOldOneAndRingingPanelsStay) {
  writeList({Alarm{"a", "A", std::nullopt, kStart, std::nullopt},
             Alarm{"b", "B", std::nullopt, kStart + 120, std::nullopt}});
  startClock();
  // The new list replaces the old, but "a" keeps ringing because ringing panels are separate from
  // the list; "b", gone from the list, never rings.
  writeList({Alarm{"c", "C", std::nullopt, kStart + 30, std::nullopt}});
  clock->listChanged();
  EXPECT_EQ(clock->scheduled().size(), 1u);
  EXPECT_TRUE(clock->isRinging("a"));
  time.advanceBy(150);
  EXPECT_EQ(shownIds(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(AlarmClockTest, RecheckAfterSleepRingsOnlyWhatIsNotTooLate) {
  writeList({Alarm{"a", "A", std::nullopt, kStart + 100, std::nullopt},
             Alarm{"b", "B", std::nullopt, kStart + 1000, std::nullopt}});
  startClock();
  // The machine slept: no timer ran, and the wall clock jumped.
  time.now = kStart + 1200;
  clock->recheck();
  EXPECT_EQ(shownIds(), std::vector<std::string>{"b"});
  EXPECT_TRUE(clock->state().handled.contains("a"));
}

TEST_F(AlarmClockTest, OpenAppLeavesThePanelRinging) {
  writeList({Alarm{"a", "A", std::nullopt, kStart, std::nullopt}});
  startClock();
  panels[0]->actions.onOpenApp();
  EXPECT_EQ(opens, 1);
  EXPECT_TRUE(clock->isRinging("a"));
}

TEST_F(AlarmClockTest, NoSoundStillShowsThePanel) {
  // The output fails; the panel still shows, one line is logged and the test expects the beep
  // callback to run once.
  soundFailure = "Connection refused";
  writeList({Alarm{"a", "A", std::nullopt, kStart, std::nullopt}});
  startClock();
  EXPECT_EQ(shownIds(), std::vector<std::string>{"a"});
  EXPECT_EQ(log, std::vector<std::string>{"Vostrelle Alarms: no sound: Connection refused"});
  EXPECT_EQ(beeps, 1);
}

TEST_F(AlarmClockTest, ASaveFailureIsLoggedOncePerDistinctError) {
  // The folder's parent is a file, so the folder cannot be made.
  std::filesystem::create_directories(scratch.path());
  // A file named like the folder's parent makes every folder creation fail.
  std::ofstream(std::filesystem::path(scratch.path()) / "app.id") << "not a folder";
  startClock();
  // Three passes fail with the same error, and it is logged once.
  time.advanceBy(180);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("Vostrelle Alarms: could not save state.json: cannot create ")) << log[0];

  // With the blocker gone the next pass saves and forgets the failure, so blocking again logs the
  // same message a second time.
  std::filesystem::remove(std::filesystem::path(scratch.path()) / "app.id");
  time.advanceBy(60);
  EXPECT_EQ(savedState(), HelperState{});
  std::filesystem::remove_all(std::filesystem::path(scratch.path()) / "app.id");
  std::ofstream(std::filesystem::path(scratch.path()) / "app.id") << "again";
  time.advanceBy(60);
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(AlarmClockTest, SaveMakesTheFolderPrivate) {
  startClock();
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vostrelle::alarms
