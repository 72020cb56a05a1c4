#include "linked/headless_notes_sync.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "kiv/envelope/freshness_store.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/protocol_lock.h"
#include "logging/logger.h"
#include "notes/event_folder_record.h"
#include "notes/event_notes_store.h"
#include "sharing/relay/http_relay_client.h"
#include "sharing/snapshot/co_device_snapshot.h"
#include "sharing/snapshot/snapshot_keeper.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/sealed/sealed_secret_store.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/sync/device_records.h"
#include "sharing/sync/models/shared_field.h"

namespace vostrelle::linked {

using logger::Logger;
using logger::LogTags;
using sharing::storage::SharedCalendarStore;
using sharing::storage::SharingPreferences;
using sharing::storage::sealed::SealedRead;
using sharing::storage::sealed::SealedStore;

namespace {

std::int64_t systemMillis() {
  return SharedCalendarStore::systemClock();
}

// Whether the record is held but does not open under this key.
bool unreadable(const SealedStore& store, std::string_view record) {
  return store.read(std::string(record)).state == SealedRead::State::Unreadable;
}

std::optional<std::int64_t> parseMillis(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || text.empty()) return std::nullopt;
  return value;
}

bool anyCount(const notes::NoteSyncSummary& s) {
  return s.written != 0 || s.removed != 0 || s.published != 0 || s.conflicts != 0 || s.merged != 0;
}

}  // namespace

