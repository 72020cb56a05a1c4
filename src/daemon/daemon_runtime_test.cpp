/*
 * Drives DaemonRuntime through its triggers, pause, wake, failures and cancellation, against a
 * clock the test sets and a fake watch factory. ScriptedJob records each run's reason and can hold
 * a run open until the test releases it, or fail the next run with a given exception. FakeWatches
 * records each callback and change log and counts stops, so a test can fire a path change by hand.
 * The fixture installs a recording diagnostics sink; on teardown it stops the runtime and then
 * shuts down the scope, so no task outlives the test's objects.
 */
#include "daemon/daemon_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/test_support.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/test_support.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;
using diagnostics::Diagnostics;
using diagnostics::LogEvent;

using test::eventually;

// A job whose runs the test holds open and releases one at a time.
class ScriptedJob : public DaemonJob {
 public:
  ScriptedJob(std::string name, std::vector<Trigger> triggers)
      : name_(std::move(name)), triggers_(std::move(triggers)) {}
  std::string name() const override { return name_; }
  std::vector<Trigger> triggers() const override { return triggers_; }

  // The reason is recorded and waiters are notified before any hold, so a test can see that a run
  // has begun while it is still held.
  void run(const JobContext& context) override {
    std::unique_lock lock(mutex_);
    reasons_.push_back(context.reason);
    changed_.notify_all();
    if (holdRuns_) {
      // A stop wakes this wait. Throwing CancellationError then makes the slot treat the run as
      // cancelled and end.
      if (!changed_.wait(lock, context.stopToken(), [&] { return releases_ > 0; })) throw CancellationError();
      --releases_;
    }
    if (failure_) {
      // The injected failure is cleared before it is thrown, so it hits exactly one run.
      auto failure = failure_;
      failure_ = nullptr;
      std::rethrow_exception(failure);
    }
  }

  void holdRuns(bool hold) {
    std::lock_guard lock(mutex_);
    holdRuns_ = hold;
  }
  // Each release lets one held run finish, whether that run is waiting now or starts later.
  void releaseOne() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }
  void failNextWith(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  std::vector<RunReason> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  std::size_t started() { return reasons().size(); }

 private:
  std::string name_;
  std::vector<Trigger> triggers_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<RunReason> reasons_;
  bool holdRuns_ = false;
  int releases_ = 0;
  std::exception_ptr failure_;
};

struct FakeWatches {
  std::mutex mutex;
  std::vector<ChangeCallback> callbacks;
  std::vector<std::shared_ptr<files::PathChangeLog>> logs;
  std::atomic<int> stopped{0};
  bool failNext = false;

  PathWatchFactory factory() {
    return [this](const std::string& path, ChangeCallback callback,
                  const std::shared_ptr<files::PathChangeLog>& log) -> StopOperation {
      std::lock_guard lock(mutex);
      // When failNext is set, the factory throws before recording anything, so no stop is counted
      // for that watch.
      if (failNext) throw StateError("FSEventStreamCreate failed for " + path);
      callbacks.push_back(std::move(callback));
      logs.push_back(log);
      // Each stop only counts, so a test can check how many watches were stopped.
      return [this] { ++stopped; };
    };
  }
  void change(std::size_t index = 0) {
    std::lock_guard lock(mutex);
    // at() throws for a watch that was never made.
    callbacks.at(index)();
  }
};

class DaemonRuntimeTest : public ::testing::Test {
 protected:
  TaskScope scope;
  FakeWatches watches;
  // Fixed at 1,000,000, so every clock reading is known until a test changes it.
  std::atomic<std::int64_t> now{1'000'000};
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();

  void SetUp() override { Diagnostics::installSink(sink); }
  // The runtime is stopped before the scope is shut down, so cancelled tasks end within the 5 s
  // given.
  void TearDown() override {
    if (runtime) runtime->stop();
    scope.shutdown(5s);
    Diagnostics::installSink(nullptr);
  }

