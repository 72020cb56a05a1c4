/*
 * Runs each job of a daemon on its own slot loop, which takes one wake-up reason at a time from a
 * single-slot channel, waits out a pause and runs the job once. Wake-ups come from start triggers,
 * interval timers, quiet-period loops fed by path watchers, explicit wake calls and a per-slot
 * loop that turns a run's runAgainAfter request into a later wake-up. All these loops are tasks of
 * the host's TaskScope, and stop() cancels them through their stop tokens. A slot's status fields
 * are written under its mutex and copied out whole by status().
 */
#include "daemon/daemon_runtime.h"

#include <unistd.h>

#include <chrono>
#include <mutex>

#include "daemon/daemon_tags.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/error_text.h"

namespace vostrelle::daemon {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

WallClock systemWallClock() {
  // The system clock counts in nanoseconds in 64 bits, so its milliseconds always fit.
  return [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  };
}

// Shared by its slot loop, its again loop and any timer or quiet-period loop, so tasks still
// running keep it alive.
struct DaemonRuntime::Slot {
  std::shared_ptr<DaemonJob> job;
  std::string name;
  WallClock clock;
  std::shared_ptr<StateCell<bool>> paused;
  SingleSlotChannel<RunReason> wake;
  // The delays runs asked for a further run after (`JobContext::runAgainAfter`).
  SingleSlotChannel<std::chrono::nanoseconds> again;

  mutable std::mutex mutex;
  JobStatus fields;  // guarded by mutex

  JobStatus snapshot() const {
    std::lock_guard lock(mutex);
    return fields;
  }

  void setNextRunAt(std::int64_t at) {
    std::lock_guard lock(mutex);
    fields.nextRunAtMillis = at;
  }

  // Ends on stop, or when a run throws CancellationError; after that the slot never runs again.
  void loop(std::stop_token stop) {
    while (true) {
      // This wait lasts until a reason arrives or stop is requested; a stopped wait returns empty.
      const auto reason = wake.receive(stop);
      if (!reason) return;
      // A paused runtime holds the reason already taken here until it resumes. Reasons sent
      // meanwhile wait in the channel and are dropped by the next line.
      if (!paused->waitFor(false, stop)) return;
      wake.tryReceive();  // wake-ups since the first are merged into this run
      {
        std::lock_guard lock(mutex);
        // Set under the lock together with the start time, so a status never shows running with
        // the previous run's start.
        fields.running = true;
        fields.lastStartedAtMillis = clock();
      }
      std::exception_ptr failure;
      bool cancelled = false;
      try {
        // The callback given to the run feeds the again channel, so a run can ask for another run
        // without blocking.
        job->run(JobContext(*reason, stop, [this](std::chrono::nanoseconds delay) { again.offer(delay); }));
      } catch (const CancellationError&) {
        cancelled = true;
      } catch (...) {
        failure = std::current_exception();
      }
      // The lock is held to the end of the iteration, so the finish time, the counters and the
      // error change together.
      std::lock_guard lock(mutex);
      fields.running = false;
      fields.lastFinishedAtMillis = clock();
      if (cancelled) return;  // the slot ends; its counters stay as they were
      ++fields.runs;
      if (failure) {
        // On failure the error text is recorded and the failure count rises. A later success
        // clears only the text; the count keeps growing.
        fields.lastError = diagnostics::failureText(failure);
        ++fields.failures;
        if (Diagnostics::isEnabled(LogLevel::WARNING)) {
          Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                            name + " failed (" + std::string(runReasonName(*reason)) + ")", name, failure);
        }
      } else {
        fields.lastError.reset();
      }
    }
  }
};

namespace {

// The reported time drops a part below one millisecond; only the waits round it up.
std::int64_t wholeMillis(std::chrono::nanoseconds d) {
  // Truncates toward zero: 1500 µs gives 1, and 1 h plus 1.5 ms gives 3 600 001.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void intervalTimer(const std::shared_ptr<DaemonRuntime::Slot>& slot, const Trigger::Every& every,
                   std::stop_token stop) {
  // Until the first tick, the reported next run is start plus the initial delay. With a zero
  // initial delay the loop below replaces it at once.
  slot->setNextRunAt(slot->clock() + wholeMillis(every.initialDelay()));
  if (!sleepFor(every.initialDelay(), stop)) return;
  while (true) {
    // The next tick is recorded before the wake is offered, so a status taken during the run
    // already names the following tick.
    slot->setNextRunAt(slot->clock() + wholeMillis(every.interval()));
    slot->wake.offer(RunReason::Schedule);
    if (!sleepFor(every.interval(), stop)) return;
  }
}

// Wakes the job once `quietPeriod` has gone by without a further change, each change starting
// the wait again.
void quietPeriodLoop(const std::shared_ptr<DaemonRuntime::Slot>& slot, SingleSlotChannel<bool>& changes,
                     std::chrono::nanoseconds quietPeriod, std::stop_token stop) {
  // The wait is rounded up to whole milliseconds, so a period under one millisecond still waits
  // one.
  const auto quiet = std::chrono::ceil<std::chrono::milliseconds>(quietPeriod);
  while (changes.receive(stop)) {
    if (quietPeriod > std::chrono::nanoseconds::zero()) {
      // Each change that arrives within the wait restarts it. The loop exits only after a full
      // quiet period with no change, or when stop is requested.
      while (changes.receiveFor(quiet, stop)) {
      }
      // A stop ends the wait early, and the check keeps that from passing for a quiet period.
      if (stop.stop_requested()) return;
    }
    slot->wake.offer(RunReason::PathChanged);
  }
}

// A run asked for by a run, once its delay has passed; a newer ask stands in for the one waiting.
void againLoop(const std::shared_ptr<DaemonRuntime::Slot>& slot, std::stop_token stop) {
  while (auto delay = slot->again.receive(stop)) {
    // For example, an ask for 1 h followed within the hour by one for 200 ms leaves a 200 ms wait,
    // counted from the newer ask.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*delay);
    while (auto newer = slot->again.receiveFor(wait, stop))
      wait = std::chrono::ceil<std::chrono::milliseconds>(*newer);
    if (stop.stop_requested()) return;
    // The requested run is woken with the PathChanged reason.
    slot->wake.offer(RunReason::PathChanged);
  }
}

}  // namespace

