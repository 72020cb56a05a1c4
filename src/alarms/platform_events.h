// What makes the clock look again besides its timer: the bridge's change signal on the session
// bus, the machine waking from sleep (logind on the system bus) and the system clock being set
// (a timerfd cancelled on a clock change). A bus that cannot be reached gives no watch and no
// error. Each watch ends with its object. Main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "base/descriptor.h"

namespace vostrelle::alarms {

// Calls `changed` for every signal "changed" of interface `interfaceName`, from any sender.
class ChangeSignalWatch {
 public:
  ChangeSignalWatch(const std::string& interfaceName, std::function<void()> changed,
                    std::function<void(const std::string&)> log);
  ~ChangeSignalWatch();
  ChangeSignalWatch(const ChangeSignalWatch&) = delete;
  ChangeSignalWatch& operator=(const ChangeSignalWatch&) = delete;

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::function<void()> changed_;
};

// Calls `woke` when logind reports the end of a sleep.
class WakeWatch {
 public:
  explicit WakeWatch(std::function<void()> woke);
  ~WakeWatch();
  WakeWatch(const WakeWatch&) = delete;
  WakeWatch& operator=(const WakeWatch&) = delete;

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  std::function<void()> woke_;
};

// Calls `changed` when the system clock is set.
class ClockChangeWatch {
 public:
  explicit ClockChangeWatch(std::function<void()> changed);
  ~ClockChangeWatch();
  ClockChangeWatch(const ClockChangeWatch&) = delete;
  ClockChangeWatch& operator=(const ClockChangeWatch&) = delete;

 private:
  bool arm();
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);

  Descriptor fd_;
  guint source_ = 0;
  std::function<void()> changed_;
};

}  // namespace vostrelle::alarms
