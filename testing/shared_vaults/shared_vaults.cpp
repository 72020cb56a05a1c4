/*
 * Builds a set of on-disk vaults that share one calendar for tests, and then acts on them as each
 * device's application would. create makes each directory's vault through open. It writes the root
 * marker, the calendar id and relay URL, and the calendar's epoch keys, sealed under that device's
 * own root key. It then builds a single membership log, founded by device 0, and stores it in
 * every vault. The other methods keep no store or engine between calls: each call reopens the
 * vault from the directory and root key held in devices_, either through open or through engineOf,
 * which adds that vault's sealed lanes and an engine rehydrated from them.
 */
#include "testing/shared_vaults/shared_vaults.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "kiv/cascade.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/freshness_store.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/protocol_lock.h"
#include "kiv/test_support.h"
#include "linked/headless_notes_sync.h"
#include "linked/native_file_storage.h"
#include "sharing/relay/relay_records.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/sealed/sealed_secret_store.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/sync/models/shared_field.h"
#include "sharing/sync/models/shared_value.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_op.h"

namespace vostrelle::testing {

using kiv::membership::MembershipLog;
using kiv::membership::MembershipOp;
using sharing::storage::SharedCalendarStore;
using sharing::storage::sealed::SealedStore;
using sharing::sync::models::SharedField;
using sharing::sync::models::SharedValue;

namespace {

// 32 random bytes from the provider, used both as each device's root key and as the calendar key.
SecretBytes randomKey() {
  return kiv::provider().randomBytes(32);
}

// Epoch keys with the single epoch 0, which holds a copy of the key; create seals their serialised
// form into every vault, so all devices start with the same calendar key.
kiv::envelope::EpochKeys keysOf(ByteView key) {
  return kiv::envelope::EpochKeys({{0, SecretBytes(key.begin(), key.end())}});
}

}  // namespace

// Builds fresh stores on each call. Preferences and the secret store share one SealedStore, so
// both read and write under the device's root key. devices_.at throws std::out_of_range for an
// index past the last device.
OpenVault SharedVaults::open(std::size_t device) const {
  const DeviceVault& vault = devices_.at(device);
  OpenVault out;
  out.storage = std::make_shared<linked::NativeFileStorage>(vault.directory);
  auto sealed = std::make_shared<const SealedStore>(kiv::provider(), vault.rootKey, out.storage);
  out.preferences = std::make_shared<sharing::storage::sealed::SealedSharingPreferences>(sealed);
  out.store = std::make_unique<SharedCalendarStore>(
      kiv::provider(), std::make_shared<sharing::storage::sealed::SealedSecretStore>(sealed),
      out.preferences);
  return out;
}

SharedVaults SharedVaults::create(const std::vector<std::string>& directories,
                                  const std::string& relayBaseUrl, const std::string& calendarId) {
  // Without this check, keys.front() below would read from an empty vector.
  if (directories.empty()) throw std::invalid_argument("at least one vault");
  SharedVaults vaults;
  vaults.calendarId_ = calendarId;
  vaults.calendarKey_ = randomKey();
  std::vector<kiv::identity::DeviceKeys> keys;
  for (const auto& directory : directories) {
    std::filesystem::create_directories(directory);
    // The ids stay empty until the device keys are read at the end of this iteration; the entry
    // must be pushed first because open finds the vault by its index.
    vaults.devices_.push_back({directory, randomKey(), "", ""});
    auto vault = vaults.open(vaults.devices_.size() - 1);
    if (!vault.storage->set(std::string(linked::HeadlessNotesSync::kVaultRoot), "vault")) {
      throw std::runtime_error("could not write the vault root of " + directory);
    }
    vault.preferences->setCalendarId(calendarId);
    vault.preferences->setRelayBaseUrl(relayBaseUrl);
    const auto serialised = keysOf(vaults.calendarKey_).serialise();
    // A second SealedStore over the same storage and root key, so the master keys land where the
    // vault's own stores will look for them.
    auto sealed = SealedStore(kiv::provider(), vaults.devices_.back().rootKey, vault.storage);
    sealed.putChecked(std::string(SharedCalendarStore::kMasterKeys), serialised);
    // The identity of the vault's device keys gives both deviceId and memberId, so those two are
    // derived from the same signing key.
    keys.push_back(vault.store->deviceKeys());
    vaults.devices_.back().deviceId = SharedCalendarStore::deviceIdOf(keys.back().identity());
    vaults.devices_.back().memberId = kiv::membership::memberId(keys.back().identity().signingKey());
  }
  // The founder's genesis entry, then one addition per other device, each signed by the founder.
  const auto& founder = keys.front();
  // With three directories the log holds the genesis entry plus two ADD entries, and every entry
  // is signed with device 0's key pair.
  MembershipLog log = kiv::testing::genesisLog(kiv::provider(), founder);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    const auto& member = keys[i];
    log = log.append(kiv::provider(), MembershipOp::ADD, member.identity(), std::nullopt,
                     founder.signingKeyPair());
  }
  // Every vault, the founder's included, gets the same log, so all members start from one view of
  // membership.
  for (std::size_t i = 0; i < keys.size(); ++i) vaults.storeLog(i, log);
  return vaults;
}

