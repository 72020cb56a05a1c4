/*
 * Runs the alarm helper's scheduling passes. start loads the saved state and the list. Each pass
 * (check) prunes old handled entries, rings due alarms that are not too late, marks too-late ones
 * handled, saves the state and arms a single timer for the next pass. ring opens a panel and an
 * automatic-finish timer per id; finish, reached from the panel's snooze or dismiss or from that
 * timer, closes the panel, may queue a snoozed copy and runs a new pass. state_.handled is what
 * stops an alarm ringing twice, also across restarts.
 */
#include "alarms/alarm_clock.h"

#include <exception>
#include <utility>

#include "alarms/hand_off.h"
#include "base/atomic_file.h"
#include "base/errors.h"

namespace vostrelle::alarms {

namespace {

std::string textOf(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

AlarmClock::AlarmClock(AlarmClockPlatform platform, AlarmClockSettings settings)
    : platform_(std::move(platform)), settings_(settings) {}

AlarmClock::~AlarmClock() {
  platform_.timers->cancel(timer_);
  for (auto& [id, entry] : ringing_) {
    platform_.timers->cancel(entry.autoFinish);
    entry.panel->close();
  }
}

void AlarmClock::start() {
  try {
    if (auto bytes = readFileIfExists(platform_.folder / kStateFile))
      state_ = HelperState::fromJsonText(textOf(*bytes));
  } catch (const std::exception&) {
    state_ = HelperState{};  // an unreadable state is a missing one
  }
  readList();
  check();
}

void AlarmClock::listChanged() {
  readList();
  check();
}

void AlarmClock::recheck() {
  check();
}

void AlarmClock::readList() {
  std::optional<Bytes> bytes;
  try {
    bytes = readFileIfExists(platform_.folder / kAlarmsFile);
  } catch (const StateError&) {
  }
  if (!bytes) {
    // A missing list empties the schedule, but panels already ringing stay open.
    scheduled_.clear();
    return;
  }
  AlarmList list = readAlarmList(textOf(*bytes));
  if (list.skipped > 0) {
    platform_.log("Vostrelle Alarms: skipped " + std::to_string(list.skipped) + " unreadable alarm" +
                  (list.skipped == 1 ? "" : "s") + " in alarms.json (first: " + list.firstProblem + ")");
  }
  scheduled_ = std::move(list.alarms);
}

void AlarmClock::check() {
  const double now = platform_.now();

  InsertionOrderedMap<std::string, double> kept;
  for (const auto& [id, at] : state_.handled) {
    // An entry goes once its time is kHandledFor or more in the past: one handled exactly 172800 s
    // ago is dropped, one handled 47 hours ago is kept.
    if (now - at < kHandledFor) kept.put(id, at);
  }
  state_.handled = std::move(kept);
  // Runs after the pruning, so a snoozed copy whose id is still handled has already rung and is
  // dropped.
  std::erase_if(state_.snoozed, [this](const Alarm& a) { return state_.handled.contains(a.id); });

  std::vector<Alarm> candidates;
  // Scheduled alarms are gathered before snoozed copies, so when both are due in one pass the
  // list's alarm rings first and gets the lower stack index.
  for (const auto* list : {&scheduled_, &state_.snoozed}) {
    for (const Alarm& alarm : *list) {
      if (!state_.handled.contains(alarm.id) && !ringing_.contains(alarm.id)) candidates.push_back(alarm);
    }
  }

  for (const Alarm& alarm : candidates) {
    if (alarm.at > now) continue;
    // An id rings once: a repeat of an id that is already ringing is passed over, so that no
    // panel is left without its entry.
    if (ringing_.contains(alarm.id)) continue;
    // With lateBy 300, an alarm exactly 300 s late still rings; one 300.001 s late is only marked
    // handled.
    if (now - alarm.at <= settings_.lateBy) {
      ring(alarm);
    } else {
      // handled was only consulted while gathering, so a later candidate with this id can still
      // ring in this pass, and ring's put then records that candidate's time instead.
      state_.handled.put(alarm.id, alarm.at);
    }
  }

  // Saved on every pass, even one that changed nothing, so a failed save is retried at least once
  // a minute.
  save();

  std::optional<double> next;
  for (const Alarm& alarm : candidates) {
    // Alarms rung or marked handled above are not in the future, so only alarms still ahead choose
    // the next time.
    if (alarm.at > now && (!next || alarm.at < *next)) next = alarm.at;
  }
  double wait = kLongestWait;
  // An alarm 30 s ahead gives a wait of 30; one 60.5 s ahead keeps the 60 s wait and is
  // re-measured on the next pass.
  if (next && *next - now <= kLongestWait) wait = *next - now;
  // An alarm 0.2 s ahead still waits 0.5 s, so it rings up to 0.3 s late.
  if (wait <= kShortestWait) wait = kShortestWait;
  // Cancelling first keeps at most one pass timer pending, whether the pass came from the timer,
  // start, listChanged, recheck or finish.
  platform_.timers->cancel(timer_);
  timer_ = platform_.timers->after(wait, [this] {
    // Cleared before check so that the pass's own cancel does not aim at the timer that is running
    // now.
    timer_ = 0;
    check();
  });
}

void AlarmClock::ring(const Alarm& alarm) {
  // Marked handled as soon as it rings, so a restart while its panel is open does not ring it
  // again.
  state_.handled.put(alarm.id, alarm.at);
  const std::string id = alarm.id;
  // The actions capture the id, not the entry, so after the entry is gone they reach finish, which
  // finds nothing and returns.
  PanelActions actions{
      [this, id] { finish(id, true); },
      [this, id] { finish(id, false); },
      [this] { platform_.openApp(); },
  };
  // The stack index is the number of panels ringing before this one; the automatic-finish timer
  // stays 0 until it is armed below.
  Ringing entry{alarm, platform_.panels(alarm, ringing_.size(), std::move(actions)), 0};
  // The reference is taken before the move; moving the entry moves the unique_ptr, not the panel
  // it owns, so the reference stays valid.
  Panel& panel = *entry.panel;
  ringing_.insert_or_assign(id, std::move(entry));
  panel.show();
  platform_.sound->start();
  // Reached through ringing_.at because the local entry was moved into the map.
  ringing_.at(id).autoFinish = platform_.timers->after(settings_.ringFor, [this, id] {
    // Zeroed first so that finish does not cancel the timer that is running now.
    if (auto it = ringing_.find(id); it != ringing_.end()) it->second.autoFinish = 0;
    finish(id, false);
  });
}

void AlarmClock::finish(const std::string& id, bool snooze) {
  auto it = ringing_.find(id);
  if (it == ringing_.end()) return;
  // Moved out and erased before the panel is closed and the pass runs, so a second action for the
  // same id finds nothing.
  Ringing entry = std::move(it->second);
  ringing_.erase(it);
  platform_.timers->cancel(entry.autoFinish);
  entry.panel->close();
  if (snooze) {
    Alarm copy = entry.alarm;
    // The copy is due snoozeFor after now, not after the alarm's own time: snoozing at kStart+0.75
    // gives kStart+600.75 and the id "e1.snooze.1800000600".
    copy.at = platform_.now() + settings_.snoozeFor;
    copy.id = snoozeId(entry.alarm.id, copy.at);
    state_.snoozed.push_back(std::move(copy));
  }
  // The sound stops only when the last ringing panel has closed.
  if (ringing_.empty()) platform_.sound->stop();
  // This pass saves a new snoozed copy and rearms the pass timer so the copy rings at its time.
  check();
}

void AlarmClock::save() {
  try {
    const std::string text = state_.toJsonText();
    createPrivateFolders(platform_.folder);
    replaceFileAtomically(platform_.folder / kStateFile,
                          ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A success forgets the logged failure, so the same error is logged again if it comes back
    // later.
    saveFailure_.reset();
  } catch (const std::exception& e) {
    // The state in memory stays authoritative; the failure is logged once until it changes.
    if (saveFailure_ != e.what()) {
      saveFailure_ = e.what();
      platform_.log("Vostrelle Alarms: could not save state.json: " + *saveFailure_);
    }
  }
}

}  // namespace vostrelle::alarms
