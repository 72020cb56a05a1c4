// `LinkedMailbox`: the headless notes sync's link to the shared calendar's relay mailbox. One
// `round` hands the stored calendar keys to the engine, derives the relay slot from the current
// key, keeps one relay client and one `MailboxSync` per slot, restores a newer co-device snapshot
// (before the round while it has restored none, after it when the round shows a newer one,
// followed by a catch-up round), and runs the mailbox round. It also seeds a freshly opened
// engine from the snapshot kept in the vault, compacts the lanes against that snapshot, and
// gives the round's membership exchange the stored log and the adoption of the relay's.
//
// Thread-safety: none of its own; its operations run within the daemon's sync job, one at a
// time. The engine's lock is taken for the engine's reads and edits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/relay_client.h"
#include "sharing/snapshot/snapshot_keeper.h"
#include "sharing/storage/shared_calendar_store.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::linked {

class LinkedMailbox {
 public:
  using Restore = std::function<void(ByteView plaintext, sharing::sync::SyncEngine& engine)>;
  using RelayFactory = std::function<std::shared_ptr<sharing::relay::RelayClient>(
      const std::string& slotId, const std::string& baseUrl)>;

  LinkedMailbox(sharing::storage::SharedCalendarStore& store, const kiv::CryptoProvider& crypto,
                std::shared_ptr<sharing::relay::HttpClient> httpClient,
                std::shared_ptr<sharing::snapshot::SnapshotKeeper> keeper, Restore restore, std::string label,
                RelayFactory relayFactory);
  LinkedMailbox(const LinkedMailbox&) = delete;
  LinkedMailbox& operator=(const LinkedMailbox&) = delete;

  // Where the rounds keep what lasts beyond one opening of the vault (`MailboxHooks::
  // loadWholeUploads`): a record's text by its name, nothing where none; and keeping one.
  using LoadRecord = std::function<std::optional<std::string>(const std::string& name)>;
  using KeepRecord = std::function<bool(const std::string& name, const std::string& text)>;
  void keepRecordsWith(LoadRecord load, KeepRecord keep);
  // The record, followed by "/" and the calendar id, of when our lane last went up whole for each
  // partner; the phone and the desktop app do not read it.
  static constexpr std::string_view kWholeUploadsRecord = "lane-whole-uploads";

  // One round; nothing without a relay base URL or calendar keys. Relay and engine failures pass.
  std::optional<sharing::relay::MailboxRound> round(sharing::sync::SyncEngine& engine);

  // Seeds the engine from the snapshot kept in the vault; false where none was kept or it did not restore.
  bool restoreKept(sharing::sync::SyncEngine& engine);

  const std::shared_ptr<sharing::relay::HttpClient>& httpClient() const { return httpClient_; }
  const kiv::CryptoProvider& crypto() const { return crypto_; }

 private:
  struct Relay {
    std::string mailboxId;
    std::shared_ptr<sharing::relay::RelayClient> client;
    std::unique_ptr<sharing::relay::MailboxSync> sync;
  };

  Relay& relayFor(const std::string& slotId, const std::string& baseUrl, sharing::sync::SyncEngine& engine);
  bool collectNewerSnapshot(sharing::relay::RelayClient& client, sharing::sync::SyncEngine& engine,
                            std::optional<std::int32_t> generation);
  void compactAgainstKeptSnapshot(sharing::sync::SyncEngine& engine);
  // Membership: the stored log's bytes, and the adoption of the relay's.
  std::optional<Bytes> membershipProvider();
  void adoptPeerMembershipLog(ByteView bytes);

  sharing::storage::SharedCalendarStore& store_;
  const kiv::CryptoProvider& crypto_;
  std::shared_ptr<sharing::relay::HttpClient> httpClient_;
  std::shared_ptr<sharing::snapshot::SnapshotKeeper> keeper_;
  Restore restore_;
  std::string label_;
  RelayFactory relayFactory_;
  LoadRecord loadRecord_;
  KeepRecord keepRecord_;
  std::optional<std::string> mailboxId_;
  std::optional<Relay> relay_;
  std::int32_t restoredGeneration_ = 0;
};

}  // namespace vostrelle::linked