// Derived from calendarKey_, which only create sets; the new key made by logWithout does not
// change this slot.
std::string SharedVaults::slotId() const {
  return sharing::relay::RelaySlot::slotId(kiv::provider(), calendarKey_);
}

void SharedVaults::storeLog(std::size_t device, const MembershipLog& log) const {
  open(device).preferences->setMembershipLog(log.serialise());
}

// Starts from the log stored in the founder's vault and returns the extended log without storing
// it, so the revocation takes effect only once storeLog is called for the vaults.
MembershipLog SharedVaults::logWithout(std::size_t device) const {
  auto founderVault = open(0);
  const auto founder = founderVault.store->deviceKeys();
  const auto subject = open(device).store->deviceKeys();
  const auto log = founderVault.store->membershipLog();
  if (!log) throw std::runtime_error("the founder's vault holds no membership log");
  // The revocation carries a new calendar key for the members that remain, so the removed device
  // cannot read what follows.
  std::vector<kiv::identity::DeviceIdentity> remaining;
  // Members are matched by signing key; every active identity except the subject gets the new key,
  // wrapped under the log's current era suite.
  for (const auto& identity : log->activeIdentities(kiv::provider())) {
    if (identity.signingKey() != subject.identity().signingKey()) remaining.push_back(identity);
  }
  const auto newKey = randomKey();
  return log->append(
      kiv::provider(), MembershipOp::REVOKE, subject.identity(),
      kiv::membership::WrappedKeys::wrapFor(kiv::provider(), log->currentEraSuite(), remaining, newKey),
      founder.signingKeyPair());
}

void SharedVaults::putEvent(std::size_t device, const std::string& eventId, const std::string& title,
                            const std::string& isoDate) const {
  putEvents(device, {{eventId, title, isoDate}});
}

// Each engine gets a new in-memory freshness store. It is rehydrated from the sealed lanes before
// being returned, so it starts from what the vault already holds.
SharedVaults::VaultEngine SharedVaults::engineOf(std::size_t device) const {
  VaultEngine out{open(device), nullptr, nullptr};
  auto sealed =
      std::make_shared<const SealedStore>(kiv::provider(), devices_.at(device).rootKey, out.vault.storage);
  out.lanes = sharing::storage::sealed::SealedLaneStore::load(calendarId_, sealed);
  out.engine = out.vault.store->syncEngine(
      out.lanes, std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock()));
  if (!out.engine) throw std::runtime_error("the vault holds no calendar keys");
  out.engine->rehydrate();
  return out;
}

void SharedVaults::putEvents(std::size_t device, const std::vector<Event>& events) const {
  // The binding keeps the vault and lanes alive as long as the engine; VaultEngine's member order
  // destroys the engine first.
  auto [vault, lanes, engine] = engineOf(device);
  // All the events go through a single engine; each change sets only the title and start date of
  // the event id.
  for (const auto& event : events) {
    sharing::sync::models::FieldChanges changes;
    changes.put(SharedField::TITLE, SharedValue(SharedValue::Text{event.title}));
    changes.put(SharedField::START_DATE, SharedValue(SharedValue::Date{event.isoDate}));
    engine->edit(event.id, changes);
  }
}