DaemonRuntime::DaemonRuntime(std::shared_ptr<const DaemonSpec> daemonSpec, TaskScope& scope, WallClock clock,
                             PathWatchFactory watch)
    : daemonSpec_(std::move(daemonSpec)),
      scope_(scope),
      clock_(std::move(clock)),
      watch_(std::move(watch)),
      pid_(static_cast<std::int32_t>(::getpid())),
      startedAtMillis_(clock_()),
      paused_(std::make_shared<StateCell<bool>>(false)) {
  for (const auto& job : daemonSpec_->jobs()) {
    auto slot = std::make_shared<Slot>();
    slot->job = job;
    slot->name = job->name();
    slot->clock = clock_;
    slot->paused = paused_;
    slot->fields.name = slot->name;
    slots_.push_back(std::move(slot));
  }
}

DaemonRuntime::~DaemonRuntime() {
  stop();
}

// Each slot gets its run loop and again loop even with no triggers, so wake() and runAgainAfter
// work for every job.
void DaemonRuntime::start() {
  for (const auto& slot : slots_) {
    // Each lambda captures the shared_ptr by value, so a task keeps its slot alive after the
    // runtime lets go of it.
    tasks_.push_back(scope_.launch([slot](std::stop_token stop) { slot->loop(stop); }));
    tasks_.push_back(scope_.launch([slot](std::stop_token stop) { againLoop(slot, stop); }));
    for (const auto& trigger : slot->job->triggers()) {
      if (std::holds_alternative<Trigger::AtStart>(trigger.value())) {
        // Offered to the channel, so it is kept until the loop starts waiting.
        slot->wake.offer(RunReason::Start);
      } else if (const auto* every = std::get_if<Trigger::Every>(&trigger.value())) {
        tasks_.push_back(scope_.launch(
            [slot, every = *every](std::stop_token stop) { intervalTimer(slot, every, stop); }));
      } else if (const auto* changed = std::get_if<Trigger::PathChanged>(&trigger.value())) {
        auto changes = std::make_shared<SingleSlotChannel<bool>>();
        // A watch that throws ends start() here, leaving earlier tasks and watchers in place for
        // stop() to end.
        watcherStops_.push_back(watch_(
            changed->path, [changes] { changes->offer(true); }, changed->changes));
        tasks_.push_back(scope_.launch([slot, changes, quietPeriod = changed->settle](std::stop_token stop) {
          quietPeriodLoop(slot, *changes, quietPeriod, stop);
        }));
      }
    }
  }
}

void DaemonRuntime::stop() {
  // Each stop is tried even when an earlier one throws. Clearing both lists afterwards makes a
  // second call, such as the destructor's after an explicit stop(), do nothing.
  for (auto& stopWatcher : watcherStops_) {
    try {
      stopWatcher();
    } catch (...) {
      // One watcher that fails to stop must not keep the others running.
    }
  }
  watcherStops_.clear();
  for (auto& task : tasks_) task.cancel();
  tasks_.clear();
}

DaemonStatus DaemonRuntime::status() const {
  DaemonStatus status;
  status.id = daemonSpec_->id();
  status.displayName = daemonSpec_->displayName();
  status.pid = pid_;
  status.startedAtMillis = startedAtMillis_;
  status.paused = paused_->get();
  // Each slot is copied under its own lock, so one job's fields agree with each other, though two
  // jobs may be read at different moments.
  for (const auto& slot : slots_) status.jobs.push_back(slot->snapshot());
  return status;
}

bool DaemonRuntime::wake(std::string_view jobName, RunReason reason) {
  for (const auto& slot : slots_) {
    if (slot->name == jobName) {
      // Offering never blocks; a reason already waiting is replaced, so a burst leaves only the
      // newest.
      slot->wake.offer(reason);
      return true;
    }
  }
  return false;
}

std::optional<RunReason> DaemonRuntime::pendingReason(std::string_view jobName) const {
  for (const auto& slot : slots_)
    if (slot->name == jobName) return slot->wake.peek();
  return std::nullopt;
}

void DaemonRuntime::setPaused(bool paused) {
  paused_->set(paused);
}

bool DaemonRuntime::paused() const {
  return paused_->get();
}

}  // namespace vostrelle::daemon
