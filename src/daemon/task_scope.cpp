#include "daemon/task_scope.h"

#include <algorithm>
#include <atomic>

namespace vostrelle::daemon {

struct TaskHandle::State {
  std::jthread thread;
  // A copy of the thread's stop source, so that a stop can be requested without touching
  // the thread object, which its own thread may detach at its end.
  std::stop_source stop;
  std::atomic<bool> done{false};
};

struct TaskScope::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<TaskHandle::State>> tasks;
  bool cancelled = false;
};

void TaskHandle::cancel() {
  if (state_) state_->stop.request_stop();
}

bool TaskHandle::finished() const {
  return !state_ || state_->done.load();
}

TaskScope::TaskScope() : shared_(std::make_shared<Shared>()) {}

TaskScope::~TaskScope() {
  // Owners call shutdown(); this is the fallback, with a bound so a stuck task cannot hang it.
  shutdown(std::chrono::seconds(1));
}

TaskHandle TaskScope::launch(std::function<void(std::stop_token)> body) {
  auto state = std::make_shared<TaskHandle::State>();
  std::lock_guard guard(shared_->mutex);
  std::weak_ptr<Shared> scope = shared_;
  // The thread shares the task's state and holds the body; of the scope only a weak
  // reference. The state is joined or detached before the scope lets go of it, so the
  // thread never destroys a joinable jthread of its own.
  state->thread = std::jthread([self = state, body = std::move(body), scope](std::stop_token stop) mutable {
    try {
      body(stop);
    } catch (...) {
      // Supervision: a failing task ends alone.
    }
    // What the body holds goes before the task counts as done, so that nothing of it
    // outlives a shutdown that saw every task end.
    body = nullptr;
    if (auto shared = scope.lock()) {
      std::lock_guard lock(shared->mutex);
      self->done.store(true);
      // The task reaps itself as it ends, so that a burst of short tasks leaves no threads
      // behind. One that a shutdown took out of the list is joined there instead.
      auto& tasks = shared->tasks;
      if (auto it = std::find(tasks.begin(), tasks.end(), self); it != tasks.end()) {
        self->thread.detach();
        tasks.erase(it);
      }
      shared->ended.notify_all();
    } else {
      self->done.store(true);
    }
  });
  state->stop = state->thread.get_stop_source();
  if (shared_->cancelled) state->stop.request_stop();
  shared_->tasks.push_back(state);
  return TaskHandle(state);
}

void TaskScope::cancel() {
  std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  for (auto& t : shared_->tasks) t->stop.request_stop();
}

int TaskScope::shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<TaskHandle::State>> tasks;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->cancelled = true;
    for (auto& t : shared_->tasks) t->stop.request_stop();
    shared_->ended.wait_for(lock, grace, [this] {
      return std::all_of(shared_->tasks.begin(), shared_->tasks.end(),
                         [](const auto& t) { return t->done.load(); });
    });
    tasks.swap(shared_->tasks);
  }
  int abandoned = 0;
  for (auto& t : tasks) {
    if (!t->thread.joinable()) continue;
    if (t->done.load()) {
      t->thread.join();
    } else {
      t->thread.detach();
      ++abandoned;
    }
  }
  return abandoned;
}

}  // namespace vostrelle::daemon
