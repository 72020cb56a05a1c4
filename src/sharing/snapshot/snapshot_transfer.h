// `SnapshotTransfer`: fetches the sealed co-device snapshot that the relay holds for the slot and
// opens it, for one fetch. The snapshot is a lane envelope on the lane "co-device-snapshot" whose
// seq is the snapshot's generation; it is accepted only when it is of this calendar, carries the
// requested generation, and that generation is newer than the one kept in the vault (so that an
// old snapshot cannot be played back), and it opens under the calendar's epoch keys. No
// freshness check is made, so the same snapshot opens any number of times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/epoch_keys.h"
#include "sharing/relay/relay_client.h"

namespace vostrelle::sharing::snapshot {

class SnapshotTransfer {
 public:
  static constexpr std::string_view kLane = "co-device-snapshot";

  // `keptGeneration`: the generation kept in the vault, when there is one.
  SnapshotTransfer(relay::RelayClient& client, const kiv::CryptoProvider& crypto,
                   kiv::envelope::EpochKeys keys, std::string calendarId,
                   std::optional<std::int32_t> keptGeneration = std::nullopt);

  // The plaintext of the relay's snapshot of `generation`, or nothing: when the relay holds none
  // (silently), or when it is refused (with a WARNING "Snapshot: ..." line, sub-tag "in"). A failed
  // relay request throws what the client throws.
  std::optional<Bytes> open(std::int32_t generation);

 private:
  relay::RelayClient& client_;
  const kiv::CryptoProvider& crypto_;
  kiv::envelope::EpochKeys keys_;
  std::string calendarId_;
  std::optional<std::int32_t> keptGeneration_;
};

}  // namespace vostrelle::sharing::snapshot
