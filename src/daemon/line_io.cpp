#include "daemon/line_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"
#include "base/utf8.h"
#include "daemon/task_scope.h"

namespace vostrelle::daemon {

bool waitReadable(int fd, int timeoutMillis, int cancelFd) {
  while (true) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (cancelFd >= 0 && fds[1].revents) throw CancellationError();
    return true;
  }
}

void writeAll(int fd, std::string_view data, int cancelFd, int timeoutMillis) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t n = ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw StateError("write: " + lastError());
    // The peer is not reading: wait until it does, for as long as a silent reader is given.
    struct pollfd fds[2] = {{fd, POLLOUT, 0}, {cancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw StateError("timed out writing the control socket");
    if (cancelFd >= 0 && fds[1].revents) throw CancellationError();
  }
}

LineWriter::LineWriter(int fd, std::chrono::milliseconds timeout, int cancelFd)
    : fd_(fd), timeoutMillis_(static_cast<int>(timeout.count())), cancelFd_(cancelFd) {}

void LineWriter::writeLine(std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  writeAll(fd_, bytes, cancelFd_, timeoutMillis_);
}

LineReader::LineReader(int fd, std::chrono::milliseconds timeout, int cancelFd)
    : fd_(fd), timeoutMillis_(static_cast<int>(timeout.count())), cancelFd_(cancelFd) {}

std::optional<std::string> LineReader::readLine() {
  while (true) {
    const auto end = buffer_.find('\n', searched_);
    if (end != std::string::npos) {
      std::string line = decodeUtf8Lossy(std::string_view(buffer_).substr(0, end));
      buffer_.erase(0, end + 1);
      searched_ = 0;
      return line;
    }
    searched_ = buffer_.size();
    if (buffer_.size() > maxBufferedBytes) throw StateError("control line too long");
    if (!waitReadable(fd_, timeoutMillis_, cancelFd_))
      throw StateError("timed out reading the control socket");
    char scratch[readSize];
    const ssize_t n = ::read(fd_, scratch, sizeof scratch);
    if (n > 0) {
      buffer_.append(scratch, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::nullopt;  // a half line at the end is dropped
    } else if (errno != EINTR) {
      throw StateError("read: " + lastError());
    }
  }
}

}  // namespace vostrelle::daemon
