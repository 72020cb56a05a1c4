#include "daemon/control_server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "base/errors.h"
#include "daemon/cancel_fd.h"
#include "daemon/daemon_tags.h"
#include "daemon/line_io.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/error_text.h"

namespace vostrelle::daemon {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

namespace {

void debugEvent(const std::string& message) {
  if (Diagnostics::isEnabled(LogLevel::DEBUG))
    Diagnostics::emit(LogLevel::DEBUG, DaemonTags::Daemon, message);
}

bool peerIsOwnUser(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::getuid();
}

// Serves the connection until it ends, and closes it.
void serve(Descriptor connection, ControlHandler& handler, std::chrono::milliseconds idleTimeout,
           int cancelFd) {
  const int fd = connection.get();
  try {
    if (!peerIsOwnUser(fd)) {
      if (Diagnostics::isEnabled(LogLevel::WARNING))
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "refused a control connection from another user");
      return;
    }
    LineReader reader(fd, idleTimeout, cancelFd);
    LineWriter writer(fd, idleTimeout, cancelFd);
    while (auto line = reader.readLine()) writer.writeLine(handler.handleLine(*line));
  } catch (const StateError&) {
    debugEvent("control connection ended: " + diagnostics::errorMessageOrNull(std::current_exception()));
  } catch (const CancellationError&) {
    debugEvent("control connection ended: " + diagnostics::errorMessageOrNull(std::current_exception()));
  }
}

// Counts a connection as open until its descriptor is closed, however serve ends.
class OpenConnection {
 public:
  explicit OpenConnection(std::shared_ptr<std::atomic<int>> open) : open_(std::move(open)) {}
  ~OpenConnection() { open_->fetch_sub(1); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> open_;
};

bool isSocket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

enum class Listener { None, Answers, Unknown };

// Whether something listens on the socket at the address. The connection is not kept: a
// daemon there sees it end at once.
Listener probeListener(const struct sockaddr_un& address) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Listener::Unknown;
  const int result = ::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
  const int error = errno;
  fd.reset();
  // A listener whose backlog is full refuses to wait (EAGAIN) but is there all the same.
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return Listener::Answers;
  return error == ECONNREFUSED ? Listener::None : Listener::Unknown;
}

}  // namespace

ControlServer::ControlServer(std::string socketPath, std::shared_ptr<ControlHandler> handler,
                             ControlServerOptions options)
    : socketPath_(std::move(socketPath)),
      handler_(std::move(handler)),
      options_(options),
      acceptBackoffs_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      openConnections_(std::make_shared<std::atomic<int>>(0)),
      connections_(std::make_unique<TaskScope>()) {}

int ControlServer::connectionCapFor(std::uint64_t descriptorLimit) {
  const std::uint64_t headroom = std::max<std::uint64_t>(32, descriptorLimit / 4);
  if (descriptorLimit <= headroom) return 1;
  return static_cast<int>(
      std::min<std::uint64_t>(descriptorLimit - headroom, std::numeric_limits<int>::max()));
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::start() {
  struct sockaddr_un address {};
  const bool fits = socketPath_.size() < sizeof address.sun_path && socketPath_.size() <= 103;
  if (fits) {
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  }
  // Only a stale socket is cleared, one that nothing answers on: the lock guards the state
  // directory, and a daemon of another state directory may use the same socket path. Any
  // other file, and a socket that cannot be told, is left for bind to refuse.
  if (fits && isSocket(socketPath_)) {
    switch (probeListener(address)) {
      case Listener::Answers:
        throw StateError("another daemon is listening on " + socketPath_);
      case Listener::None:
        ::unlink(socketPath_.c_str());
        break;
      case Listener::Unknown:
        break;
    }
  }
  listenFd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_) throw StateError("socket: " + lastError());
  const int fd = listenFd_.get();
  if (!fits) throw StateError("socket path too long: " + socketPath_);
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
    throw StateError("bind " + socketPath_ + ": " + lastError());
  bound_ = true;
  struct stat info {};
  if (::stat(socketPath_.c_str(), &info) == 0) {
    socketDevice_ = info.st_dev;
    socketInode_ = info.st_ino;
  }
  if (::chmod(socketPath_.c_str(), 0600) != 0) throw StateError("chmod " + socketPath_ + ": " + lastError());
  if (::listen(fd, backlog) != 0) throw StateError("listen: " + lastError());
  struct rlimit limit {};
  const bool limited = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  connectionCap_ = connectionCapFor(limited ? limit.rlim_cur : std::numeric_limits<std::uint64_t>::max());
  acceptCancel_ = std::make_shared<CancelFd>();
  acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  acceptCancel_->follow(acceptThread_.get_stop_token());
}

void ControlServer::acceptLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    try {
      // No timeout: a stop arrives on the cancel descriptor, so an idle daemon never wakes here.
      if (!waitReadable(listenFd_.get(), -1, acceptCancel_->fd())) continue;
    } catch (const CancellationError&) {
      return;
    }
    Descriptor accepted(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays queued and poll keeps reporting it: pause instead of spinning.
        acceptBackoffs_->fetch_add(1);
        sleepFor(options_.acceptBackoff, stop);
      }
      continue;
    }
    if (openConnections_->load() >= connectionCap_) {
      // Past the cap the peer sees the end at once, instead of waiting in the backlog while
      // the daemon runs out of descriptors for its own work.
      accepted.reset();
      if (!capLogged_ && Diagnostics::isEnabled(LogLevel::WARNING))
        Diagnostics::emit(LogLevel::WARNING, DaemonTags::Daemon,
                          "control connections capped at " + std::to_string(connectionCap_) +
                              "; new ones are closed until one ends");
      capLogged_ = true;
      continue;
    }
    openConnections_->fetch_add(1);
    // Shared with the connection's task, which takes it over and closes it when served.
    std::shared_ptr<Descriptor> connection;
    try {
      connection = std::make_shared<Descriptor>(std::move(accepted));
      connections_->launch([connection, handler = handler_, timeout = options_.idleTimeout,
                            cancel = acceptCancel_, open = openConnections_](std::stop_token) {
        const OpenConnection counted(open);
        serve(std::move(*connection), *handler, timeout, cancel->fd());
      });
    } catch (...) {
      openConnections_->fetch_sub(1);
      // No thread for it: the peer sees the end at once (one that has it keeps it).
      accepted.reset();
      connection.reset();
      acceptBackoffs_->fetch_add(1);
      sleepFor(options_.acceptBackoff, stop);
    }
  }
}

void ControlServer::stop() {
  if (acceptThread_.joinable()) {
    acceptThread_.request_stop();
    // The loop wakes on its cancel descriptor at once; joining keeps the listening
    // descriptor from being closed under its poll.
    acceptThread_.join();
  }
  connections_->cancel();
  listenFd_.reset();
  if (bound_) {
    struct stat info {};
    if (::lstat(socketPath_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == socketDevice_ &&
        info.st_ino == socketInode_)
      ::unlink(socketPath_.c_str());
    bound_ = false;
  }
}

}  // namespace vostrelle::daemon
