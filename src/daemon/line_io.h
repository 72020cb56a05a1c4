// The framing of a control connection: requests and responses are lines ended by a line
// feed (0x0A). The reader holds at most maxBufferedBytes without a line feed and gives up on
// a peer silent for its timeout; the writer gives up on a peer that takes nothing for its
// timeout, so that a client that never reads its answers cannot hold its connection for
// ever. Both wait in poll beside an optional cancel descriptor (see CancelFd), whose
// readability ends the wait with a CancellationError.
//
// Thread-safety: a reader or writer belongs to the one thread that serves its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::daemon {

class LineReader {
 public:
  static constexpr std::size_t maxBufferedBytes = 65536;
  static constexpr std::size_t readSize = 4096;

  // cancelFd: a descriptor whose readability cancels the wait; -1 for none.
  LineReader(int fd, std::chrono::milliseconds timeout, int cancelFd = -1);

  // The next line without its line feed, malformed UTF-8 replaced by U+FFFD; nothing at the
  // end of the stream. Throws StateError "control line too long", "timed out reading the
  // control socket" or "read: " + the system error.
  std::optional<std::string> readLine();

 private:
  int fd_;
  int timeoutMillis_;
  int cancelFd_;
  std::string buffer_;
  std::size_t searched_ = 0;
};

class LineWriter {
 public:
  // cancelFd: a descriptor whose readability cancels the wait; -1 for none.
  LineWriter(int fd, std::chrono::milliseconds timeout, int cancelFd = -1);

  // Writes the line and a line feed. Throws as writeAll does.
  void writeLine(std::string_view line);

 private:
  int fd_;
  int timeoutMillis_;
  int cancelFd_;
};

// True when fd became readable (or hung up) within the timeout; false on a timeout or a
// failure of poll. Throws CancellationError when cancelFd became readable first.
bool waitReadable(int fd, int timeoutMillis, int cancelFd = -1);

// Writes everything with MSG_NOSIGNAL, retrying on EINTR. While the peer takes nothing it
// waits at most timeoutMillis (-1: without end) at a time. Throws StateError "write: " + the
// system error or "timed out writing the control socket", or CancellationError when
// cancelFd became readable while the peer is full.
void writeAll(int fd, std::string_view data, int cancelFd = -1, int timeoutMillis = -1);

}  // namespace vostrelle::daemon
