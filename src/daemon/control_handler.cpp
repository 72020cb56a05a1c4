#include "daemon/control_handler.h"

#include <new>

#include "base/errors.h"
#include "daemon/task_scope.h"
#include "diagnostics/error_text.h"

namespace vostrelle::daemon {

namespace {

ControlResponse refusal(std::string error) {
  return ControlResponse{.ok = false, .error = std::move(error), .status = {}, .payload = {}};
}

}  // namespace

ControlHandler::ControlHandler(std::shared_ptr<DaemonRuntime> runtime, std::function<void()> stopCallback)
    : runtime_(std::move(runtime)), stopCallback_(std::move(stopCallback)) {
  addBuiltIns();
  addExtraCommands();
}

void ControlHandler::addBuiltIns() {
  // The handler owns the registry and outlives every call of these, so `this` is safe.
  commands_.add(std::string(ControlOp::status), [this](const ControlRequest&) {
    return ControlResponse{.ok = true, .error = {}, .status = runtime_->status(), .payload = {}};
  });
  commands_.add(std::string(ControlOp::run), [this](const ControlRequest& request) {
    if (!request.job) return refusal("run needs a job");
    if (!runtime_->wake(*request.job, RunReason::Requested)) return refusal("no job named " + *request.job);
    return ControlResponse{.ok = true, .error = {}, .status = {}, .payload = {}};
  });
  for (const bool paused : {true, false}) {
    commands_.add(
        std::string(paused ? ControlOp::pause : ControlOp::resume), [this, paused](const ControlRequest&) {
          runtime_->setPaused(paused);
          return ControlResponse{.ok = true, .error = {}, .status = runtime_->status(), .payload = {}};
        });
  }
  commands_.add(std::string(ControlOp::stop), [this](const ControlRequest&) {
    stopCallback_();
    return ControlResponse{.ok = true, .error = {}, .status = {}, .payload = {}};
  });
}

void ControlHandler::addExtraCommands() {
  for (const auto& entry : runtime_->daemonSpec().commands()) {
    // Captured by name: a structured binding cannot be captured by every compiler we build with.
    const auto& command = entry.second;
    commands_.add(entry.first, [command](const ControlRequest& request) {
      ControlResponse response;
      try {
        response.payload = command(request.payload);
        response.ok = true;
      } catch (const CancellationError&) {
        throw;
      } catch (...) {
        const auto failure = std::current_exception();
        if (auto message = diagnostics::errorMessage(failure)) {
          response.error = *message;
        } else {
          const std::string type = diagnostics::errorTypeName(failure);
          if (type != "unknown") response.error = type;
        }
      }
      return response;
    });
  }
}

std::string ControlHandler::handleLine(std::string_view line) {
  ControlResponse response;
  try {
    // The JSON reader would take a NUL byte for the end of the text and carry out what
    // stands before it, whatever follows.
    if (line.find('\0') != std::string_view::npos) throw ArgumentError("NUL byte in a control line");
    response = handle(ControlRequest::fromJson(parseControlLine(line)));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    response = refusal("malformed request");
  }
  return encodeControlLine(response.toJson());
}

ControlResponse ControlHandler::handle(const ControlRequest& request) {
  if (const auto* command = commands_.find(request.op)) return (*command)(request);
  return refusal("unknown op " + request.op);
}

}  // namespace vostrelle::daemon