  std::shared_ptr<DaemonRuntime> runtime;

  DaemonRuntime& make(std::vector<std::shared_ptr<DaemonJob>> jobs) {
    auto daemonSpec = std::make_shared<const DaemonSpec>("test.runtime", "Runtime", std::move(jobs),
                                                         std::map<std::string, DaemonCommand>{});
    runtime = std::make_shared<DaemonRuntime>(
        daemonSpec, scope, [this] { return now.load(); }, watches.factory());
    return *runtime;
  }

  JobStatus job(std::size_t index = 0) { return runtime->status().jobs.at(index); }
  // A run counts only once it has finished, so idleness means the count matches and no run is in
  // progress.
  bool idleAfter(int runs) {
    return eventually([&] {
      const auto j = job();
      return j.runs == runs && !j.running;
    });
  }
};

// With the clock fixed, the start time and the reported run start are both 1,000,000. A job with
// no triggers runs only when woken, and an unknown name is refused.
TEST_F(DaemonRuntimeTest, RunsAtStartAndOnlyWhenAskedWithoutTriggers) {
  auto atStart = std::make_shared<ScriptedJob>("a", std::vector<Trigger>{Trigger::AtStart{}});
  auto asked = std::make_shared<ScriptedJob>("b", std::vector<Trigger>{});
  auto& rt = make({atStart, asked});
  EXPECT_EQ(job().lastStartedAtMillis, std::nullopt);
  rt.start();
  ASSERT_TRUE(idleAfter(1));
  EXPECT_EQ(atStart->reasons(), std::vector<RunReason>{RunReason::Start});
  EXPECT_EQ(job().lastStartedAtMillis, 1'000'000);
  EXPECT_EQ(asked->started(), 0u);
  EXPECT_TRUE(rt.wake("b", RunReason::Requested));
  EXPECT_FALSE(rt.wake("c", RunReason::Requested));
  ASSERT_TRUE(eventually([&] { return job(1).runs == 1; }));
  EXPECT_EQ(asked->reasons(), std::vector<RunReason>{RunReason::Requested});
  const auto status = rt.status();
  EXPECT_EQ(status.id, "test.runtime");
  EXPECT_EQ(status.pid, ::getpid());
  EXPECT_EQ(status.startedAtMillis, 1'000'000);
  EXPECT_EQ(status.jobs.at(0).name, "a");
  EXPECT_EQ(status.jobs.at(1).name, "b");
}

// While the first run is held, 1001 wake-ups leave only the newest, Schedule, in the channel. So
// exactly one further run follows, and it has that reason.
TEST_F(DaemonRuntimeTest, WakeUpsDuringARunGiveExactlyOneFurtherRunWithTheLastReason) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{});
  sync->holdRuns(true);
  auto& rt = make({sync});
  rt.start();
  rt.wake("sync", RunReason::Requested);
  ASSERT_TRUE(eventually([&] { return job().running; }));
  for (int i = 0; i < 1000; ++i) rt.wake("sync", RunReason::Requested);
  rt.wake("sync", RunReason::Schedule);
  sync->releaseOne();
  ASSERT_TRUE(eventually([&] { return sync->started() == 2; }));
  sync->releaseOne();
  ASSERT_TRUE(idleAfter(2));
  EXPECT_EQ(sync->reasons(), (std::vector<RunReason>{RunReason::Requested, RunReason::Schedule}));
  const auto j = job();
  EXPECT_GE(*j.lastFinishedAtMillis, *j.lastStartedAtMillis);
}

