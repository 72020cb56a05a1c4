#include "base/test_support.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "base/descriptor.h"

namespace vostrelle::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool returnsWithoutWaitingOnPipe(const std::function<void()>& action, const std::string& fifo,
                                 std::chrono::milliseconds deadline) {
  auto done = std::async(std::launch::async, action);
  if (done.wait_for(deadline) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // Fails (ENXIO) while no reader waits; meets the waiting reader otherwise.
    const Descriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  done.get();
  return false;
}

ScratchDirectory::ScratchDirectory() {
  char templ[] = "/tmp/vde-XXXXXX";
  if (::mkdtemp(templ) == nullptr) throw StateError("mkdtemp failed: " + lastError());
  path_ = templ;
}

ScratchDirectory::~ScratchDirectory() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

bool giveToNobody(const std::string& path) {
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) return false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return true;
}

void becomeNobody() {
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
}

bool dropCapabilities(std::initializer_list<int> capabilities) {
  // The system calls themselves: they act on the calling thread only.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (const int capability : capabilities) {
    if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    const auto bit = ~(1u << (capability % 32));
    data[capability / 32].effective &= bit;
    data[capability / 32].permitted &= bit;
    data[capability / 32].inheritable &= bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace vostrelle::test