std::unique_ptr<HeadlessNotesSync> HeadlessNotesSync::open(
    const kiv::CryptoProvider& crypto, std::shared_ptr<sharing::storage::KeyValueStorage> storage,
    ByteView rootKey, std::shared_ptr<sharing::relay::HttpClient> http,
    std::shared_ptr<notes::NotesLocation> location, const std::optional<std::string>& notesFolder,
    std::int64_t keySetAtMillis, Options options) {
  auto secrets = std::make_shared<securestorage::SwappableSecretStore>();
  auto preferences = std::make_shared<sharing::storage::SwappableSharingPreferences>();
  auto vault = std::make_shared<ClientVault>(crypto, storage, secrets, preferences);

  if (!storage->get(std::string(kVaultRoot))) return nullptr;
  vault->setRootKey(rootKey);

  const auto sealed = vault->sealedStore();
  // A key that does not open the vault must not get as far as the device keys: a vault whose
  // records read as absent would be taken for a new one and given a new device.
  if (unreadable(*sealed, SharingPreferences::recordOf(SharingPreferences::TextKey::CalendarId)) ||
      unreadable(*sealed, SharedCalendarStore::kMasterKeys) ||
      unreadable(*sealed, SharingPreferences::recordOf(SharingPreferences::BytesKey::DeviceIdentity))) {
    vault->close();
    throw VaultRefused("the root key does not open this vault");
  }

  secrets->setBacking(std::make_shared<sharing::storage::sealed::SealedSecretStore>(vault->sealedStore()));
  preferences->setBacking(
      std::make_shared<sharing::storage::sealed::SealedSharingPreferences>(vault->sealedStore()));

  std::unique_ptr<HeadlessNotesSync> sync(new HeadlessNotesSync());
  sync->vault_ = vault;
  sync->keySetAtMillis_ = keySetAtMillis;
  sync->clock_ = options.clock ? options.clock : Clock(&systemMillis);
  sync->store_ = std::make_unique<SharedCalendarStore>(crypto, secrets, preferences);

  const auto calendarId = preferences->calendarId();
  if (!calendarId) return nullptr;

  auto lanes = sharing::storage::sealed::SealedLaneStore::load(*calendarId, vault->sealedStore());
  auto freshness = std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock());
  try {
    sync->engine_ = sync->store_->syncEngine(lanes, freshness);
  } catch (const StateError& e) {
    // The store refuses device keys that are there but do not read, rather than making new ones.
    if (std::string_view(e.what()) == "device keys unreadable") {
      throw VaultRefused("this device's keys in the vault are damaged");
    }
    throw;
  }
  if (!sync->engine_) return nullptr;
  sync->engine_->rehydrate();
  sync->lanes_ = lanes;
  sync->releaseLanes();

  auto blob = vault->hasRootKey() ? vault->notesBlob() : std::make_shared<LinkedNotes::InMemoryBlob>();
  auto tree = std::make_shared<notes::PersistedNotesTree>(blob);
  tree->restore();

  const bool onDisk = location != nullptr;
  sync->notesOnDisk_ = onDisk;
  auto root = onDisk ? location : tree->location();
  sync->notes_ = std::make_unique<LinkedNotes>(root, tree,
                                               LinkedNotes::folderKeyOf(crypto, notesFolder, onDisk), crypto);
  auto eventStore = std::make_shared<notes::EventNotesStore>(root);
  if (onDisk && options.eventFoldersFile)
    eventStore->recordFoldersIn(
        notes::EventFolderRecord::inFile(*options.eventFoldersFile, sync->notes_->folderKey()));
  auto generated = std::make_shared<notes::FolderGeneratedNotes>(sync->notes_->ledgerFolder(),
                                                                 std::string(LinkedNotes::kGeneratedNotes));
  auto privacy = std::make_shared<notes::FolderNotePrivacy>(sync->notes_->ledgerFolder());

  auto keeper = std::make_shared<sharing::snapshot::SealedSnapshotKeeper>(vault->sealedStore());
  auto restore = [](ByteView plaintext, sharing::sync::SyncEngine& engine) {
    engine.seed(sharing::snapshot::CoDeviceSnapshotCodec::decode(plaintext).checkpoint);
  };
  auto relayFactory = options.relayFactory;
  if (!relayFactory) {
    relayFactory = [http](const std::string& slotId, const std::string& baseUrl) {
      return std::make_shared<sharing::relay::HttpRelayClient>(http, baseUrl, slotId);
    };
  }
  sync->mailbox_ = std::make_unique<LinkedMailbox>(*sync->store_, crypto, http, keeper, restore,
                                                   options.label, relayFactory);
  // Sealed records of the vault that only the daemon reads, by name: read (nothing where none, or
  // where the vault is closed) and kept (false where the write did not go through; the storage logs
  // it, and the caller tries again later).
  std::weak_ptr<ClientVault> open = vault;
  const auto loadRecord = [open](const std::string& name) -> std::optional<std::string> {
    const auto held = open.lock();
    if (!held || !held->hasRootKey()) return std::nullopt;
    const auto bytes = held->sealedStore()->get(name);
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  };
  const auto keepRecord = [open](const std::string& name, const std::string& text) {
    const auto held = open.lock();
    return held && held->hasRootKey() && held->sealedStore()->put(name, asBytes(text));
  };
  sync->mailbox_->keepRecordsWith(loadRecord, keepRecord);

  auto* engine = sync->engine_.get();
  sync->noteSync_ = std::make_unique<notes::NoteSync>(
      eventStore, sync->notes_->ledgerFactory(), [engine] { return engine->sharedEventSeriesList(); },
      sync->notes_->fingerprinter(), notes::OwnDevicesAudience::instance(), privacy);
  // What this device held when it removed notes: a sealed record of the vault that only the
  // daemon reads.
  const std::string removals = std::string(kOwnRemovalsRecord) + "/" + engine->calendarId();
  sync->noteSync_->rememberRemovalsWith(std::make_shared<notes::OwnRemovals>(
      [loadRecord, removals] { return loadRecord(removals); },
      [keepRecord, removals](const std::string& text) { return keepRecord(removals, text); }));
  if (options.writeJournalFile) sync->noteSync_->journalWritesIn(*options.writeJournalFile);
  if (onDisk && options.folderMemoryFile)
    sync->noteSync_->rememberFolderWith(
        notes::EventsInStepMemory::inFile(*options.folderMemoryFile, sync->notes_->folderKey()));
  return sync;
}

