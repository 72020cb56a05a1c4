// The clock's one-shot timers on the GLib main loop, with millisecond precision.
#pragma once

#include <glib.h>

#include <functional>
#include <map>

#include "alarms/alarm_clock.h"

namespace vostrelle::alarms {

class GLibTimers : public Timers {
 public:
  GLibTimers() = default;
  // Removes the timers still pending.
  ~GLibTimers() override;
  GLibTimers(const GLibTimers&) = delete;
  GLibTimers& operator=(const GLibTimers&) = delete;

  Id after(double seconds, std::function<void()> action) override;
  void cancel(Id id) override;

 private:
  struct Pending;
  static gboolean fire(gpointer data);

  std::map<Id, guint> sources_;
  Id next_ = 1;
};

}  // namespace vostrelle::alarms
