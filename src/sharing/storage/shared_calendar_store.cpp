/*
 * Keeps one device's sharing state: its signing, X25519 and KEM secrets and its public identity,
 * the calendar's epoch keys, the calendar keyring, the membership log and the partner's
 * acknowledged marks. Secrets go to a `SecretStore`, everything else to `SharingPreferences`.
 * Device keys are loaded or created under `syncLock_`, and recovered when a crash left the
 * identity unwritten. A peer's membership log is reconciled through fork resolution; a log that is
 * taken is stored, and any newer epoch keys it wraps for this device are unwrapped and merged into
 * the stored keys. `syncEngine` ties all of this together, first adopting keys from the stored log
 * and then building an engine whose callbacks reach back into this store.
 */
#include "sharing/storage/shared_calendar_store.h"

#include <chrono>
#include <exception>

#include "base/errors.h"
#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "kiv/frame.h"
#include "kiv/hybrid_signature.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/xwing.h"
#include "logging/logger.h"
#include "sharing/relay/relay_records.h"

namespace vostrelle::sharing::storage {
namespace {

using kiv::envelope::EpochKeys;
using kiv::identity::DeviceIdentity;
using kiv::identity::DeviceKeys;
using kiv::membership::MembershipLog;
using kiv::membership::MembershipOp;

// A stored identity whose signing or KEM public key differs from these lengths is refused on load.
constexpr std::size_t kSigningKeySize = 1984;
constexpr std::size_t kKemKeySize = 1216;
// Every refusal of the device keys throws `StateError` with this same text.
constexpr char kUnreadable[] = "device keys unreadable";

// Writes a 4-byte big-endian length followed by the bytes; a 3-byte field "abc" becomes 00 00 00
// 03 61 62 63.
void appendField(SecretBytes& out, ByteView field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

// Reads the next field with no size bound and parses it as `EpochKeys`; bytes that do not parse
// throw `ArgumentError`.
EpochKeys readKeys(kiv::FrameReader& reader) {
  std::optional<EpochKeys> keys = EpochKeys::deserialise(reader.readView(kiv::kUnboundedField));
  if (!keys) throw ArgumentError("Required value was null.");
  return std::move(*keys);
}

// The secret's name is used as given, with no prefix.
std::string secret(std::string_view name) {
  return std::string(name);
}

}  // namespace

std::int64_t SharedCalendarStore::systemClock() {
  using namespace std::chrono;
  // Milliseconds since the Unix epoch, as measured by `system_clock`.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string SharedCalendarStore::deviceIdOf(const DeviceIdentity& identity) {
  const Bytes& key = identity.signingKey();
  // The first 8 bytes of the signing public key as hex, giving 16 characters; a shorter key uses
  // all of its bytes.
  return toHex(ByteView(key).first(std::min<std::size_t>(8, key.size())));
}

SecretBytes SharedCalendarStore::encodeKeyring(const sync::CalendarKeyring& keyring) {
  // Layout: format byte 1, the own device id and own keys, then one device id and keys pair per
  // received entry, every field length-prefixed. The buffer is `SecretBytes` because it holds
  // serialised keys.
  SecretBytes out{1};
  appendField(out, asBytes(keyring.ownDeviceId()));
  appendField(out, keyring.ownKeys().serialise());
  for (const auto& [device, keys] : keyring.received()) {
    appendField(out, asBytes(device));
    appendField(out, keys.serialise());
  }
  return out;
}

sync::CalendarKeyring SharedCalendarStore::decodeKeyring(ByteView record) {
  kiv::FrameReader reader(record);
  // Any format byte other than 1 is refused.
  if (reader.readByte() != 1) throw ArgumentError("Unknown keyring format");
  std::string own = kiv::decodeUtf8Strict(reader.readView(kiv::kUnboundedField));
  EpochKeys ownKeys = readKeys(reader);
  sync::CalendarKeyring::Received received;
  // Pairs are read until the input ends; a device id that appears twice keeps its last keys.
  while (reader.remaining() > 0) {
    std::string device = kiv::decodeUtf8Strict(reader.readView(kiv::kUnboundedField));
    EpochKeys keys = readKeys(reader);
    received.insert_or_assign(std::move(device), std::move(keys));
  }
  return sync::CalendarKeyring(std::move(own), std::move(ownKeys), std::move(received));
}

SharedCalendarStore::SharedCalendarStore(const kiv::CryptoProvider& crypto,
                                         std::shared_ptr<securestorage::SecretStore> secrets,
                                         std::shared_ptr<SharingPreferences> preferences, Clock clock)
    : crypto_(crypto),
      secrets_(std::move(secrets)),
      preferences_(std::move(preferences)),
      clock_(std::move(clock)) {}

DeviceKeys SharedCalendarStore::deviceKeys() {
  // Holding `syncLock_` keeps two callers from both creating keys at once.
  return syncLock_.withLock([this] { return loadOrCreateDeviceKeys(); });
}

// Cases: no identity and no secrets creates new keys; no identity, a signing secret and no X25519
// secret creates them again; no identity and all three secrets recovers the identity; an identity
// that is stored but unreadable, or any other mix, is refused.
DeviceKeys SharedCalendarStore::loadOrCreateDeviceKeys() {
  std::optional<SecretBytes> signing = secrets_->get(secret(kDeviceSigning));
  std::optional<SecretBytes> x25519 = secrets_->get(secret(kDeviceX25519));
  std::optional<SecretBytes> kem = secrets_->get(secret(kDeviceXWing));
  const std::optional<Bytes> identityBytes = preferences_->deviceIdentity();
  if (!identityBytes) {
    // An identity that exists but does not read is refused rather than replaced, because new keys
    // would give this device a different identity.
    if (preferences_->unreadable(SharingPreferences::BytesKey::DeviceIdentity)) throw StateError(kUnreadable);
    if (!signing && !x25519 && !kem) return createDeviceKeys();
    // Creation writes the signing, KEM and X25519 secrets, then the identity. Secrets short of
    // the X25519 one were never handed out and are made again; all three are a device that
    // may be known to others, whose identity is recovered.
    if (signing && !x25519) {
      logger::Logger::warning(
          logger::LogTags::CALENDAR_SHARING,
          "Membership: this device's keys were cut short while being created; creating them again");
      return createDeviceKeys();
    }
    // Once the X25519 secret exists, creation has already written the signing and KEM secrets, so
    // missing either one means the store is damaged.
    if (!signing || !kem) throw StateError(kUnreadable);
    std::optional<DeviceIdentity> identity = recoverIdentity(*signing, *x25519, *kem);
    if (!identity) throw StateError(kUnreadable);
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Membership: this device's identity was missing; recovered it from its keys");
    // The recovered identity is stored, so the next load takes the ordinary path.
    preferences_->setDeviceIdentity(identity->serialise());
    return DeviceKeys(std::move(*identity), *signing, *x25519, *kem);
  }
  try {
    DeviceIdentity identity =
        DeviceIdentity::deserialise(*identityBytes, kiv::suite::SuiteRegistry::instance());
    // Sizes are checked, and the X25519 secret must give the identity's X25519 public key.
    if (signing && x25519 && kem && identity.signingKey().size() == kSigningKeySize &&
        identity.kemKey().size() == kKemKeySize && crypto_.x25519PublicKey(*x25519) == identity.x25519Key()) {
      return DeviceKeys(std::move(identity), *signing, *x25519, *kem);
    }
  } catch (const std::exception&) {
    // Refused below.
  }
  throw StateError(kUnreadable);
}

std::optional<DeviceIdentity> SharedCalendarStore::recoverIdentity(ByteView signing, ByteView x25519,
                                                                   ByteView kem) {
  Bytes signingKey;
  Bytes x25519Key;
  Bytes kemKey;
  // Any secret that cannot give its public key ends recovery with nothing.
  try {
    signingKey = kiv::HybridSignature::publicKeyOf(crypto_, signing);
    x25519Key = crypto_.x25519PublicKey(x25519);
    kemKey = kiv::XWing::publicKeyOf(crypto_, kem);
  } catch (const std::exception&) {
    return std::nullopt;  // secrets that do not give their public keys
  }
  // The binding message includes the protocol namespace, so the identity must be rebuilt with the
  // one it was signed under.
  const auto& ns = kiv::ProtocolNamespace::defaultNamespace();
  // The identity others hold, byte for byte: the log's entry for these keys.
  if (const std::optional<MembershipLog> log = storedLogOrNothing()) {
    for (const auto& entry : log->entries()) {
      const DeviceIdentity& subject = entry.subject();
      // Only an entry whose three public keys all match this device's is a candidate.
      if (subject.signingKey() != signingKey || subject.x25519Key() != x25519Key ||
          subject.kemKey() != kemKey) {
        continue;
      }
      const Bytes message =
          DeviceIdentity::bindingMessage(subject.suite(), signingKey, x25519Key, kemKey, ns);
      // The entry's binding signature is verified before the entry is returned, so a matching
      // entry with a bad signature is skipped.
      if (kiv::HybridSignature::verify(crypto_, signingKey, message, subject.bindingSignature()))
        return subject;
    }
  }
  // Not in the log: signing is deterministic, so the identity comes out as it was made.
  const kiv::suite::SuiteId suite = kiv::suite::Suite1::instance().id();
  const Bytes message = DeviceIdentity::bindingMessage(suite, signingKey, x25519Key, kemKey, ns);
  return DeviceIdentity(suite, signingKey, x25519Key, kemKey,
                        kiv::HybridSignature::sign(crypto_, signing, message));
}

DeviceKeys SharedCalendarStore::createDeviceKeys() {
  const kiv::suite::ProtocolSuite& suite = kiv::suite::Suite1::instance();
  const kiv::KeyPair signing = kiv::HybridSignature::generateKeyPair(crypto_);
  const kiv::KeyPair x25519 = crypto_.x25519GenerateKeyPair();
  const kiv::KeyPair kem = suite.kem().generateKeyPair(crypto_);
  const Bytes message =
      DeviceIdentity::bindingMessage(suite.id(), signing.publicKey, x25519.publicKey, kem.publicKey,
                                     kiv::ProtocolNamespace::defaultNamespace());
  const Bytes signature = kiv::HybridSignature::sign(crypto_, signing.secretKey, message);
  DeviceIdentity identity(suite.id(), signing.publicKey, x25519.publicKey, kem.publicKey, signature);
  // The write order (signing, KEM, X25519, then identity) is what `loadOrCreateDeviceKeys` relies
  // on: a crash before the X25519 write leaves secrets that were never handed out and are made
  // again.
  secrets_->put(secret(kDeviceSigning), signing.secretKey);
  secrets_->put(secret(kDeviceXWing), kem.secretKey);
  secrets_->put(secret(kDeviceX25519), x25519.secretKey);
  preferences_->setDeviceIdentity(identity.serialise());
  return DeviceKeys(std::move(identity), signing.secretKey, x25519.secretKey, kem.secretKey);
}

std::optional<EpochKeys> SharedCalendarStore::calendarKeys() {
  const std::optional<SecretBytes> bytes = secrets_->get(secret(kMasterKeys));
  if (!bytes) return std::nullopt;
  // A missing record and one that does not parse both give nothing.
  return EpochKeys::deserialise(*bytes);
}

std::optional<MembershipLog> SharedCalendarStore::membershipLog() {
  const std::optional<Bytes> bytes = preferences_->membershipLog();
  if (!bytes) return std::nullopt;
  // Errors from parsing reach the caller; `storedLogOrNothing` is the variant that turns them into
  // nothing.
  return MembershipLog::deserialise(*bytes);
}

std::optional<DeviceIdentity> SharedCalendarStore::memberIdentity(const std::string& deviceId) {
  const MemberTable table = membersById();
  auto it = table.find(deviceId);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> SharedCalendarStore::memberDeviceIds() {
  std::set<std::string> ids;
  for (const auto& member : membersById()) ids.insert(member.first);
  return ids;
}

SharedCalendarStore::MemberTable SharedCalendarStore::membersById() {
  // The table is cached against the exact log bytes, so the same bytes skip parsing and
  // verification; an empty table from a bad log is cached too.
  return syncLock_.withLock([this]() -> MemberTable {
    std::optional<Bytes> bytes = preferences_->membershipLog();
    if (!bytes) return {};
    if (membersCache_ && membersCache_->first == *bytes) return membersCache_->second;
    MemberTable table;
    try {
      const MembershipLog log = MembershipLog::deserialise(*bytes);
      // Only a log whose every entry verifies names members: an unverified one could bring in
      // an identity nobody admitted.
      if (kiv::membership::isValid(log.strictWalk(crypto_).verification)) {
        for (DeviceIdentity& identity : log.activeIdentities(crypto_)) {
          table.insert_or_assign(deviceIdOf(identity), std::move(identity));
        }
      }
    } catch (const std::exception&) {
      // An error partway through the loop must not leave some members in the table.
      table.clear();
    }
    // The bytes are moved into the cache only after they were compared.
    membersCache_.emplace(std::move(*bytes), table);
    return table;
  });
}

void SharedCalendarStore::acceptLog(const MembershipLog& log) {
  // The log is stored even when there are no calendar keys yet; with no keys, there is nothing to
  // extend.
  preferences_->setMembershipLog(log.serialise());
  const std::optional<EpochKeys> current = calendarKeys();
  if (!current) return;
  adopt(log, *current);
}

namespace {

// Copies every entry except `id`; `Map` must offer iteration and `put`.
template <typename Map>
Map without(const Map& map, const std::string& id) {
  Map out;
  for (const auto& [key, value] : map) {
    if (key != id) out.put(key, value);
  }
  return out;
}

}  // namespace

MembershipReconciliation SharedCalendarStore::reconcileMembership(const MembershipLog& peer) {
  using namespace kiv::membership;
  const std::optional<MembershipLog> local = membershipLog();
  // With no local log, the relay's log is not taken as a starting point.
  if (!local) {
    logger::Logger::warning(
        logger::LogTags::CALENDAR_SHARING,
        "Membership: the vault holds no membership log; the relay's is not taken in its place");
    return {};
  }
  std::optional<SecretBytes> oldKey;
  // The current key is taken before `acceptLog` can replace the keys, so its relay slot can still
  // be retired afterwards.
  if (const std::optional<EpochKeys> keys = calendarKeys()) oldKey = keys->currentKey();

  std::optional<ForkResolution> resolution;
  try {
    // Loading or creating the device keys happens inside the `try`, so a failure there is also
    // logged and our branch is kept.
    const DeviceKeys keys = deviceKeys();
    resolution = local->resolveFork(crypto_, peer, keys);
  } catch (const std::exception&) {
    logger::Logger::error(logger::LogTags::CALENDAR_SHARING,
                          "Membership: fork resolution failed; keeping our branch", std::nullopt,
                          std::current_exception());
    return {false, true, false, {}, {}};
  }

  if (const auto* notForked = std::get_if<NotForked>(&resolution->value)) {
    const Reconciliation& how = notForked->reconciliation;
    // The peer's log extends ours, so it is taken as it stands; other outcomes that are not forks
    // keep ours, and only Unrelated and InvalidBranch are logged.
    if (std::holds_alternative<TheyExtendUs>(how)) {
      acceptLog(peer);
      return {true, false, false, {}, {}};
    }
    const char* refused = std::holds_alternative<Unrelated>(how)       ? "Unrelated"
                          : std::holds_alternative<InvalidBranch>(how) ? "InvalidBranch"
                                                                       : nullptr;
    if (refused != nullptr) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                              std::string("Membership: refused a log (") + refused + ")");
    }
    return {};
  }
  // Fork resolution left this device out.
  if (std::holds_alternative<ResolverExcluded>(resolution->value)) return {false, true, true, {}, {}};

