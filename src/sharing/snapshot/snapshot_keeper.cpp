/*
 * Keeps one co-device snapshot in the vault as two records, its plaintext and its generation in
 * decimal, and reads them back; kept gives a snapshot only when both records exist and the
 * generation parses.
 */
#include "sharing/snapshot/snapshot_keeper.h"

#include <charconv>
#include <string>

#include "base/errors.h"

namespace vostrelle::sharing::snapshot {

std::optional<std::int32_t> SealedSnapshotKeeper::parseGeneration(std::string_view text) {
  // std::from_chars takes no '+', so one is stripped here; "+5" reads as 5, while "+-5" and a bare
  // "+" are refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  // Base 10 takes a leading '-' and leading zeros ("007" is 7) but no spaces, and a value past 32
  // bits is an error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Requiring the whole text rejects a tail such as "5x", "5.0" or the "x5" left by "0x5".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void SealedSnapshotKeeper::keep(const KeptSnapshot& snapshot) {
  // An equal generation is refused as well as an older one.
  if (const auto current = kept(); current && snapshot.generation <= current->generation) {
    throw StateError("Snapshot: generation " + std::to_string(snapshot.generation) +
                     " is not newer than the kept " + std::to_string(current->generation));
  }
  const std::string generation(kGenerationRecord);
  if (!store_->remove(generation)) throw StateError("could not remove the record " + generation);
  store_->putChecked(std::string(kSnapshotRecord), snapshot.plaintext);
  store_->putChecked(generation, asBytes(std::to_string(snapshot.generation)));
}

std::optional<KeptSnapshot> SealedSnapshotKeeper::kept() {
  const auto generationText = store_->get(std::string(kGenerationRecord));
  if (!generationText) return std::nullopt;
  const auto generation = parseGeneration(asText(*generationText));
  if (!generation) return std::nullopt;
  auto plaintext = store_->get(std::string(kSnapshotRecord));
  if (!plaintext) return std::nullopt;
  return KeptSnapshot{*generation, exposeSecret(*plaintext)};
}

}  // namespace vostrelle::sharing::snapshot
