// How a program describes itself to the daemon host: its id and display name, its jobs with
// the triggers that wake them, and its extra control commands.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/text_form.h"
#include "fs/path_change_log.h"

namespace vostrelle::daemon {

// Why a run happens; the entry's name is the text used in the failure log.
enum class RunReason : int { Start = 0, Schedule = 1, PathChanged = 2, Requested = 3 };
std::string_view runReasonName(RunReason reason) noexcept;

// What wakes a job: once at start, on a fixed interval, or after a quiet period that follows
// file changes below a path.
class Trigger {
 public:
  using Duration = std::chrono::nanoseconds;

  struct AtStart {
    bool operator==(const AtStart&) const = default;
  };
  class Every {
   public:
    // Throws ArgumentError "interval must be positive" for a zero or negative interval.
    Every(Duration interval, Duration initialDelay);
    Duration interval() const { return interval_; }
    Duration initialDelay() const { return initialDelay_; }
    bool operator==(const Every&) const = default;

   private:
    Duration interval_;
    Duration initialDelay_;
  };
  struct PathChanged {
    std::string path;
    // The quiet period: how long no further change may come before the job runs.
    Duration settle;
    // Filled by the watch with the paths that changed, for the job to take (see files::PathChangeLog);
    // none when the job needs no more than the wake-up.
    std::shared_ptr<files::PathChangeLog> changes = nullptr;
    bool operator==(const PathChanged&) const = default;
  };

  Trigger(AtStart v) : value_(v) {}
  Trigger(Every v) : value_(v) {}
  Trigger(PathChanged v) : value_(std::move(v)) {}

  const std::variant<AtStart, Every, PathChanged>& value() const { return value_; }
  // "AtStart", "Every(interval=60s, initialDelay=60s)", "PathChanged(path=/x, settle=3s)".
  std::string toString() const;
  bool operator==(const Trigger&) const = default;

 private:
  std::variant<AtStart, Every, PathChanged> value_;
};

// A duration's text form: whole seconds as "3s", else whole milliseconds as "1500ms", else
// nanoseconds as "250ns".
std::string durationText(Trigger::Duration duration);

// What one run is given: the reason that woke it, and the slot's stop token. A job that
// blocks should wait through sleepFor or look at the token, so that a stop reaches it.
class JobContext {
 public:
  using Again = std::function<void(std::chrono::nanoseconds delay)>;
  JobContext(RunReason why, std::stop_token stop, Again again = nullptr)
      : reason(why), stop_(std::move(stop)), again_(std::move(again)) {}
  RunReason reason;
  const std::stop_token& stopToken() const { return stop_; }
  // Throws CancellationError when the stop was requested.
  void throwIfCancelled() const;
  // A cancellable delay; throws CancellationError when the stop comes first.
  void sleepFor(std::chrono::nanoseconds duration) const;
  // Asks for a run with the reason PathChanged once `delay` has passed, for what this run had
  // to leave until then, instead of waiting for it: the slot is free meanwhile. A later ask
  // stands in for an earlier one not yet due; a wake-up of the slot in between does not
  // cancel it. Does nothing where the job runs outside a slot.
  void runAgainAfter(std::chrono::nanoseconds delay) const {
    if (again_) again_(delay);
  }

 private:
  std::stop_token stop_;
  Again again_;
};

// Implemented by the program. run may fail with any exception; a CancellationError that
// escapes it ends the slot.
class DaemonJob {
 public:
  virtual ~DaemonJob() = default;
  virtual std::string name() const = 0;
  virtual std::vector<Trigger> triggers() const = 0;
  virtual void run(const JobContext& context) = 0;
};

// An extra control command: the request's optional payload in, an optional payload out.
using DaemonCommand = std::function<std::optional<std::string>(const std::optional<std::string>& payload)>;

class DaemonSpec {
 public:
  // Throws ArgumentError for an id that is not reverse-DNS, duplicate job names, or a command
  // named like a built-in operation.
  DaemonSpec(std::string id, std::string displayName, std::vector<std::shared_ptr<DaemonJob>> jobs,
             std::map<std::string, DaemonCommand> commands);

  const std::string& id() const { return id_; }
  const std::string& displayName() const { return displayName_; }
  const std::vector<std::shared_ptr<DaemonJob>>& jobs() const { return jobs_; }
  const std::map<std::string, DaemonCommand>& commands() const { return commands_; }

 private:
  std::string id_;
  std::string displayName_;
  std::vector<std::shared_ptr<DaemonJob>> jobs_;
  std::map<std::string, DaemonCommand> commands_;
};

}  // namespace vostrelle::daemon

template <>
struct std::hash<vostrelle::daemon::Trigger>
    : vostrelle::diagnostics::TextFormHash<vostrelle::daemon::Trigger> {};