  const Resolved& resolved = std::get<Resolved>(resolution->value);
  acceptLog(resolved.log);
  // When resolution changed the context key, the old key's relay slot is recorded as retired at
  // the current clock time.
  if (oldKey && resolved.newContextKey) {
    RetiredSlots::Map retired = RetiredSlots::decode(preferences_->retiredRelaySlots());
    retired.put(relay::RelaySlot::slotId(crypto_, *oldKey), clock_());
    preferences_->setRetiredRelaySlots(RetiredSlots::encode(retired));
  }
  // For each revoked id, the member names and last-seen maps are decoded, stripped of that id and
  // stored again.
  for (const std::string& id : resolved.revoked) {
    preferences_->setMemberNames(
        MemberNames::encode(without(MemberNames::decode(preferences_->memberNames()), id)));
    preferences_->setMemberLastSeen(
        MemberLastSeen::encode(without(MemberLastSeen::decode(preferences_->memberLastSeen()), id)));
  }
  return {true, true, false, std::vector<std::string>(resolved.revoked.begin(), resolved.revoked.end()),
          std::vector<std::string>(resolved.additionsLost.begin(), resolved.additionsLost.end())};
}

void SharedCalendarStore::adoptKeysOfStoredLog() {
  const std::optional<EpochKeys> current = calendarKeys();
  // With no calendar keys there is nothing to extend.
  if (!current) return;
  if (const std::optional<MembershipLog> log = storedLogOrNothing()) adopt(*log, *current);
}

std::optional<MembershipLog> SharedCalendarStore::storedLogOrNothing() {
  try {
    return membershipLog();
  } catch (const std::exception&) {
    return std::nullopt;  // the mailbox meets it when it next compares logs
  }
}

void SharedCalendarStore::adopt(const MembershipLog& log, const EpochKeys& current,
                                const std::optional<DeviceKeys>& device) {
  // An empty log carries no keys; `keysCarriedBy` would otherwise read the first entry's suite.
  if (log.entries().empty()) return;
  // Calls `loadOrCreateDeviceKeys` directly rather than `deviceKeys`, so `syncLock_` is not taken
  // here.
  std::optional<EpochKeys> merged = keysCarriedBy(log, current, device ? *device : loadOrCreateDeviceKeys());
  if (!merged) return;
  // The epochs gained; for example, 3 known epochs merged into 5 logs 2.
  const std::size_t added = merged->epochs().size() - current.epochs().size();
  secrets_->put(secret(kMasterKeys), merged->serialise());
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING, "Membership: adopted " + std::to_string(added) +
                                                               " rotated key(s), now at epoch " +
                                                               std::to_string(merged->currentEpoch()));
}

