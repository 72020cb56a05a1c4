/*
 * Provides the single process-wide cache and replaces its list with a new one that puts the newest
 * state first.
 */
#include "kiv/membership/verified_prefixes.h"

namespace vostrelle::kiv::membership {

VerifiedPrefixes& VerifiedPrefixes::instance() {
  static VerifiedPrefixes cache;
  return cache;
}

void VerifiedPrefixes::remember(Remembered entry) {
  const auto current = remembered_.load();
  auto next = std::make_shared<List>();
  next->reserve(kCapacity);
  // The key is copied before entry is moved, because the loop compares against it afterwards.
  const Bytes key = entry.prefixKey;
  next->push_back(std::move(entry));
  for (const auto& old : *current) {
    if (next->size() >= kCapacity) break;
    if (old.prefixKey == key) continue;
    next->push_back(old);
  }
  remembered_.store(std::shared_ptr<const List>(std::move(next)));
}

}  // namespace vostrelle::kiv::membership
