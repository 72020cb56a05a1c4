// A daemon built on the host for end-to-end tests. Besides --state and --socket it takes:
//   --at-start                       the job "work" runs at start
//   --every-ms N [--initial-ms N]    ... and every N ms
//   --watch PATH [--quiet-ms N]      ... and after changes below PATH
//   --run-ms N                       each run lasts N ms (a cancellable wait)
//   --ignore-stop                    ... and does not look at its stop while it waits
//   --idle-timeout-ms N              control connections end after N silent ms
//   --log FILE                       diagnostics events are appended to FILE, one line each
//   --watch-limit-file FILE          the user's inotify watch limit is read from FILE
//   --take-changes                   each run takes what the watch logged
// Each run appends its reason to <state>/runs.log; while <state>/fail exists a run fails
// with a StateError carrying the file's text. A second job, "other", has no trigger.
// Commands: "echo" answers its payload, "boom" fails, "silent" answers nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "daemon/daemon_spec.h"
#include "daemon/run_daemon.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/log_file_sink.h"

namespace {

using namespace vostrelle;
using namespace vostrelle::daemon;
using std::chrono::milliseconds;

std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback = "") {
  auto it = std::find(args.begin(), args.end(), name);
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : fallback;
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

class WorkJob : public DaemonJob {
 public:
  WorkJob(std::string state, std::vector<Trigger> triggers, milliseconds runTime, bool ignoreStop,
          std::shared_ptr<files::PathChangeLog> changes)
      : state_(std::move(state)),
        triggers_(std::move(triggers)),
        changes_(std::move(changes)),
        runTime_(runTime),
        ignoreStop_(ignoreStop) {}

  std::string name() const override { return "work"; }
  std::vector<Trigger> triggers() const override { return triggers_; }

  void run(const JobContext& context) override {
    {
      std::ofstream log(state_ + "/runs.log", std::ios::app);
      log << runReasonName(context.reason);
      if (changes_) log << (changes_->take().whole() ? " whole" : " not whole");
      log << "\n";
    }
    if (runTime_.count() > 0) {
      if (ignoreStop_)
        std::this_thread::sleep_for(runTime_);
      else
        context.sleepFor(runTime_);
    }
    std::ifstream fail(state_ + "/fail");
    if (fail) {
      std::stringstream text;
      text << fail.rdbuf();
      throw StateError(text.str());
    }
  }

 private:
  std::string state_;
  std::vector<Trigger> triggers_;
  std::shared_ptr<files::PathChangeLog> changes_;
  milliseconds runTime_;
  bool ignoreStop_;
};

// Appends each event's line to a file at once, so that a test sees what the daemon logged.
class FileLineSink : public diagnostics::LogSink {
 public:
  explicit FileLineSink(std::string path) : path_(std::move(path)) {}
  void emit(const diagnostics::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    std::ofstream(path_, std::ios::app) << diagnostics::LogFileSink::render(event) << "\n";
  }

 private:
  std::mutex mutex_;
  std::string path_;
};

class OtherJob : public DaemonJob {
 public:
  std::string name() const override { return "other"; }
  std::vector<Trigger> triggers() const override { return {}; }
  void run(const JobContext&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<Trigger> triggers;
  if (flag(args, "--at-start")) triggers.emplace_back(Trigger::AtStart{});
  if (auto every = option(args, "--every-ms"); !every.empty())
    triggers.emplace_back(Trigger::Every(milliseconds(std::stoll(every)),
                                         milliseconds(std::stoll(option(args, "--initial-ms", every)))));
  std::shared_ptr<files::PathChangeLog> changes;
  if (flag(args, "--take-changes")) changes = std::make_shared<files::PathChangeLog>();
  if (auto watch = option(args, "--watch"); !watch.empty())
    triggers.emplace_back(
        Trigger::PathChanged{watch, milliseconds(std::stoll(option(args, "--quiet-ms", "0"))), changes});

  std::map<std::string, DaemonCommand> commands;
  commands["echo"] = [](const std::optional<std::string>& payload) { return payload; };
  commands["boom"] = [](const std::optional<std::string>&) -> std::optional<std::string> {
    throw StateError("boom failed");
  };
  commands["silent"] = [](const std::optional<std::string>&) -> std::optional<std::string> {
    return std::nullopt;
  };

  const DaemonSpec daemonSpec(
      "test.vostrelle.daemon", "Test Daemon",
      {std::make_shared<WorkJob>(option(args, "--state"), triggers,
                                 milliseconds(std::stoll(option(args, "--run-ms", "0"))),
                                 flag(args, "--ignore-stop"), changes),
       std::make_shared<OtherJob>()},
      std::move(commands));
  if (auto log = option(args, "--log"); !log.empty())
    diagnostics::Diagnostics::installSink(std::make_shared<FileLineSink>(log));
  DaemonOptions options;
  if (auto limit = option(args, "--watch-limit-file"); !limit.empty()) options.watchLimitPath = limit;
  if (auto idle = option(args, "--idle-timeout-ms"); !idle.empty())
    options.controlIdleTimeout = milliseconds(std::stoll(idle));
  const int status = runDaemon(daemonSpec, args, options);
  std::fflush(nullptr);
  std::_Exit(status);
}