// Pausing twice changes nothing. The slot takes Schedule and holds it at the pause, and the three
// later Requested leave one pending. On resume that pending one is dropped, so only Schedule runs.
TEST_F(DaemonRuntimeTest, PauseHoldsTheFirstReasonAndResumeRunsOnce) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{});
  auto& rt = make({sync});
  rt.start();
  rt.setPaused(true);
  rt.setPaused(true);
  EXPECT_TRUE(rt.status().paused);
  rt.wake("sync", RunReason::Schedule);
  ASSERT_TRUE(eventually([&] { return !rt.pendingReason("sync"); }));  // taken and held
  for (int i = 0; i < 3; ++i) rt.wake("sync", RunReason::Requested);
  EXPECT_EQ(rt.pendingReason("sync"), RunReason::Requested);
  rt.setPaused(false);
  ASSERT_TRUE(idleAfter(1));
  EXPECT_EQ(sync->reasons(), std::vector<RunReason>{RunReason::Schedule});
  EXPECT_FALSE(rt.status().paused);
}

// A pause does not interrupt a run already going; the next wake-up waits 50 ms and more without a
// run until the resume.
TEST_F(DaemonRuntimeTest, PauseDuringARunLetsItFinishAndHoldsTheNext) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{});
  sync->holdRuns(true);
  auto& rt = make({sync});
  rt.start();
  rt.wake("sync", RunReason::Requested);
  ASSERT_TRUE(eventually([&] { return job().running; }));
  rt.setPaused(true);
  sync->releaseOne();
  ASSERT_TRUE(idleAfter(1));
  sync->holdRuns(false);
  rt.wake("sync", RunReason::Requested);
  // The slot holds the reason until the resume.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sync->started(), 1u);
  rt.setPaused(false);
  ASSERT_TRUE(idleAfter(2));
}

// Each failure is reported as one WARNING event, tagged Daemon and filtered by the job name. An
// empty message is shown as "null". A success clears the text but keeps the count at 2.
TEST_F(DaemonRuntimeTest, FailuresAreCountedReportedAndClearedBySuccess) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{});
  auto& rt = make({sync});
  rt.start();
  sync->failNextWith(std::make_exception_ptr(StateError("disk full")));
  rt.wake("sync", RunReason::Schedule);
  ASSERT_TRUE(idleAfter(1));
  EXPECT_EQ(job().lastError, "StateError: disk full");
  EXPECT_EQ(job().failures, 1);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, diagnostics::LogLevel::WARNING);
  EXPECT_EQ(events[0].tag, "Daemon");
  EXPECT_EQ(events[0].message, "sync failed (Schedule)");
  EXPECT_EQ(events[0].filterTag, "sync");
  EXPECT_TRUE(events[0].throwable);

  sync->failNextWith(std::make_exception_ptr(ArgumentError("")));
  rt.wake("sync", RunReason::Requested);
  ASSERT_TRUE(idleAfter(2));
  EXPECT_EQ(job().lastError, "ArgumentError: null");
  EXPECT_EQ(job().failures, 2);

  rt.wake("sync", RunReason::Requested);
  ASSERT_TRUE(idleAfter(3));
  EXPECT_EQ(job().lastError, std::nullopt);
  EXPECT_EQ(job().failures, 2);
}

// slow ticks at once after 1.5 ms; its next run is then 1,000,000 + 3,600,000 on the unmoving
// clock. fast has no initial delay, so its next run is 1,000,000 + 10.
TEST_F(DaemonRuntimeTest, IntervalTimerTellsItsNextTick) {
  auto slow = std::make_shared<ScriptedJob>("slow", std::vector<Trigger>{Trigger::Every(1h, 1500us)});
  auto fast = std::make_shared<ScriptedJob>("fast", std::vector<Trigger>{Trigger::Every(10ms, 0ms)});
  auto none = std::make_shared<ScriptedJob>("none", std::vector<Trigger>{});
  auto& rt = make({slow, fast, none});
  rt.start();
  // Before its first tick the slow timer names start + initial delay (1.5 ms counts as 1);
  // after the tick, the tick's time plus the interval.
  ASSERT_TRUE(eventually([&] { return slow->started() == 1; }));
  EXPECT_EQ(job(0).nextRunAtMillis, 1'000'000 + 3'600'000);
  ASSERT_TRUE(eventually([&] { return fast->started() >= 3; }));
  EXPECT_EQ(fast->reasons().at(0), RunReason::Schedule);
  EXPECT_EQ(job(1).nextRunAtMillis, 1'000'000 + 10);
  EXPECT_EQ(job(2).nextRunAtMillis, std::nullopt);
}

