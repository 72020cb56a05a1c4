// Carries out control requests against the job runtime: the built-in operations "status",
// "run", "pause", "resume" and "stop", and the program's extra commands, all found in one
// command registry.
//
// Thread-safety: one handler serves every connection at once and takes no lock of its own;
// the runtime guards its state, and extra commands bring their own locking.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/command_registry.h"
#include "daemon/control_records.h"
#include "daemon/daemon_runtime.h"

namespace vostrelle::daemon {

class ControlHandler {
 public:
  ControlHandler(std::shared_ptr<DaemonRuntime> runtime, std::function<void()> stopCallback);

  // The response line (no line feed) for one request line; a line that cannot be read as a
  // request is answered with "malformed request".
  std::string handleLine(std::string_view line);
  ControlResponse handle(const ControlRequest& request);

 private:
  void addBuiltIns();
  void addExtraCommands();

  std::shared_ptr<DaemonRuntime> runtime_;
  std::function<void()> stopCallback_;
  CommandRegistry commands_;
};

}  // namespace vostrelle::daemon
