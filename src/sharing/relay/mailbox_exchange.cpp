// What a round tells the relay besides envelopes: this device's cursor, the partners'
// acknowledgements, the membership log, and the doorbell.
#include "logging/logger.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/mailbox_sync.h"

namespace vostrelle::sharing::relay {

using logger::Logger;
using logger::LogTags;

namespace {

// Copies every entry but the named lane's, so two cursors can be compared without it.
LaneSummaries withoutLane(const LaneSummaries& cursor, const std::string& lane) {
  LaneSummaries out;
  for (const auto& [name, summary] : cursor) {
    if (name != lane) out.put(name, summary);
  }
  return out;
}

}  // namespace

// A cursor is worth posting when none was posted yet, or when it differs from the last one posted
// in any lane but our own; a change only in our own lane's entry posts nothing.
bool MailboxSync::cursorWorthPosting(const LaneSummaries& cursor) const {
  if (!lastPostedCursor_) return true;
  const std::string own = engine_.lane();
  return !(withoutLane(cursor, own) == withoutLane(*lastPostedCursor_, own));
}

// Raises each lane's stored mark to the highest count any partner's cursor shows, and returns how
// far partners moved our own lane's mark.
std::int32_t MailboxSync::foldCursors(const RelayCursors& cursors) {
  const std::string& own = peerAckLedger_.lane();
  std::int32_t total = 0;
  // Read once, folded partner by partner, and stored once, only when a mark moved: a round's
  // cursors mostly tell what is already stored.
  const LaneMarks stored = peerAckLedger_.load();
  LaneMarks merged = stored;
  for (const auto& [device, cursor] : cursors) {
    // Our own device's cursor is skipped, so only partners move marks.
    if (device == device_) continue;
    const std::int32_t* found = merged.find(own);
    // before is read from the merged marks, already raised by earlier partners: stored 3, partner
    // A at 5, then B at 4, adds 2 for A and 0 for B, total 2.
    const std::int32_t before = found ? *found : 0;
    const LaneSummary* reported = cursor.find(own);
    // A report below the mark never lowers it, so newly is never negative.
    const std::int32_t after = reported ? std::max(before, reported->count) : before;
    const std::int32_t newly = after - before;
    for (const auto& [lane, summary] : cursor) {
      const std::int32_t* count = merged.find(lane);
      merged.put(lane, std::max(count ? *count : 0, summary.count));
    }
    total += newly;
  }
  if (merged != stored) peerAckLedger_.save(merged);
  if (total >= 1) {
    Logger::debug(LogTags::RELAY_MAILBOX,
                  "Mailbox: partner confirmed " + std::to_string(total) + " op(s) it now holds", "out");
  }
  return total;
}

// Reads the cursors the relay holds through the client and folds them as above.
std::int32_t MailboxSync::foldPartnerCursors() {
  return foldCursors(client_->cursors());
}

// Takes in the relay's membership log when it could be read, then publishes ours only when it
// differs from what was last published or found on the relay.
void MailboxSync::exchangeMembership() {
  std::optional<Bytes> relay;
  tolerated("could not read membership", [&] { relay = client_->membership(); });
  if (relay) hooks_.adoptMembershipLog(*relay);
  const std::optional<Bytes> ours = hooks_.localMembershipLog();
  if (!ours) return;
  // A relay already holding exactly ours counts as published, so no put follows.
  if (relay && *relay == *ours) lastPublishedMembership_ = ours;
  if (lastPublishedMembership_ == ours) return;
  // The mark is set only after the put in the same call, so a put that throws leaves it unset and
  // the next round tries again.
  tolerated("could not publish membership", [&] {
    client_->putMembership(*ours);
    lastPublishedMembership_ = ours;
  });
}

// The doorbell rings only after a round uploaded at least one op; a failing ping reaches the
// handler, which logs a warning.
void MailboxSync::ringIfPushed(std::int32_t count) {
  if (count <= 0) return;
  const std::string reason = "after uploading " + std::to_string(count) + " op(s)";
  DoorbellOutcome outcome;
  const bool rang = tolerated(
      "", [&] { outcome = client_->ping(device_); },
      [](const std::string& message) {
        logger::Logger::warning(logger::LogTags::RELAY_MAILBOX, "Mailbox: doorbell failed: " + message,
                                "out");
      });
  // On failure outcome was never filled, so it is not read.
  if (!rang) return;
  if (outcome.isUnconfigured()) {
    logger::Logger::warning(
        logger::LogTags::RELAY_MAILBOX,
        "Mailbox: the relay has no push credentials, so the partner was not woken; it collects on its next "
        "round",
        "out");
    return;
  }
  // The reach is added only when the relay gave both counts: delivered 2 of registered 3 adds ",
  // reaching 2 of 3 registered device(s)".
  const auto* rung = outcome.rungCounts();
  const std::string reach = rung->delivered && rung->registered
                                ? ", reaching " + std::to_string(*rung->delivered) + " of " +
                                      std::to_string(*rung->registered) + " registered device(s)"
                                : std::string();
  Logger::debug(LogTags::RELAY_MAILBOX, "Mailbox: rang the doorbell " + reason + reach, "out");
}

}  // namespace vostrelle::sharing::relay
