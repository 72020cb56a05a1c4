// Helpers that the tests of every layer share: asserting an expected error and its message,
// waiting for a condition that another thread or process makes true, acting as another user,
// and a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/errors.h"

namespace vostrelle::test {

// What errorMessageOf answers when the action raised nothing.
inline constexpr char kNoError[] = "<no error>";

// The message of the E that `action` raises, or kNoError. Any other exception escapes, so a
// wrong error kind fails the test with its own message.
template <class E = ArgumentError, class Action>
std::string errorMessageOf(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const E& e) {
    return e.what();
  }
  return kNoError;
}

// Polls `condition` until it holds (true) or the deadline passes (false). The deadline is
// generous because sanitizer builds on a shared machine are slow; a passing test never waits it out.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Runs `action` on a thread of its own and answers whether it returned within the deadline.
// Past it, `action` is taken to wait in opening the named pipe at `fifo` (a reader waits for a
// writer): writers are opened on the pipe until it returns, so that a test fails rather than
// hangs.
bool returnsWithoutWaitingOnPipe(const std::function<void()>& action, const std::string& fifo,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The user "nobody": a test that runs as root acts as it to meet what root's reach would hide.
inline constexpr uid_t kNobody = 65534;
// Gives `path` and everything below it (links themselves, not what they lead to) to kNobody;
// false when any of it could not be given.
bool giveToNobody(const std::string& path);
// In a child process: goes on as kNobody, or exits with status 126.
void becomeNobody();
// Takes the capabilities (CAP_CHOWN, CAP_LEASE, ...) from the calling thread alone, so that root
// meets what an ordinary user would, and from its bounding set, so that a program it starts
// does not get them back; false when that could not be done.
bool dropCapabilities(std::initializer_list<int> capabilities);

// A fresh directory below /tmp (short, so that socket paths inside it stay short), removed
// with everything in it at the end, even where a test took away its permissions.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vostrelle::test
