// The single-instance lock: an exclusive advisory lock on "daemon.lock" in the state
// directory, held from start-up to shutdown. While it is held the file holds the running
// daemon's process id and a line feed; the file stays in place after a stop.
//
// Thread-safety: acquire and release run on the host's thread.
#pragma once

#include <memory>
#include <string>

#include "base/descriptor.h"

namespace vostrelle::daemon {

class SingleInstanceLock {
 public:
  // Opens (creating with mode 0600) and locks "daemon.lock" in the state directory without
  // waiting, then replaces its content with the process id. Nothing when another instance
  // holds the lock; its file is then left untouched. A symbolic link or anything but a
  // regular file at the path is refused. Throws StateError "cannot open <path>: ..." or
  // "cannot lock <path>: ...".
  static std::unique_ptr<SingleInstanceLock> acquire(const std::string& stateDirectory);

  ~SingleInstanceLock() { release(); }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Unlocks and closes the file; never fails.
  void release() noexcept;
  int fd() const { return fd_.get(); }

 private:
  explicit SingleInstanceLock(Descriptor fd) : fd_(std::move(fd)) {}
  Descriptor fd_;
};

}  // namespace vostrelle::daemon
