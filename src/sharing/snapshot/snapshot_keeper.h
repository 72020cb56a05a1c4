// The co-device snapshot restored last, kept in the vault so that the next start can restore it
// without the relay:
//
//   "snapshot"             the snapshot plaintext, as received
//   "snapshot-generation"  its generation in decimal ("-3", "0", "17"; no padding or spaces)
//
// `keep` removes the generation first and writes it back last, so a crash between the writes
// leaves nothing kept (the relay still holds the snapshot) rather than one snapshot's text under
// another's generation. It refuses a generation that is not newer than the kept one, and throws
// when the vault does not take a write. No lock of its own; it runs within the sync job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "sharing/storage/sealed/sealed_store.h"

namespace vostrelle::sharing::snapshot {

struct KeptSnapshot {
  std::int32_t generation = 0;
  Bytes plaintext;  // the snapshot JSON

  friend bool operator==(const KeptSnapshot&, const KeptSnapshot&) = default;
};

class SnapshotKeeper {
 public:
  virtual ~SnapshotKeeper() = default;
  virtual void keep(const KeptSnapshot& snapshot) = 0;
  virtual std::optional<KeptSnapshot> kept() = 0;
};

class SealedSnapshotKeeper final : public SnapshotKeeper {
 public:
  static constexpr std::string_view kSnapshotRecord = "snapshot";
  static constexpr std::string_view kGenerationRecord = "snapshot-generation";

  explicit SealedSnapshotKeeper(std::shared_ptr<const storage::sealed::SealedStore> store)
      : store_(std::move(store)) {}

  // StateError "Snapshot: generation G is not newer than the kept K" for an old generation;
  // StateError from the vault when a write is lost (nothing is then kept, or the earlier pair).
  void keep(const KeptSnapshot& snapshot) override;
  // Nothing when either record is missing or unreadable, or the generation is not a base-10
  // 32-bit number.
  std::optional<KeptSnapshot> kept() override;

  // The generation text's value: an optional sign and decimal digits, within 32 bits.
  static std::optional<std::int32_t> parseGeneration(std::string_view text);

 private:
  std::shared_ptr<const storage::sealed::SealedStore> store_;
};

}  // namespace vostrelle::sharing::snapshot