std::unique_ptr<HeadlessNotesSync> HeadlessNotesSync::open(
    const kiv::CryptoProvider& crypto, std::shared_ptr<sharing::storage::KeyValueStorage> storage,
    ByteView rootKey, std::shared_ptr<sharing::relay::HttpClient> http,
    std::shared_ptr<notes::NotesLocation> location, const std::optional<std::string>& notesFolder,
    std::int64_t keySetAtMillis) {
  return open(crypto, std::move(storage), rootKey, std::move(http), std::move(location), notesFolder,
              keySetAtMillis, Options());
}

HeadlessNotesSync::~HeadlessNotesSync() {
  if (vault_) vault_->close();
}

void HeadlessNotesSync::close() {
  vault_->close();
}

void HeadlessNotesSync::closeHttpClient() noexcept {
  if (const auto& http = mailbox_->httpClient()) http->close();
}

void HeadlessNotesSync::start() {
  (void)mailbox_->restoreKept(*engine_);
}

std::string HeadlessNotesSync::ownMemberId() {
  const auto keys = store_->syncLock().withLock([&] { return store_->deviceKeys(); });
  return kiv::membership::memberId(keys.identity().signingKey());
}

bool HeadlessNotesSync::lockRequested() {
  const auto state = engine_->state();
  const auto record = state.record(sharing::sync::DeviceRecords::recordId(engine_->device()));
  if (!record) return false;
  const auto& value = record->get(sharing::sync::models::SharedField::LOCK_REQUEST);
  if (!value) return false;
  const auto* text = value->as<sharing::sync::models::SharedValue::Text>();
  if (!text) return false;
  const auto at = parseMillis(text->value);
  if (!at) return false;
  const std::int64_t earliest = keySetAtMillis_ - LOCK_GRACE;
  const std::int64_t now = clock_();
  const std::int64_t latest =
      now > std::numeric_limits<std::int64_t>::max() - LOCK_CLOCK_SKEW ? now : now + LOCK_CLOCK_SKEW;
  return *at >= earliest && *at <= latest;
}

bool HeadlessNotesSync::lanesChangedInVault() const {
  return engine_->lock().withLock([&] { return lanes_->memory().readBackFailed(); });
}

void HeadlessNotesSync::releaseLanes() {
  engine_->lock().withLock([&] { lanes_->release(); });
}

HeadlessNotesSync::Outcome HeadlessNotesSync::syncOnce(bool full) {
  auto outcome = sync(full, nullptr);
  outcome.ownFiles = noteSync_->takeOwnFileNotices();
  return outcome;
}

HeadlessNotesSync::Outcome HeadlessNotesSync::syncChanged(const std::vector<std::string>& changed) {
  auto outcome = sync(false, &changed);
  outcome.ownFiles = noteSync_->takeOwnFileNotices();
  return outcome;
}

