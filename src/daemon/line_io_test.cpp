/*
 * Exercises LineReader and LineWriter over a connected Unix socket pair: one end goes to the
 * reader or writer, and the test plays the peer on the other. The tests pin down how lines split,
 * the 65536-byte limit, timeouts, cancellation through a readable descriptor, and the replacement
 * of malformed UTF-8.
 */
#include "daemon/line_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/test_support.h"
#include "daemon/cancel_fd.h"
#include "daemon/task_scope.h"

namespace vostrelle::daemon {
namespace {

using namespace std::chrono_literals;

// Owns both ends of the pair; hangUp closes the peer's end, so a read on ours then meets end of
// file.
struct SocketPair {
  Descriptor ours;
  Descriptor theirs;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
  }
  void send(const std::string& bytes) { writeAll(theirs.get(), bytes); }
  void hangUp() { theirs.reset(); }
};

TEST(LineReaderTest, SplitsLinesAndKeepsCarriageReturns) {
  SocketPair pair;
  LineReader reader(pair.ours.get(), 30s);
  pair.send("{\"op\":\"status\"}\r\nsecond\n\nthird");
  // Only the line feed is stripped: the carriage return stays, and an empty line reads as an empty
  // string.
  EXPECT_EQ(reader.readLine(), "{\"op\":\"status\"}\r");
  EXPECT_EQ(reader.readLine(), "second");
  EXPECT_EQ(reader.readLine(), "");
  pair.hangUp();
  EXPECT_EQ(reader.readLine(), std::nullopt);  // the half line "third" is dropped
}

TEST(LineReaderTest, LimitOf65536BytesWithoutALineFeed) {
  SocketPair pair;
  LineReader reader(pair.ours.get(), 30s);
  const std::string longest(65536, 'x');
  // Sent from its own thread because about 128 KiB may not fit the socket buffer, and the send
  // would block before readLine starts draining it.
  std::thread writer([&] { pair.send(longest + "\n" + std::string(65537, 'y')); });
  EXPECT_EQ(reader.readLine(), longest);
  // 65537 bytes with no line feed pass the limit that the 65536-byte line just met.
  EXPECT_EQ(test::errorMessageOf<StateError>([&] { reader.readLine(); }), "control line too long");
  writer.join();
}

TEST(LineReaderTest, TimeoutReadErrorAndCancellation) {
  {
    SocketPair pair;
    LineReader reader(pair.ours.get(), 20ms);
    // Nothing is sent, so the 20ms timeout runs out.
    EXPECT_EQ(test::errorMessageOf<StateError>([&] { reader.readLine(); }),
              "timed out reading the control socket");
  }
  {
    SocketPair pair;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Descriptor cancel(ends[0]), signal(ends[1]);
    LineReader reader(pair.ours.get(), 30s, cancel.get());
    // One byte makes the pipe's read end readable, which the reader takes as cancellation instead
    // of waiting out its 30s timeout.
    ASSERT_EQ(::write(signal.get(), "x", 1), 1);
    EXPECT_THROW(reader.readLine(), CancellationError);
  }
}

TEST(LineReaderTest, MalformedUtf8BecomesReplacementCharacters) {
  SocketPair pair;
  LineReader reader(pair.ours.get(), 30s);
  pair.send("a\xFF\xE2\x82!\n");
  EXPECT_EQ(reader.readLine(), "a\xEF\xBF\xBD\xEF\xBF\xBD!");
}

TEST(LineWriterTest, APeerThatTakesNothingTimesOutAndAStopCancels) {
  // More than any socket buffer holds, so that the write must wait for the peer.
  const std::string line(8 << 20, 'x');
  {
    SocketPair pair;
    LineWriter writer(pair.ours.get(), 20ms);
    EXPECT_EQ(test::errorMessageOf<StateError>([&] { writer.writeLine(line); }),
              "timed out writing the control socket");
  }
  {
    SocketPair pair;
    std::stop_source stop;
    CancelFd cancel(stop.get_token());
    LineWriter writer(pair.ours.get(), 30s, cancel.fd());
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_THROW(writer.writeLine(line), CancellationError);
    stopper.join();
  }
  {
    // A peer that keeps reading is not cut off, however long the whole line takes.
    SocketPair pair;
    LineWriter writer(pair.ours.get(), 200ms);
    std::thread reader([&] {
      std::size_t received = 0;
      char chunk[4096];
      // Stops once more than line.size() bytes have arrived, that is after the line feed the
      // writer appends, or at end of file.
      for (ssize_t n; received <= line.size() && (n = ::read(pair.theirs.get(), chunk, sizeof chunk)) > 0;)
        received += static_cast<std::size_t>(n);
      EXPECT_EQ(received, line.size() + 1);
    });
    writer.writeLine(line);
    reader.join();
  }
}

}  // namespace
}  // namespace vostrelle::daemon
