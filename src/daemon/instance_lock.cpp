#include "daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errors.h"

namespace vostrelle::daemon {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const std::string& stateDirectory) {
  const std::string lockPath = stateDirectory + "/daemon.lock";
  // A link or a special file at the lock's path is refused rather than locked and
  // overwritten: whoever placed it could aim the process id at any file of this user.
  Descriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw StateError("cannot open " + lockPath + ": " + lastError());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
    throw StateError("cannot open " + lockPath + ": not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return nullptr;
    throw StateError("cannot lock " + lockPath + ": " + errnoText(error));
  }
  // Failures here are harmless to the lock itself, so the start goes on.
  const std::string pid = std::to_string(::getpid()) + "\n";
  [[maybe_unused]] int truncated = ::ftruncate(fd.get(), 0);
  [[maybe_unused]] ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(std::move(fd)));
}

void SingleInstanceLock::release() noexcept {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

}  // namespace vostrelle::daemon
