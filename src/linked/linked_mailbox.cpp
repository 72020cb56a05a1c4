/*
 * Runs one sync round of an engine against the shared calendar's relay mailbox and supplies that
 * round's membership exchange. `round` reads the relay base URL and calendar keys from the store,
 * hands the keys to the engine under its lock, and derives the slot id from the current key. It
 * then reuses or builds that slot's client and `MailboxSync` through `relayFor`. A newer snapshot
 * may be collected before the round, and after it as well, in which case a catch-up round follows.
 * The whole-upload hooks are bound only when a slot's relay is built, so `keepRecordsWith` must
 * come before the first round to reach that slot.
 */
#include "linked/linked_mailbox.h"

#include <exception>

#include "kiv/membership/membership_log.h"
#include "logging/logger.h"
#include "sharing/relay/relay_records.h"
#include "sharing/sync/peer_ack_ledger.h"

namespace vostrelle::linked {

using logger::Logger;
using logger::LogTags;
using sharing::relay::MailboxSync;
using sharing::sync::SyncEngine;

LinkedMailbox::LinkedMailbox(sharing::storage::SharedCalendarStore& store, const kiv::CryptoProvider& crypto,
                             std::shared_ptr<sharing::relay::HttpClient> httpClient,
                             std::shared_ptr<sharing::snapshot::SnapshotKeeper> keeper, Restore restore,
                             std::string label, RelayFactory relayFactory)
    : store_(store),
      crypto_(crypto),
      httpClient_(std::move(httpClient)),
      keeper_(std::move(keeper)),
      restore_(std::move(restore)),
      label_(std::move(label)),
      relayFactory_(std::move(relayFactory)) {}

// Both functions are copied into the hooks when a slot's relay is built; a relay already built
// keeps the hooks it had.
void LinkedMailbox::keepRecordsWith(LoadRecord load, KeepRecord keep) {
  loadRecord_ = std::move(load);
  keepRecord_ = std::move(keep);
}

LinkedMailbox::Relay& LinkedMailbox::relayFor(const std::string& slotId, const std::string& baseUrl,
                                              SyncEngine& engine) {
  // The same slot keeps the same client and `MailboxSync`, so their state carries across rounds; a
  // new slot id builds both afresh.
  if (relay_ && relay_->mailboxId == slotId) return *relay_;
  auto client = relayFactory_(slotId, baseUrl);
  auto ledger = store_.peerAckLedger(engine.lane());
  MailboxSync::Hooks hooks;
  hooks.localMembershipLog = [this] { return membershipProvider(); };
  hooks.adoptMembershipLog = [this](ByteView bytes) { adoptPeerMembershipLog(bytes); };
  // A partner restored from a backup behind where the relay drained our lane can fetch the rest
  // from nobody but us: the members the verified log names are the partners whose cursors count.
  hooks.partnerDevices = [this] { return store_.memberDeviceIds(); };
  // Only with both functions set do the whole-upload hooks exist, each calendar under its own
  // record name, e.g. "lane-whole-uploads/cal-1".
  if (loadRecord_ && keepRecord_) {
    const std::string whole = std::string(kWholeUploadsRecord) + "/" + engine.calendarId();
    hooks.loadWholeUploads = [load = loadRecord_, whole] { return load(whole); };
    hooks.keepWholeUploads = [keep = keepRecord_, whole](const std::string& text) {
      return keep(whole, text);
    };
  }
  auto sync =
      std::make_unique<MailboxSync>(engine, client, std::move(ledger), engine.device(), std::move(hooks));
  relay_.reset();  // the old slot's round goes before the new one is kept
  relay_ = Relay{slotId, std::move(client), std::move(sync)};
  return *relay_;
}

std::optional<sharing::relay::MailboxRound> LinkedMailbox::round(SyncEngine& engine) {
  const auto baseUrl = store_.preferences().relayBaseUrl();
  if (!baseUrl) return std::nullopt;
  if (const auto keys = store_.calendarKeys()) {
    // The keys are adopted under the engine's lock, since the engine's reads and edits take that
    // lock.
    engine.lock().withLock([&] { engine.adoptKeys(*keys); });
  }
  const auto keys = store_.calendarKeys();
  if (!keys) return std::nullopt;
  const std::string slotId = sharing::relay::RelaySlot::slotId(crypto_, keys->currentKey());

  if (mailboxId_ && *mailboxId_ != slotId) {
    Logger::debug(LogTags::CALENDAR_SHARING,
                  label_ + ": the calendar moved to a new mailbox after a device was unlinked");
    // The new slot's generations start again, so the restored one is reset to 0; the relay's state
    // is then asked for again and its snapshot can be restored.
    restoredGeneration_ = 0;
  }
  mailboxId_ = slotId;
  Relay& relay = relayFor(slotId, *baseUrl, engine);

  std::optional<sharing::relay::RelayState> state;
  // Once a snapshot is restored, `state` stays empty and `runOnce` gets nothing; a newer snapshot
  // is then found only through the round's `snapshotGeneration`.
  if (restoredGeneration_ == 0) {
    // A closed client means the daemon is dropping this vault, and stops here; after any other
    // failure the round asks again and reports what it finds.
    sharing::relay::toleratingFailure([&] { state = relay.client->state(); }, [](const std::exception&) {});
  }

  if (state) {
    std::optional<std::int32_t> generation;
    if (state->snapshot) generation = state->snapshot->generation;
    (void)collectNewerSnapshot(*relay.client, engine, generation);
  }

  const auto round = relay.sync->runOnce(state);
  Logger::debug(LogTags::CALENDAR_SHARING, label_ + ": pulled " + std::to_string(round.pulled) +
                                               ", uploaded " + std::to_string(round.pushed) + ", confirmed " +
                                               std::to_string(round.confirmed));

  // True only when a generation above `restoredGeneration_` was opened and restored, so the
  // catch-up pulls what follows it.
  if (collectNewerSnapshot(*relay.client, engine, round.snapshotGeneration)) {
    const auto catchUp = relay.sync->runOnce(std::nullopt);
    Logger::debug(LogTags::CALENDAR_SHARING,
                  label_ + ": after the snapshot, pulled " + std::to_string(catchUp.pulled) + " more");
  }
  return round;
}

std::optional<Bytes> LinkedMailbox::membershipProvider() {
  const auto log = store_.membershipLog();
  if (!log) return std::nullopt;
  return log->serialise();
}

void LinkedMailbox::adoptPeerMembershipLog(ByteView bytes) {
  // Empty bytes mean the relay had no log to offer, and the stored membership is left as it is.
  if (bytes.empty()) return;
  std::optional<kiv::membership::MembershipLog> peer;
  try {
    peer = kiv::membership::MembershipLog::deserialise(bytes);
  } catch (const std::exception&) {
    Logger::error(LogTags::CALENDAR_SHARING, label_ + ": the relay's membership log did not read",
                  std::nullopt, std::current_exception());
    return;
  }
  // `peer` holds a value here, since reaching this line means `deserialise` returned without
  // throwing.
  const auto outcome = store_.reconcileMembership(*peer);
  if (outcome.adopted) Logger::debug(LogTags::CALENDAR_SHARING, label_ + ": adopted a membership log");
  if (outcome.excluded)
    Logger::error(LogTags::CALENDAR_SHARING, label_ + ": this client was removed from the calendar");
}

}  // namespace vostrelle::linked
