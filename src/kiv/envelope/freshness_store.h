// Replay protection: per stream (a pair of texts) the highest delivered (epoch, sequence)
// position, and delivery only of what lies beyond it. Check and delivery run under one
// ProtocolLock, so each position is handed on at most once even across threads; the lock is
// re-entrant, so a delivery may reach the store again from the same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "kiv/protocol_lock.h"

namespace vostrelle::kiv::envelope {

class FreshnessStore {
 public:
  virtual ~FreshnessStore() = default;
  // True when it delivered and advanced the watermark.
  virtual bool deliverIfFresh(const std::string& firstKey, const std::string& secondKey, std::int32_t seq,
                              std::int32_t epoch, const std::function<void()>& deliver) = 0;
  virtual bool wouldAccept(const std::string& firstKey, const std::string& secondKey, std::int32_t seq,
                           std::int32_t epoch) = 0;
};

class InMemoryFreshnessStore final : public FreshnessStore {
 public:
  explicit InMemoryFreshnessStore(ProtocolLock lock) : lock_(std::move(lock)) {}

  bool deliverIfFresh(const std::string& firstKey, const std::string& secondKey, std::int32_t seq,
                      std::int32_t epoch, const std::function<void()>& deliver) override;
  bool wouldAccept(const std::string& firstKey, const std::string& secondKey, std::int32_t seq,
                   std::int32_t epoch) override;

 private:
  struct Watermark {
    std::int32_t seq;
    std::int32_t epoch;
  };
  using StreamKey = std::pair<std::string, std::string>;

  bool admissible(const StreamKey& key, std::int32_t seq, std::int32_t epoch) const;

  ProtocolLock lock_;
  std::map<StreamKey, Watermark> watermarks_;  // guarded by lock_
};

}  // namespace vostrelle::kiv::envelope