std::optional<EpochKeys> SharedCalendarStore::keysCarriedBy(const MembershipLog& log,
                                                            const EpochKeys& current,
                                                            const DeviceKeys& keys) {
  // Walks the log and numbers epochs: ADD, RULES, CHECKPOINT and a REVOKE without wrapped keys do
  // not advance the count, while any other op does, even one without keys. For example ADD, REVOKE
  // with keys, CHECKPOINT, SUITE_UPGRADE gives epochs 1 and 2.
  const auto& registry = kiv::suite::SuiteRegistry::instance();
  // The suite starts as the first entry's subject suite and changes at each upgrade that parses to
  // a registered suite.
  const kiv::suite::ProtocolSuite* suite = &registry.require(log.entries().front().subject().suite());
  std::map<std::int32_t, SecretBytes> unwrapped;
  std::int32_t epoch = 0;
  for (const auto& entry : log.entries()) {
    const MembershipOp op = entry.op();
    if (op == MembershipOp::ADD || op == MembershipOp::RULES || op == MembershipOp::CHECKPOINT) continue;
    if (op == MembershipOp::REVOKE && !entry.wrappedKeys()) continue;
    ++epoch;
    if (!entry.wrappedKeys()) continue;
    ByteView blob = *entry.wrappedKeys();
    std::optional<kiv::membership::SuiteUpgradePayload> upgrade;
    if (op == MembershipOp::SUITE_UPGRADE) {
      upgrade = kiv::membership::SuiteUpgradePayload::parse(blob);
      // An upgrade that does not parse, or that names an unregistered suite, still counts its
      // epoch but gives no key and leaves the suite as it was.
      if (!upgrade || !registry.contains(upgrade->toSuite)) continue;
      suite = &registry.require(upgrade->toSuite);
      blob = upgrade->wrappedKeys;
    }
    // Nothing is unwrapped when the blob holds no key for this device.
    if (auto key = kiv::membership::WrappedKeys::unwrapFor(crypto_, *suite, blob, keys)) {
      unwrapped.insert_or_assign(epoch, std::move(*key));
    }
  }
  std::map<std::int32_t, SecretBytes> merged;
  for (std::int32_t known : current.epochs()) merged.emplace(known, *current.get(known));
  bool newer = false;
  for (auto& [at, key] : unwrapped) {
    // Only epochs above the current one are taken, and known epochs are never overwritten: with
    // current epoch 2 and unwrapped keys for 1, 2 and 3, only 3 is added.
    if (at > current.currentEpoch()) {
      merged.insert_or_assign(at, std::move(key));
      newer = true;
    }
  }
  // Nothing newer gives nothing, so `adopt` does not rewrite the stored keys.
  if (!newer) return std::nullopt;
  return EpochKeys(merged);
}

