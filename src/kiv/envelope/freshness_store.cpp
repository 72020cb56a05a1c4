#include "kiv/envelope/freshness_store.h"

#include "base/errors.h"

namespace vostrelle::kiv::envelope {

bool InMemoryFreshnessStore::admissible(const StreamKey& key, std::int32_t seq, std::int32_t epoch) const {
  if (seq < 0) throw ArgumentError("Sequence numbers count up from zero, was " + std::to_string(seq));
  if (epoch < 0) throw ArgumentError("Epochs count up from zero, was " + std::to_string(epoch));
  auto it = watermarks_.find(key);
  if (it == watermarks_.end()) return true;
  if (it->second.epoch < epoch) return true;
  return it->second.epoch == epoch && it->second.seq < seq;
}

bool InMemoryFreshnessStore::wouldAccept(const std::string& firstKey, const std::string& secondKey,
                                         std::int32_t seq, std::int32_t epoch) {
  return lock_.withLock([&] { return admissible({firstKey, secondKey}, seq, epoch); });
}

bool InMemoryFreshnessStore::deliverIfFresh(const std::string& firstKey, const std::string& secondKey,
                                            std::int32_t seq, std::int32_t epoch,
                                            const std::function<void()>& deliver) {
  return lock_.withLock([&] {
    StreamKey key{firstKey, secondKey};
    if (!admissible(key, seq, epoch)) return false;
    deliver();
    // The delivery may have moved this stream on from the same thread.
    if (!admissible(key, seq, epoch)) return false;
    watermarks_[key] = Watermark{seq, epoch};
    return true;
  });
}

}  // namespace vostrelle::kiv::envelope