TEST_F(DaemonRuntimeTest, InitialDelayIsReportedBeforeTheFirstTick) {
  // The initial delay of 1 h plus 1.5 ms truncates to 3,600,001 ms before the first tick.
  auto later = std::make_shared<ScriptedJob>("later", std::vector<Trigger>{Trigger::Every(1h, 1500us + 1h)});
  auto& rt = make({later});
  rt.start();
  ASSERT_TRUE(eventually([&] { return job().nextRunAtMillis.has_value(); }));
  EXPECT_EQ(job().nextRunAtMillis, 1'000'000 + 3'600'001);
}

// Three quick changes within the 300 ms settle give one run. The zero-settle trigger runs straight
// away, and the trigger given no log passes nullptr to its watch.
TEST_F(DaemonRuntimeTest, SettledBurstOfChangesGivesOneRun) {
  auto changes = std::make_shared<files::PathChangeLog>();
  auto settled = std::make_shared<ScriptedJob>(
      "settled", std::vector<Trigger>{Trigger::PathChanged{"/x", 300ms, changes}});
  auto direct =
      std::make_shared<ScriptedJob>("direct", std::vector<Trigger>{Trigger::PathChanged{"/y", 0ms}});
  auto& rt = make({settled, direct});
  rt.start();
  // The trigger's change log goes to its watch.
  EXPECT_EQ(watches.logs, (std::vector<std::shared_ptr<files::PathChangeLog>>{changes, nullptr}));
  for (int i = 0; i < 3; ++i) watches.change(0);
  ASSERT_TRUE(eventually([&] { return settled->started() == 1; }));
  watches.change(1);
  ASSERT_TRUE(eventually([&] { return direct->started() == 1; }));
  std::this_thread::sleep_for(600ms);  // longer than the settle time: no second run comes
  EXPECT_EQ(settled->reasons(), std::vector<RunReason>{RunReason::PathChanged});
  rt.stop();
  EXPECT_EQ(watches.stopped.load(), 2);
}

// The stop wakes the held run, which throws CancellationError. The slot records the new clock
// reading as the finish time, counts no run and logs nothing.
TEST_F(DaemonRuntimeTest, StopDuringARunCancelsItWithoutCountingIt) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{Trigger::AtStart{}});
  sync->holdRuns(true);
  auto& rt = make({sync});
  rt.start();
  ASSERT_TRUE(eventually([&] { return job().running; }));
  now = 2'000'000;
  rt.stop();
  ASSERT_TRUE(eventually([&] { return !job().running; }));
  EXPECT_EQ(job().runs, 0);
  EXPECT_EQ(job().lastFinishedAtMillis, 2'000'000);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(DaemonRuntimeTest, ACancellationEscapingAJobEndsItsSlot) {
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{});
  auto& rt = make({sync});
  rt.start();
  sync->failNextWith(std::make_exception_ptr(CancellationError()));
  rt.wake("sync", RunReason::Requested);
  ASSERT_TRUE(eventually([&] { return job().lastFinishedAtMillis.has_value(); }));
  rt.wake("sync", RunReason::Requested);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sync->started(), 1u);
  EXPECT_EQ(job().runs, 0);
}

