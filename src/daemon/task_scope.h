// A supervising scope of threads: each task is a std::jthread that receives its own stop
// token; the failure of one task does not touch its siblings. Cancelling requests a stop of
// every task and does not wait. shutdown() gives the tasks a short grace period to notice
// and joins those that ended; a task still running after it (a job that does not look at
// its token) is left to end with the process, holding only shared state.
//
// Thread-safety: launch, cancel and shutdown may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace vostrelle::daemon {

// Raised at a suspension point of a task whose stop was requested.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

class TaskScope;

class TaskHandle {
 public:
  void cancel();
  bool finished() const;

 private:
  friend class TaskScope;
  struct State;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `body` on a new thread. A task's thread is let go as soon as its body ends, so a
  // long-lived scope with many short tasks does not grow. After cancel() new tasks start
  // stopped.
  TaskHandle launch(std::function<void(std::stop_token)> body);

  void cancel();

  // cancel(), then wait up to `grace` for every task to end; join the ended ones and let go
  // of the rest. Returns how many were let go.
  int shutdown(std::chrono::milliseconds grace);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vostrelle::daemon
