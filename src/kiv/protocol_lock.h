// The re-entrant lock under which the freshness store checks and delivers incoming envelopes.
// Copies share one lock; the thread that holds it may take it again.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vostrelle::kiv {

class ProtocolLock {
 public:
  ProtocolLock() : mutex_(std::make_shared<std::recursive_mutex>()) {}
  explicit ProtocolLock(std::shared_ptr<std::recursive_mutex> mutex) : mutex_(std::move(mutex)) {}

  // Runs `block` while holding the lock; releases it on every way out.
  template <typename Block>
  decltype(auto) withLock(Block&& block) const {
    std::lock_guard<std::recursive_mutex> guard(*mutex_);
    return std::forward<Block>(block)();
  }

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
};

}  // namespace vostrelle::kiv
