// The scheduler of the alarm helper: which alarms ring and when, what snooze, dismiss and the
// automatic finish do, and the state kept in "state.json". Everything runs on one thread (the
// GLib main loop in the program); nothing here locks. The clock, the timers, the panels, the
// sound and the log are handed in, so that tests drive time themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarms/alarm.h"
#include "alarms/alarm_sound.h"

namespace vostrelle::alarms {

// One-shot timers on the clock's thread. Cancelling a timer that has fired or was cancelled
// does nothing.
class Timers {
 public:
  using Id = std::uint64_t;
  virtual ~Timers() = default;
  virtual Id after(double seconds, std::function<void()> action) = 0;
  virtual void cancel(Id id) = 0;
};

// A window ringing one alarm.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void show() = 0;
  virtual void close() = 0;
};

struct PanelActions {
  std::function<void()> onSnooze;
  std::function<void()> onDismiss;
  std::function<void()> onOpenApp;
};

// Builds the panel for an alarm; `stackIndex` is the number of panels already ringing.
using PanelFactory =
    std::function<std::unique_ptr<Panel>(const Alarm&, std::size_t stackIndex, PanelActions)>;

struct AlarmClockSettings {
  double ringFor = 300.0;    // how long an alarm rings before it finishes as dismissed
  double lateBy = 300.0;     // how late a due alarm may still ring
  double snoozeFor = 600.0;  // the snooze length
};

struct AlarmClockPlatform {
  std::filesystem::path folder;  // the hand-off folder
  std::function<double()> now;   // seconds since 1970-01-01 UTC
  Timers* timers = nullptr;      // outlives the clock
  PanelFactory panels;
  std::unique_ptr<AlarmSound> sound;
  std::function<void()> openApp;                // opens the desktop application
  std::function<void(const std::string&)> log;  // one whole line for the system log
};

class AlarmClock {
 public:
  // Handled alarms are forgotten this long after their time.
  static constexpr double kHandledFor = 172800.0;
  // A pass runs at least this often, and never sooner than kShortestWait after the last.
  static constexpr double kLongestWait = 60.0;
  static constexpr double kShortestWait = 0.5;

  explicit AlarmClock(AlarmClockPlatform platform, AlarmClockSettings settings = {});
  // Cancels its timers and closes its panels.
  ~AlarmClock();
  AlarmClock(const AlarmClock&) = delete;
  AlarmClock& operator=(const AlarmClock&) = delete;

  // Reads "state.json" and "alarms.json" and runs the first pass.
  void start();
  // The bridge handed over a new list: reads "alarms.json" again, then runs a pass.
  void listChanged();
  // The machine woke or the system clock was set: runs a pass at once.
  void recheck();

  const std::vector<Alarm>& scheduled() const { return scheduled_; }
  const HelperState& state() const { return state_; }
  bool isRinging(const std::string& id) const { return ringing_.contains(id); }
  std::size_t ringingCount() const { return ringing_.size(); }
  const AlarmSound& sound() const { return *platform_.sound; }

 private:
  struct Ringing {
    Alarm alarm;
    std::unique_ptr<Panel> panel;
    Timers::Id autoFinish = 0;
  };

  void readList();
  void check();
  void ring(const Alarm& alarm);
  void finish(const std::string& id, bool snooze);
  void save();

  AlarmClockPlatform platform_;
  AlarmClockSettings settings_;
  std::vector<Alarm> scheduled_;
  HelperState state_;
  Timers::Id timer_ = 0;
  std::map<std::string, Ringing> ringing_;
  // The last save failure logged, so that a full disk is logged once, not every minute.
  std::optional<std::string> saveFailure_;
};

}  // namespace vostrelle::alarms
