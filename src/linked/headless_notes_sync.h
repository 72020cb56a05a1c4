// `HeadlessNotesSync`: one opened vault, as the notes daemon drives it without the desktop
// application: its sync engine over the vault's lanes, the linked mailbox to the relay, and the
// notes sync between the engine's note records and the notes folder.
//
// `open` reads what the desktop application keeps in the vault and builds everything; it answers
// nothing while the vault is not ready (no vault root marker, calendar id or calendar keys), and
// refuses (VaultRefused, nothing in the vault changed) a root key that does not open the vault
// or device keys that are there but damaged: either would otherwise make this device a new one.
// `start` restores the kept co-device snapshot; `syncOnce` runs one sync and says whether this
// device may keep the key.
//
// The vault's key material is held in wiping buffers owned by this object; `close` wipes the
// vault's own root key, and destroying the object wipes every other copy.
//
// Thread-safety: `start` and `syncOnce` run on one thread at a time (the daemon's sync job);
// `closeHttpClient` may be called from any thread, also while a round runs, and makes the
// round's relay request fail at once.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/client_vault.h"
#include "linked/linked_mailbox.h"
#include "linked/linked_notes.h"
#include "linked/sync_outcome.h"
#include "notes/note_sync.h"
#include "notes/notes_tree.h"
#include "sharing/relay/http_client.h"
#include "sharing/storage/key_value_storage.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/shared_calendar_store.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::linked {

// The vault is there, but this key or this device's keys cannot be used with it. The message
// says why and holds no secret.
class VaultRefused : public StateError {
 public:
  using StateError::StateError;
};

class HeadlessNotesSync {
 public:
  // The vault root marker, read from the storage as it is: only its presence counts.
  static constexpr std::string_view kVaultRoot = "vostrelle/vault-root";
  // The sealed record, followed by "/" and the calendar id, of what this device held when it
  // removed notes (`notes::OwnRemovals`); the phone and the desktop app do not read it.
  static constexpr std::string_view kOwnRemovalsRecord = "notes-own-removals";
  // A lock request up to this long before the key was handed over still counts.
  static constexpr std::int64_t LOCK_GRACE = 300'000;
  // A lock request dated further ahead of this device's clock than this is not believed: it
  // would otherwise drop every key handed over until that date.
  static constexpr std::int64_t LOCK_CLOCK_SKEW = 300'000;
  static constexpr std::string_view kDefaultLabel = "Notes daemon";

  using Clock = std::function<std::int64_t()>;

  using Outcome = SyncOutcome;

  struct Options {
    std::string label = std::string(kDefaultLabel);
    // Defaults to an HttpRelayClient over the vault's HTTP client, with no device id.
    LinkedMailbox::RelayFactory relayFactory;
    // The wall clock in epoch milliseconds; the system clock by default.
    Clock clock;
    // A file with the program's own state that keeps which "Events" folder the notes on disk
    // were last in step with (`notes::EventsInStepMemory`); none: nothing is kept.
    std::optional<std::string> folderMemoryFile;
    // A file with the program's own state that keeps the notes a pass wrote until the ledger
    // holds them (`notes::NoteWriteJournal`); none: nothing is kept, and a crash in a pass is not
    // recognised.
    std::optional<std::string> writeJournalFile;
    // A file with the program's own state that keeps which folders on disk are each event's own
    // (`notes::EventFolderRecord`); none: they are known only while the sync is open.
    std::optional<std::string> eventFoldersFile;
  };

  // The notes folder on disk comes with its path (`location` and `notesFolder` together), or
  // neither: the notes then live in the vault. The caller's key may be wiped once this returns.
  static std::unique_ptr<HeadlessNotesSync> open(const kiv::CryptoProvider& crypto,
                                                 std::shared_ptr<sharing::storage::KeyValueStorage> storage,
                                                 ByteView rootKey,
                                                 std::shared_ptr<sharing::relay::HttpClient> http,
                                                 std::shared_ptr<notes::NotesLocation> location,
                                                 const std::optional<std::string>& notesFolder,
                                                 std::int64_t keySetAtMillis, Options options);
  // With the label "Notes daemon", the HTTP relay client and the system clock.
  static std::unique_ptr<HeadlessNotesSync> open(const kiv::CryptoProvider& crypto,
                                                 std::shared_ptr<sharing::storage::KeyValueStorage> storage,
                                                 ByteView rootKey,
                                                 std::shared_ptr<sharing::relay::HttpClient> http,
                                                 std::shared_ptr<notes::NotesLocation> location,
                                                 const std::optional<std::string>& notesFolder,
                                                 std::int64_t keySetAtMillis);

  HeadlessNotesSync(const HeadlessNotesSync&) = delete;
  HeadlessNotesSync& operator=(const HeadlessNotesSync&) = delete;
  ~HeadlessNotesSync();

  void start();
  Outcome syncOnce(bool full);
  // A run whose check goes over the event folders below `changed` (paths below the notes
  // folder's "Events", see `NoteSync::checkChanged`), or over every note where that cannot
  // stand for the full check.
  Outcome syncChanged(const std::vector<std::string>& changed);
  void closeHttpClient() noexcept;
  // A stop requested through `stop` ends a run's notes pass at the next note, recorded, and the
  // run after it (`NoteSync::stopWith`).
  void stopWith(std::stop_token stop) { noteSync_->stopWith(std::move(stop)); }
  // Whether a lane envelope let go of no longer read back from the vault as the one applied:
  // the vault changed under the lanes held here, and only a fresh open holds them as they are.
  bool lanesChangedInVault() const;
  // Wipes the vault's root key and cuts the stores off from the vault.
  void close();

  sharing::sync::SyncEngine& engine() { return *engine_; }

 private:
  HeadlessNotesSync() = default;

  // This device's own id as the membership log names members: the whole signing key in hex.
  std::string ownMemberId();
  bool lockRequested();
  Outcome sync(bool full, const std::vector<std::string>* changed);
  // Lets go of the lane envelopes held in memory once their ops are applied; the lane store reads
  // them back from the vault when they are asked for again.
  void releaseLanes();
  // How many times at most a run shares again what a round gave up by taking another copy of our lane.
  static constexpr int kPassesAgain = 3;

  std::shared_ptr<ClientVault> vault_;
  std::unique_ptr<sharing::storage::SharedCalendarStore> store_;
  std::shared_ptr<sharing::storage::sealed::SealedLaneStore> lanes_;
  std::unique_ptr<sharing::sync::SyncEngine> engine_;
  std::unique_ptr<LinkedNotes> notes_;
  std::unique_ptr<LinkedMailbox> mailbox_;
  std::unique_ptr<notes::NoteSync> noteSync_;
  std::int64_t keySetAtMillis_ = 0;
  Clock clock_;
  bool notesOnDisk_ = false;
  std::string folderProblem_;  // last warned of, so that a run after run says it once
};

}  // namespace vostrelle::linked
