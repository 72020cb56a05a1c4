// The 32-byte context keys of a calendar by epoch: the newest seals, older ones open what was
// written before a rotation. Immutable; every key handed out is a fresh copy, and the stored
// keys are wiped when the set is destroyed.
//
// Serialised form, one 44-byte block per epoch in ascending order, no header or count:
//   frame(epoch as 4 bytes big-endian) || frame(key, 32 bytes)
// The reader accepts at most 440,000 bytes and 10,000 epochs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace vostrelle::kiv::envelope {

class EpochKeys {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kMaxSerialisedSize = 440'000;
  static constexpr std::size_t kMaxEpochs = 10'000;

  // ArgumentError for an empty map, a negative epoch or a key that is not 32 bytes.
  explicit EpochKeys(const std::map<std::int32_t, SecretBytes>& keys);

  std::int32_t currentEpoch() const { return currentEpoch_; }
  SecretBytes currentKey() const;
  std::optional<SecretBytes> get(std::int32_t epoch) const;
  std::vector<std::int32_t> epochs() const;

  SecretBytes serialise() const;
  // Nothing for any malformed input; the reason is not reported.
  static std::optional<EpochKeys> deserialise(ByteView bytes);

 private:
  std::map<std::int32_t, SecretBytes> keys_;
  std::int32_t currentEpoch_ = 0;
};

}  // namespace vostrelle::kiv::envelope
