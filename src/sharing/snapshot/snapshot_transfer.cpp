/*
 * Fetches the relay's snapshot envelope for a stated generation and opens it with the epoch keys.
 * It gives the plaintext only when the generation is newer than the kept one and the envelope
 * names this calendar, the snapshot lane and that generation; each refusal logs a warning and
 * gives nothing.
 */
#include "sharing/snapshot/snapshot_transfer.h"

#include <exception>

#include "logging/logger.h"

namespace vostrelle::sharing::snapshot {

SnapshotTransfer::SnapshotTransfer(relay::RelayClient& client, const kiv::CryptoProvider& crypto,
                                   kiv::envelope::EpochKeys keys, std::string calendarId,
                                   std::optional<std::int32_t> keptGeneration)
    : client_(client),
      crypto_(crypto),
      keys_(std::move(keys)),
      calendarId_(std::move(calendarId)),
      keptGeneration_(keptGeneration) {}

std::optional<Bytes> SnapshotTransfer::open(std::int32_t generation) {
  const std::string named = "Snapshot: generation " + std::to_string(generation);
  // The check comes before the fetch, so an old generation costs no request.
  if (keptGeneration_ && generation <= *keptGeneration_) {
    logger::Logger::warning(
        logger::LogTags::CALENDAR_SHARING,
        named + " is not newer than the kept " + std::to_string(*keptGeneration_) + "; ignored", "in");
    return std::nullopt;
  }
  const std::optional<Bytes> body = client_.snapshot();
  // When the relay gives no body, the result is nothing and no warning is logged.
  if (!body) return std::nullopt;
  try {
    const auto envelope = kiv::envelope::LaneEnvelope::deserialise(*body);
    // The envelope's sequence number carries the snapshot generation.
    if (envelope.calendarId() == calendarId_ && envelope.lane() == kLane && envelope.seq() == generation) {
      return envelope.openWithoutReplayProtection(crypto_, keys_);
    }
  } catch (const std::exception&) {
    // Refused below, like an envelope of another place.
  }
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                          named + " did not open as this calendar's; ignored", "in");
  return std::nullopt;
}

}  // namespace vostrelle::sharing::snapshot
