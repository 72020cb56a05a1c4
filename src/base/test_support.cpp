#include "base/test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace vostrelle::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

}  // namespace vostrelle::test