void SharedCalendarStore::storeCalendarKeyring(const sync::CalendarKeyring& keyring) {
  secrets_->put(secret(kCalendarKeyring), encodeKeyring(keyring));
}

std::optional<sync::CalendarKeyring> SharedCalendarStore::calendarKeyring() {
  const std::optional<SecretBytes> bytes = secrets_->get(secret(kCalendarKeyring));
  if (!bytes) return std::nullopt;
  // A keyring that does not decode is logged and treated as missing rather than failing the
  // caller.
  try {
    return decodeKeyring(*bytes);
  } catch (const std::exception&) {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING,
                            "Membership: the calendar keyring did not read; starting without it");
    return std::nullopt;
  }
}

sync::LaneMarks SharedCalendarStore::loadPeerAcks() {
  // The partner marks are a JSON object from lane to a 32-bit integer; a missing record, a value
  // that is not an object, or any bad member all give empty marks.
  const std::optional<std::string> text = preferences_->partnerAckedMarks();
  if (!text) return {};
  try {
    const json::Json object = json::parseJson(*text, "partner marks");
    if (!object.is_object()) return {};
    sync::LaneMarks marks;
    std::size_t i = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
      // `i` is the member's position, used to place parse errors.
      const json::JsonPlace place{"partner marks", "", i};
      json::checkKey(it.key(), place);
      marks.put(it.key(), json::readInt32(it.value(), place));
    }
    return marks;
  } catch (const std::exception&) {
    return {};
  }
}

