// The process-wide cache of verified membership-log prefixes: at most 64 walk states, newest
// first, each with the namespace and resolver object of its walk. A state stands for exactly
// the log prefixes whose prefix key it carries; the key commits to every byte of the prefix,
// the presence flags of the payloads included, so the cache only ever spares work and never
// changes a verdict.
//
// Thread-safety: the list is immutable and replaced whole through one atomic reference; two
// walks that finish together may overwrite each other's addition, which only costs a later
// re-verification.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "kiv/membership/membership_verification.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::membership {

class VerifiedPrefixes {
 public:
  static constexpr std::size_t kCapacity = 64;

  struct Remembered {
    std::shared_ptr<const WalkState> state;
    Bytes prefixKey;
    ProtocolNamespace ns;
    const suite::SuiteResolver* resolver;
  };
  using List = std::vector<Remembered>;

  static VerifiedPrefixes& instance();

  std::shared_ptr<const List> remembered() const { return remembered_.load(); }
  // Puts the state in front, drops any other state for the same prefix, keeps the first 64.
  void remember(Remembered entry);
  void clear() { remembered_.store(std::make_shared<const List>()); }

 private:
  VerifiedPrefixes() : remembered_(std::make_shared<const List>()) {}
  std::atomic<std::shared_ptr<const List>> remembered_;
};

}  // namespace vostrelle::kiv::membership
