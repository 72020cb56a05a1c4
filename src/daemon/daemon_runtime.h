// The job runtime: one slot per job, each a loop that runs its job once per wake-up, so a
// job never runs twice at once and a burst of wake-ups while it runs gives exactly one
// further run. Interval timers and the quiet-period loops of watched paths feed the slots'
// single-slot wake-up channels; the whole runtime can be paused.
//
// Thread-safety: start and stop run on the host's thread; status, wake, setPaused and
// paused may be called from any thread. The status fields of a slot are guarded by the
// slot's own lock, so a status never reads a field while the slot writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/channels.h"
#include "daemon/control_records.h"
#include "daemon/daemon_spec.h"
#include "daemon/path_watcher.h"
#include "daemon/task_scope.h"

namespace vostrelle::daemon {

// Milliseconds since 1970-01-01 00:00 UTC.
using WallClock = std::function<std::int64_t()>;
WallClock systemWallClock();

class DaemonRuntime {
 public:
  // Records the process id and the start time and makes one idle slot per job; starts nothing.
  DaemonRuntime(std::shared_ptr<const DaemonSpec> daemonSpec, TaskScope& scope, WallClock clock,
                PathWatchFactory watch);
  ~DaemonRuntime();
  DaemonRuntime(const DaemonRuntime&) = delete;
  DaemonRuntime& operator=(const DaemonRuntime&) = delete;

  // Starts the slot loops, timers, watchers and quiet-period loops. Fails only when a path watch
  // cannot start; what was started before stays until stop().
  void start();
  // Stops the watchers, then cancels the tasks; does not wait for a run in progress.
  void stop();

  DaemonStatus status() const;
  // Sends a reason to the job's slot without waiting; false when there is no such job.
  bool wake(std::string_view jobName, RunReason reason);
  // The reason waiting in the job's wake-up channel, not yet taken by its slot.
  std::optional<RunReason> pendingReason(std::string_view jobName) const;
  void setPaused(bool paused);
  bool paused() const;
  const DaemonSpec& daemonSpec() const { return *daemonSpec_; }
  std::size_t slotCount() const { return slots_.size(); }

  struct Slot;

 private:
  std::shared_ptr<const DaemonSpec> daemonSpec_;
  TaskScope& scope_;
  WallClock clock_;
  PathWatchFactory watch_;
  std::int32_t pid_;
  std::int64_t startedAtMillis_;
  std::shared_ptr<StateCell<bool>> paused_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<StopOperation> watcherStops_;
  std::vector<TaskHandle> tasks_;
};

}  // namespace vostrelle::daemon
