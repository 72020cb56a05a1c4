#include "alarms/glib_timers.h"

#include <cmath>
#include <limits>
#include <utility>

namespace vostrelle::alarms {

struct GLibTimers::Pending {
  GLibTimers* owner;
  Id id;
  std::function<void()> action;
};

GLibTimers::~GLibTimers() {
  for (const auto& [id, source] : sources_) g_source_remove(source);
}

Timers::Id GLibTimers::after(double seconds, std::function<void()> action) {
  // Rounded up, so that a timer never fires before the time it waits for.
  const double ms = std::ceil(std::max(0.0, seconds) * 1000.0);
  const auto interval =
      ms >= std::numeric_limits<guint>::max() ? std::numeric_limits<guint>::max() : static_cast<guint>(ms);
  const Id id = next_++;
  auto* pending = new Pending{this, id, std::move(action)};
  sources_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, interval, &GLibTimers::fire, pending,
                                    [](gpointer data) { delete static_cast<Pending*>(data); });
  return id;
}

void GLibTimers::cancel(Id id) {
  auto it = sources_.find(id);
  if (it == sources_.end()) return;
  g_source_remove(it->second);
  sources_.erase(it);
}

gboolean GLibTimers::fire(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->owner->sources_.erase(pending->id);
  // The action may set new timers or cancel others; it runs from a copy the source does not own.
  std::function<void()> action = std::move(pending->action);
  action();
  return G_SOURCE_REMOVE;
}

}  // namespace vostrelle::alarms