HeadlessNotesSync::Outcome HeadlessNotesSync::sync(bool full, const std::vector<std::string>* changed) {
  struct Release {
    HeadlessNotesSync& sync;
    ~Release() {
      try {
        sync.releaseLanes();
      } catch (...) {
        // Held a while longer: the next run lets go of them.
      }
    }
  } release{*this};
  const auto linked = mailbox_->round(*engine_);
  if (!linked) return Outcome::of(Outcome::Kind::NotLinked);

  if (const auto log = store_->membershipLog()) {
    const auto walked = log->strictWalk(mailbox_->crypto());
    if (const auto* valid = std::get_if<kiv::membership::Valid>(&walked.verification)) {
      // The log names members by their whole signing key, not by the short device id.
      if (!valid->activeMembers.contains(ownMemberId())) return Outcome::of(Outcome::Kind::Unlinked);
    }
  }

  if (lockRequested()) return Outcome::of(Outcome::Kind::LockRequested);
  if (linked->removedAtMillis) return Outcome::of(Outcome::Kind::RemovedByRelay);

  auto folder = noteSync_->checkFolder(*engine_);
  // A notes folder that holds no note in step is made with its "Events" folder, for the notes
  // to be written to and the user to find.
  if (folder.usable && folder.eventsMissing && notesOnDisk_ && notes_->location()->makeEvents())
    folder = noteSync_->checkFolder(*engine_);
  if (!folder.usable) {
    if (folder.problem != folderProblem_) {
      Logger::warning(
          LogTags::CALENDAR_SHARING,
          "Notes daemon: the notes folder " + folder.problem +
              (folder.another ? "; no note is written, removed or withdrawn until the folder the "
                                "notes were in step with is back there, or the configuration names "
                                "another notes folder, which is then filled from the vault"
                              : "; no note is written, removed or withdrawn until it is back"));
    }
    folderProblem_ = folder.problem;
    return Outcome::of(folder.another ? Outcome::Kind::NotesFolderReplaced
                                      : Outcome::Kind::NotesFolderUnavailable);
  }
  folderProblem_.clear();

  notes::NoteSyncSummary applied;
  if (noteSync_->inNewLayout()) {
    // A full check walks every recorded note here too; other runs visit what can have changed.
    applied += noteSync_->passChanged(*engine_, folder, *noteSync_->eventsById(), full);
  }
  // A stop ends the run with what the pass recorded; its ops go up with the next run's round.
  if (noteSync_->stopping()) return Outcome::synced(applied, std::nullopt);
  std::optional<notes::NoteSyncSummary> checked;
  if (full) {
    checked = noteSync_->checkAll(*engine_);
  } else if (changed) {
    checked = noteSync_->checkChanged(*engine_, *changed);
    if (!checked) checked = noteSync_->checkAll(*engine_);
  }

  if (anyCount(applied)) {
    Logger::debug(LogTags::CALENDAR_SHARING, "Notes daemon: wrote " + std::to_string(applied.written) +
                                                 ", removed " + std::to_string(applied.removed));
  }
  if (checked && anyCount(*checked)) {
    Logger::debug(LogTags::CALENDAR_SHARING, "Notes daemon: shared " + std::to_string(checked->published) +
                                                 ", merged " + std::to_string(checked->merged) +
                                                 ", kept both for " + std::to_string(checked->conflicts));
  }
  // What the pass shared is uploaded before the run ends. A round that meets another copy of our
  // lane on the relay instead (one this device lost, which a partner put back) takes it, and leaves
  // to the notes pass what the pass had just shared on the lane given up (`SyncEngine::takeLaneCopy`):
  // the pass and the round go again then, so that a run that says it shared a note has put it on
  // the relay. A relay that serves another copy at every round makes a run end after a few.
  const std::string own = engine_->lane();
  std::int32_t toUpload = checked && !noteSync_->stopping() ? checked->published : 0;
  for (int again = 0; toUpload >= 1; ++again) {
    const auto summaries = engine_->laneSummaries();
    const auto* held = summaries.find(own);
    const std::optional<sharing::sync::LaneSummary> shared = held ? std::optional(*held) : std::nullopt;
    const auto next = mailbox_->round(*engine_);
    if (!next || !shared || engine_->passesThrough(own, *shared) || again == kPassesAgain) break;
    const auto now = noteSync_->checkFolder(*engine_);
    if (!now.usable) break;
    if (noteSync_->inNewLayout()) {
      applied += noteSync_->passChanged(*engine_, now, *noteSync_->eventsById(), true);
    }
    const auto more = noteSync_->checkAll(*engine_);
    if (anyCount(more)) {
      Logger::debug(LogTags::CALENDAR_SHARING,
                    "Notes daemon: a round took another copy of our lane; shared " +
                        std::to_string(more.published) + " again, merged " + std::to_string(more.merged) +
                        ", kept both for " + std::to_string(more.conflicts));
    }
    *checked += more;
    toUpload = more.published;
  }
  return Outcome::synced(applied, checked);
}

}  // namespace vostrelle::linked
