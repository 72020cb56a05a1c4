#include "daemon/daemon_spec.h"

#include <regex>
#include <set>

#include "base/errors.h"
#include "daemon/channels.h"
#include "daemon/control_records.h"
#include "daemon/task_scope.h"

namespace vostrelle::daemon {

std::string_view runReasonName(RunReason reason) noexcept {
  switch (reason) {
    case RunReason::Start:
      return "Start";
    case RunReason::Schedule:
      return "Schedule";
    case RunReason::PathChanged:
      return "PathChanged";
    case RunReason::Requested:
      return "Requested";
  }
  return "Unknown";
}

Trigger::Every::Every(Duration interval, Duration initialDelay)
    : interval_(interval), initialDelay_(initialDelay) {
  if (interval <= Duration::zero()) throw ArgumentError("interval must be positive");
}

std::string durationText(Trigger::Duration duration) {
  using namespace std::chrono;
  if (duration % seconds(1) == Trigger::Duration::zero())
    return std::to_string(duration_cast<seconds>(duration).count()) + "s";
  if (duration % milliseconds(1) == Trigger::Duration::zero())
    return std::to_string(duration_cast<milliseconds>(duration).count()) + "ms";
  return std::to_string(duration.count()) + "ns";
}

std::string Trigger::toString() const {
  struct Text {
    std::string operator()(const AtStart&) const { return "AtStart"; }
    std::string operator()(const Every& e) const {
      return "Every(interval=" + durationText(e.interval()) +
             ", initialDelay=" + durationText(e.initialDelay()) + ")";
    }
    std::string operator()(const PathChanged& p) const {
      return "PathChanged(path=" + p.path + ", settle=" + durationText(p.settle) + ")";
    }
  };
  return std::visit(Text{}, value_);
}

void JobContext::throwIfCancelled() const {
  if (stop_.stop_requested()) throw CancellationError();
}

void JobContext::sleepFor(std::chrono::nanoseconds duration) const {
  if (!daemon::sleepFor(duration, stop_)) throw CancellationError();
}

DaemonSpec::DaemonSpec(std::string id, std::string displayName, std::vector<std::shared_ptr<DaemonJob>> jobs,
                       std::map<std::string, DaemonCommand> commands)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      jobs_(std::move(jobs)),
      commands_(std::move(commands)) {
  static const std::regex pattern("[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+");
  if (!std::regex_match(id_, pattern))
    throw ArgumentError("daemon id must be reverse-DNS letters, digits, dots and dashes: " + id_);
  std::set<std::string> names;
  for (const auto& job : jobs_) names.insert(job->name());
  if (names.size() != jobs_.size()) throw ArgumentError("job names must be unique");
  for (const auto& [name, command] : commands_)
    if (ControlOp::all().contains(name))
      throw ArgumentError("a daemon command cannot replace a built-in one");
}

}  // namespace vostrelle::daemon
