// Turns SIGTERM and SIGINT into calls of a callback with the signal's name ("SIGTERM",
// "SIGINT"). The signals are blocked in the constructing thread, so every thread started
// after it inherits the block, and read on one thread of the reader's own through a
// signalfd. Construct it on the main thread before any other thread starts.
//
// Thread-safety: the callback runs on the reader's thread; stop may be called from any
// thread but that one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "daemon/cancel_fd.h"

namespace vostrelle::daemon {

class SignalReader {
 public:
  using Callback = std::function<void(const std::string& signalName)>;

  // Throws StateError "signalfd: ..." or "eventfd: ..." when its descriptors cannot be made.
  explicit SignalReader(Callback callback);
  ~SignalReader() { stop(); }
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

  // Ends the reading thread and closes the signalfd. The signals stay blocked, so a later
  // one is not acted on. Never fails.
  void stop() noexcept;

 private:
  static void loop(const std::stop_token& stop, int signalFd, int cancelFd, const Callback& callback);

  Descriptor fd_;
  std::unique_ptr<CancelFd> cancel_;
  std::jthread thread_;
};

}  // namespace vostrelle::daemon