void SharedCalendarStore::savePeerAcks(const sync::LaneMarks& marks) {
  // The whole object is written again on each save.
  json::Json object = json::Json::object();
  for (const auto& [lane, mark] : marks) json::appendMember(object, lane, json::Json(mark));
  preferences_->setPartnerAckedMarks(json::dumpJson(object, "partner marks"));
}

sync::PeerAckLedger SharedCalendarStore::peerAckLedger(const std::string& lane) {
  // The ledger reads and writes through this store on every call and keeps `this`, so it must not
  // outlive the store.
  return sync::PeerAckLedger(
      lane, [this] { return loadPeerAcks(); }, [this](const sync::LaneMarks& marks) { savePeerAcks(marks); });
}

std::unique_ptr<sync::SyncEngine> SharedCalendarStore::syncEngine(
    std::shared_ptr<sync::LaneStore> lanes, std::shared_ptr<kiv::envelope::FreshnessStore> freshness) {
  std::optional<EpochKeys> keys = calendarKeys();
  // No calendar keys means the calendar is not shared yet, so there is no engine.
  if (!keys) return nullptr;
  DeviceKeys device = deviceKeys();
  // A log stored just before a crash may carry keys that were never stored beside it.
  if (const std::optional<MembershipLog> log = storedLogOrNothing()) {
    // The loaded device keys are passed in to avoid loading them again, and the keys are read back
    // because `adopt` may have stored newer ones.
    adopt(*log, *keys, device);
    keys = calendarKeys();
  }
  std::string deviceId = deviceIdOf(device.identity());
  std::optional<sync::CalendarKeyring> keyring = calendarKeyring();
  // The callbacks keep `this`, so the engine must not outlive this store.
  return std::make_unique<sync::SyncEngine>(
      crypto_, std::move(deviceId), std::move(lanes), std::move(freshness), std::move(device),
      [this](const std::string& id) { return memberIdentity(id); },
      [this](const sync::CalendarKeyring& ring) { storeCalendarKeyring(ring); }, std::move(*keys),
      std::move(keyring));
}

}  // namespace vostrelle::sharing::storage
