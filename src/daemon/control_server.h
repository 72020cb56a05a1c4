// The control socket: a Unix stream socket of mode 0600 that admits only peers of the
// daemon's own user. Each connection carries any number of request lines, answered in
// order, one response line each. A line longer than the buffer limit, a peer silent for the
// idle timeout, or one that takes none of an answer for as long ends the connection.
//
// Thread-safety: start and stop run on the host's thread; each connection runs on a thread
// of its own; one ControlHandler serves them all without a lock of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/descriptor.h"
#include "daemon/cancel_fd.h"
#include "daemon/control_handler.h"
#include "daemon/task_scope.h"

namespace vostrelle::daemon {

struct ControlServerOptions {
  // How long a connection may stay silent while a request is awaited, and how long its
  // client may take nothing while an answer is written.
  std::chrono::milliseconds idleTimeout{30000};
  // Pause after an accept that failed for want of descriptors or memory, so that a
  // persistent failure does not spin.
  std::chrono::milliseconds acceptBackoff{100};
};

// While connectionCapFor(the process's descriptor limit) connections are open, a new one is
// closed as soon as it is accepted, and the first time that happens is logged.
class ControlServer {
 public:
  static constexpr int backlog = 8;

  // How many connections may be open at once under a descriptor limit: a quarter of the
  // limit, and at least 32, stays for the daemon's own files, sockets and jobs.
  static int connectionCapFor(std::uint64_t descriptorLimit);

  ControlServer(std::string socketPath, std::shared_ptr<ControlHandler> handler,
                ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Makes, binds (mode 0600) and listens on the socket, then starts the accept loop. A stale
  // socket at the path (one that nothing answers on) is removed first; any other file there
  // makes bind fail. Throws StateError "another daemon is listening on <path>", "socket: ",
  // "bind <path>: ", "chmod <path>: ", "listen: " or "socket path too long: <path>".
  void start();
  // Ends the accept loop, cancels the connections (without waiting for them), closes the
  // socket and removes its file when it is still ours. Never fails.
  void stop();

  // Accepts that failed and were followed by a back-off pause.
  std::uint64_t acceptBackoffs() const { return acceptBackoffs_->load(); }

 private:
  void acceptLoop(const std::stop_token& stop);

  std::string socketPath_;
  std::shared_ptr<ControlHandler> handler_;
  ControlServerOptions options_;
  Descriptor listenFd_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  bool bound_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> acceptBackoffs_;
  // Shared with the connections, which may outlive the server when their threads are let go.
  std::shared_ptr<std::atomic<int>> openConnections_;
  int connectionCap_ = 0;
  bool capLogged_ = false;
  std::unique_ptr<TaskScope> connections_;
  // Made before the accept thread, so that a failure to make it fails start() instead of the
  // thread. It follows the accept thread's stop and cancels every connection too, so that
  // a connection costs one descriptor, not two.
  std::shared_ptr<CancelFd> acceptCancel_;
  std::jthread acceptThread_;
};

}  // namespace vostrelle::daemon