void SharedVaults::removeRecord(std::size_t device, const std::string& recordId) const {
  auto [vault, lanes, engine] = engineOf(device);
  engine->remove(recordId);
}

SharedVaults::Held SharedVaults::held(std::size_t device) const {
  auto [vault, lanes, engine] = engineOf(device);
  Held out{engine->state(), {}, {}};
  const auto& opener = *engine;
  // Envelopes the engine cannot open, or that carry no sync op, are skipped. With onLane false, an
  // op is added only to the combined list.
  auto take = [&](const kiv::envelope::LaneEnvelope& envelope, bool onLane) {
    try {
      if (const auto opened = opener.openOp(envelope); opened.syncOp()) {
        if (onLane) out.lanes[envelope.lane()].push_back(*opened.syncOp());
        out.ops.push_back(*opened.syncOp());
      }
    } catch (const std::exception&) {
      // Not readable here: it names no stamp this device could compare.
    }
  };
  for (const auto& envelope : lanes->all()) take(envelope, true);
  for (const auto& [lane, at] : lanes->lacking()) {
    const auto base = lanes->baseOf(lane);
    // Kept beyond where another device's lane waits: its author's ops, ahead of the lane.
    const std::int32_t ahead = std::max(at.count, base ? base->count : 0);
    for (const auto& envelope : lanes->kept(lane)) {
      if ((base && envelope.seq() < base->count) || (lane != engine->lane() && envelope.seq() > ahead))
        take(envelope, false);
    }
  }
  return out;
}

std::vector<kiv::envelope::LaneEnvelope> SharedVaults::sealedByAnOlderVersion(
    std::size_t device, const std::string& eventId, const std::vector<Note>& notes) const {
  using kiv::envelope::LaneEnvelope;
  auto [vault, lanes, engine] = engineOf(device);
  const std::string lane = engine->lane();
  // Seqs continue from the lane's next seq, and stamp counters from the greatest counter in the
  // state. Nothing is written back, so the vault is left unchanged.
  std::int32_t seq = lanes->nextSeq(lane);
  std::int64_t counter = engine->state().greatestCounter().value_or(0);
  const auto keys = engine->keys();
  const auto ring = engine->keyring();
  std::vector<LaneEnvelope> out;
  for (const Note& note : notes) {
    // As the engine seals a note's change, less the check of its size.
    sharing::sync::FieldChanges changes;
    changes.put(SharedField::RELATION, SharedValue(SharedValue::Text{"NOTE"}));
    changes.put(SharedField::PARENT_ID, SharedValue(SharedValue::Text{eventId}));
    changes.put(SharedField::NOTE_PATH, SharedValue(SharedValue::Text{note.path}));
    changes.put(SharedField::NOTE_BODY, SharedValue(SharedValue::Text{note.text}));
    changes.put(SharedField::NOTE_BASE, SharedValue(SharedValue::Text{""}));
    const sharing::sync::SyncOp op{
        sharing::sync::NoteMapping::recordId(sharing::sync::NoteAddress{eventId, note.path}),
        sharing::sync::SharedStamp{++counter, engine->device()}, changes, false};
    Bytes payload = op.serialise();
    // The inner calendar seal is applied only when the engine has a keyring; the outer cascade
    // seal below is always applied with the current epoch key.
    if (ring) {
      const auto& own = ring->ownKeys();
      payload = sharing::sync::CalendarSeal::seal(kiv::provider(), own.currentKey(), own.currentEpoch(),
                                                  calendarId_, engine->device(), payload);
    }
    // An envelope with the same header and an empty body supplies the associated data, so the
    // sealed body is bound to the seq it is emitted at, before the increment.
    const LaneEnvelope bare(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, calendarId_, lane, seq,
                            keys->currentEpoch(), {});
    out.emplace_back(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, calendarId_, lane, seq++,
                     keys->currentEpoch(),
                     kiv::Cascade::seal(kiv::provider(), keys->currentKey(), payload, bare.associatedData()));
  }
  return out;
}

}  // namespace vostrelle::testing