// The second watch throws, so start() fails with its message. stop() afterwards stops only the
// first watch, giving a count of 1.
TEST_F(DaemonRuntimeTest, AWatchThatCannotStartFailsTheStartAndEarlierOnesAreStopped) {
  auto first = std::make_shared<ScriptedJob>("first", std::vector<Trigger>{Trigger::PathChanged{"/a", 1s}});
  auto second = std::make_shared<ScriptedJob>("second", std::vector<Trigger>{Trigger::PathChanged{"/b", 1s}});
  // The factory fails on the second path only.
  auto daemonSpec = std::make_shared<const DaemonSpec>("test.runtime", "R",
                                                       std::vector<std::shared_ptr<DaemonJob>>{first, second},
                                                       std::map<std::string, DaemonCommand>{});
  auto factory = watches.factory();
  int calls = 0;
  runtime = std::make_shared<DaemonRuntime>(
      daemonSpec, scope, [] { return 0; },
      [&](const std::string& path, ChangeCallback callback) {
        if (++calls == 2) throw StateError("FSEventStreamCreate failed for " + path);
        return factory(path, std::move(callback));
      });
  EXPECT_EQ(test::errorMessageOf<StateError>([&] { runtime->start(); }), "FSEventStreamCreate failed for /b");
  runtime->stop();
  EXPECT_EQ(watches.stopped.load(), 1);
}

TEST_F(DaemonRuntimeTest, StatusTakenDuringRunsIsConsistent) {
  // Every clock reading is later than the one before, so a torn status would show.
  std::atomic<std::int64_t> ticks{0};
  auto sync = std::make_shared<ScriptedJob>("sync", std::vector<Trigger>{Trigger::Every(1ms, 0ms)});
  auto daemonSpec =
      std::make_shared<const DaemonSpec>("test.runtime", "R", std::vector<std::shared_ptr<DaemonJob>>{sync},
                                         std::map<std::string, DaemonCommand>{});
  runtime = std::make_shared<DaemonRuntime>(
      daemonSpec, scope, [&ticks] { return ++ticks; }, watches.factory());
  runtime->start();
  int previousRuns = 0;
  while (previousRuns < 200) {
    const auto j = job();
    ASSERT_GE(j.runs, previousRuns);
    previousRuns = j.runs;
    if (!j.lastStartedAtMillis) continue;
    if (j.running) {
      // While a run is going, any finish time belongs to an earlier run, so it must be older than
      // the current start.
      ASSERT_TRUE(!j.lastFinishedAtMillis || *j.lastFinishedAtMillis < *j.lastStartedAtMillis);
    } else {
      ASSERT_TRUE(j.lastFinishedAtMillis && *j.lastFinishedAtMillis > *j.lastStartedAtMillis);
    }
  }
  runtime->stop();
  scope.shutdown(5s);
}

// A run that leaves something until later asks for a run then instead of waiting: it returns
// at once, and the run it asked for comes, the latest ask standing for the earlier ones.
TEST_F(DaemonRuntimeTest, ARunAskedForByARunComesOnceItsDelayHasPassed) {
  class LeavesOnce : public DaemonJob {
   public:
    std::string name() const override { return "sync"; }
    std::vector<Trigger> triggers() const override { return {Trigger::AtStart{}}; }
    void run(const JobContext& context) override {
      std::lock_guard lock(mutex);
      reasons.push_back(context.reason);
      // The first run asks twice: the later ask stands for the earlier one.
      if (reasons.size() == 1) {
        context.runAgainAfter(1h);
        context.runAgainAfter(200ms);
      }
    }
    std::mutex mutex;
    std::vector<RunReason> reasons;
  };
  auto job = std::make_shared<LeavesOnce>();
  auto& rt = make({job});
  rt.start();
  ASSERT_TRUE(idleAfter(2));
  // The job's lock is taken because its reasons are written from the slot's thread.
  std::lock_guard lock(job->mutex);
  EXPECT_EQ(job->reasons, (std::vector<RunReason>{RunReason::Start, RunReason::PathChanged}));
}

// A daemon with no jobs starts no tasks and reports an empty job list.
TEST_F(DaemonRuntimeTest, NoJobsMeansAnEmptyList) {
  auto& rt = make({});
  rt.start();
  EXPECT_TRUE(rt.status().jobs.empty());
}

}  // namespace
}  // namespace vostrelle::daemon
