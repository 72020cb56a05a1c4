/*
 * Exercises the shared calendar store over a vault held in memory: the keyring record format, the
 * creation, recovery and refusal of device keys, the storing of logs and the adoption of the keys
 * they carry (across a crash too), member lookup, partner marks, the sealed secret store and the
 * reconciliation of membership logs. Each test builds a `Vault`, which stacks a record map, a
 * storage that can fail or crash on a chosen write, a sealed store and sealed preferences under
 * one `SharedCalendarStore`. Tests damage or copy records through `memory` directly, bypassing the
 * store, and check writes and their order through `storage`.
 */
#include "sharing/storage/shared_calendar_store.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/pq_glue.h"
#include "kiv/hybrid_signature.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/membership/membership_test_logs.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/test_support.h"
#include "sharing/relay/relay_records.h"
#include "sharing/storage/sealed/sealed_secret_store.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/storage/test_support.h"
#include "sharing/storage/testdata/vault_vectors.h"
#include "sharing/sync/engine_test_support.h"

namespace vostrelle::sharing::storage {
namespace {

using diagnostics::LogLevel;
using kiv::envelope::EpochKeys;
using kiv::identity::DeviceKeys;
using kiv::membership::MembershipEntry;
using kiv::membership::MembershipLog;
using kiv::membership::MembershipOp;
using sync::CalendarKeyring;
using sync::testing::CapturedLog;
using sync::testing::epochKeys;
using sync::testing::keyOf;
using testing::Crash;
using testing::FaultyStorage;
using testing::MemoryStorage;
using vostrelle::test::errorMessageOf;

// A vault over records in memory, and the store as the headless sync builds it.
struct Vault {
  // The raw records, keyed by the sealed store's record keys; tests read, copy, erase and
  // overwrite them here to make damaged vaults.
  std::shared_ptr<MemoryStorage> memory = std::make_shared<MemoryStorage>();
  // Wraps the same records; its `failAt`, `crash` and `failRemoves` make a chosen write or removal
  // fail, and it counts and lists the writes that reach the records.
  std::shared_ptr<FaultyStorage> storage = std::make_shared<FaultyStorage>(memory);
  std::shared_ptr<sealed::SealedStore> store = testing::vaultStore(storage);
  std::shared_ptr<sealed::SealedSharingPreferences> preferences =
      std::make_shared<sealed::SealedSharingPreferences>(store);
  // Declared last so that `reopen`, which reads `store` and `preferences`, runs after both are
  // initialised; members are initialised in declaration order.
  std::unique_ptr<SharedCalendarStore> calendar = reopen();

  // A fresh store over the same vault, as after a restart: nothing held in memory by the old one
  // carries over; the clock can be fixed to make stored times predictable.
  std::unique_ptr<SharedCalendarStore> reopen(
      SharedCalendarStore::Clock clock = &SharedCalendarStore::systemClock) const {
    return std::make_unique<SharedCalendarStore>(
        kiv::provider(), std::make_shared<sealed::SealedSecretStore>(store), preferences, std::move(clock));
  }
  // This device becomes `keys`.
  void install(const DeviceKeys& keys) const {
    // Same write order as device-key creation: the three secrets first, the identity last, so an
    // installed device looks like one that was made here.
    store->putChecked("vostrelle/v2/device-signing", keys.signingSecretKey());
    store->putChecked("vostrelle/v1/device-x25519", keys.x25519SecretKey());
    store->putChecked("vostrelle/v1/device-xwing", keys.kemSecretKey());
    preferences->setDeviceIdentity(keys.identity().serialise());
  }
  void putKeys(const EpochKeys& keys) const {
    store->putChecked("vostrelle/v2/master-keys", keys.serialise());
  }
  // Dereferences the stored keys, so it may only be called where calendar keys are known to be
  // stored.
  std::vector<std::int32_t> storedEpochs() const { return calendar->calendarKeys()->epochs(); }
  // The key under which the sealed store files a record in `memory`, needed to erase or overwrite
  // a record without going through the store.
  std::string keyOfRecord(std::string_view record) const { return store->keyFor(std::string(record)); }
};

// The record keys in the order a device-key creation writes them: signing, X-Wing, X25519 secrets,
// then the identity.
std::vector<std::string> deviceRecords(const Vault& vault) {
  return {vault.keyOfRecord("vostrelle/v2/device-signing"), vault.keyOfRecord("vostrelle/v1/device-xwing"),
          vault.keyOfRecord("vostrelle/v1/device-x25519"), vault.keyOfRecord("device_identity")};
}

TEST(CalendarKeyring, TheRecordMatchesTheIndependentlyWrittenOne) {
  // A record written apart from this code, so encoding and decoding are checked against bytes they
  // did not produce.
  const Bytes record = fromHex(testing::vaultVector("vostrelle/v1/calendar-keyring").plaintextHex);
  const CalendarKeyring keyring = SharedCalendarStore::decodeKeyring(record);
  EXPECT_EQ(keyring.ownDeviceId(), "aaaa");
  EXPECT_EQ(keyring.ownKeys().epochs(), std::vector<std::int32_t>{0});
  ASSERT_EQ(keyring.received().size(), 1u);
  EXPECT_EQ(toHex(*keyring.received().at("bbbb").get(0)),
            "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");
  // Encoding the decoded keyring gives back the very same bytes.
  EXPECT_EQ(SharedCalendarStore::encodeKeyring(keyring), toSecret(record));

  // Received devices are written in ascending order, whatever order they came in.
  CalendarKeyring::Received received;
  received.emplace("b", epochKeys({0}));
  received.emplace("a", epochKeys({0}));
  const SecretBytes encoded =
      SharedCalendarStore::encodeKeyring(CalendarKeyring("own", epochKeys({0}), received));
  const std::string text(asText(encoded));
  // Each pattern is a frame of one byte: a 4-byte big-endian length of 1 followed by the id, so
  // the search finds the device-id frames of "a" and "b" and compares where they start.
  EXPECT_LT(text.find(std::string("\0\0\0\1a", 5)), text.find(std::string("\0\0\0\1b", 5)));
}

TEST(CalendarKeyring, ADefectiveRecordReadsAsNoKeyringWithAWarning) {
  const SecretBytes good = SharedCalendarStore::encodeKeyring(CalendarKeyring("own", epochKeys({0, 1})));
  SecretBytes format2 = good;
  format2[0] = 2;
  SecretBytes badKeys = good;
  // Index 0 is the format byte, 1 to 4 the own id's length, 5 to 7 "own", 8 to 11 the own keys'
  // length; so 12 is the own keys' first byte and 15 lies three bytes into them.
  badKeys[5 + 3 + 4 + 3] ^= 0xff;  // inside the own keys' first epoch frame
  struct Case {
    const char* name;
    SecretBytes record;
    const char* error;
  } cases[] = {
      {"format 2", format2, "Unknown keyring format"},
      {"cut in a field", SecretBytes(good.begin(), good.end() - 1), nullptr},
      {"own keys that do not parse", badKeys, "Required value was null."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error != nullptr) {
      // The cut record has no single expected message, so it is checked only through the store's
      // path below, where every defect has to give the same result.
      EXPECT_EQ(errorMessageOf([&] { SharedCalendarStore::decodeKeyring(c.record); }), c.error);
    }
    Vault vault;
    vault.store->putChecked("vostrelle/v1/calendar-keyring", c.record);
    CapturedLog log;
    EXPECT_FALSE(vault.calendar->calendarKeyring().has_value());
    // Whatever the defect, the store reads no keyring and gives this one warning.
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              std::vector<std::string>{"Membership: the calendar keyring did not read; starting without it"});
  }
  // A record that ends right after the own keys holds no pairs of received keys.
  EXPECT_TRUE(SharedCalendarStore::decodeKeyring(good).received().empty());
}

TEST(SharedCalendarStore, CreatesDeviceKeysOnceSecretsFirstAndTheIdentityLast) {
  Vault vault;
  const DeviceKeys keys = vault.calendar->deviceKeys();
  // The writes list proves the order: the three secrets and then the identity, and nothing else.
  EXPECT_EQ(vault.storage->written, deviceRecords(vault));
  EXPECT_EQ(keys.identity().signingKey().size(), 1984u);
  EXPECT_EQ(keys.identity().kemKey().size(), 1216u);
  EXPECT_EQ(SharedCalendarStore::deviceIdOf(keys.identity()),
            toHex(ByteView(keys.identity().signingKey()).first(8)));

  // A new store over the vault reads the keys stored earlier instead of making new ones.
  const DeviceKeys again = vault.reopen()->deviceKeys();
  EXPECT_EQ(again.identity().serialise(), keys.identity().serialise());
  EXPECT_EQ(again.signingSecretKey(), keys.signingSecretKey());
  // Still four writes: reading existing keys writes nothing.
  EXPECT_EQ(vault.storage->written.size(), 4u);
}

TEST(SharedCalendarStore, NeverReplacesDeviceKeysThatAreThereButDoNotRead) {
  Vault reference;
  const DeviceKeys keys = reference.calendar->deviceKeys();
  // An identity whose signing key differs from this device's, with the other keys and the
  // signature taken from it, so it no longer matches the stored secrets.
  const Bytes oldIdentity =
      kiv::identity::DeviceIdentity(kiv::suite::SuiteId::SUITE_1, Bytes(1952, 1), keys.identity().x25519Key(),
                                    keys.identity().kemKey(), keys.identity().bindingSignature())
          .serialise();
  struct Case {
    const char* name;
    std::function<void(Vault&)> damage;
  } cases[] = {
      {"a missing X25519 secret",
       [](Vault& v) { v.memory->records.erase(v.keyOfRecord("vostrelle/v1/device-x25519")); }},
      {"a damaged signing secret",
       [](Vault& v) { v.memory->records[v.keyOfRecord("vostrelle/v2/device-signing")] = "AAAA"; }},
      {"a damaged identity", [](Vault& v) { v.memory->records[v.keyOfRecord("device_identity")] = "AAAA"; }},
      {"an identity of the old size", [&](Vault& v) { v.preferences->setDeviceIdentity(oldIdentity); }},
      {"another device's X25519 secret",
       [](Vault& v) { v.store->putChecked("vostrelle/v1/device-x25519", Bytes(32, 7)); }},
      // Without the identity, secrets that do not give their public keys recover nothing.
      {"no identity and a damaged signing secret",
       [](Vault& v) {
         v.memory->records.erase(v.keyOfRecord("device_identity"));
         SecretBytes signing = *v.store->get("vostrelle/v2/device-signing");
         signing[32 + 200] ^= 1;  // inside the ML-DSA key's s1
         v.store->putChecked("vostrelle/v2/device-signing", signing);
       }},
      {"no identity and a signing secret of the wrong size",
       [](Vault& v) {
         v.memory->records.erase(v.keyOfRecord("device_identity"));
         v.store->putChecked("vostrelle/v2/device-signing", Bytes(64, 1));
       }},
      {"no identity and no signing secret",
       [](Vault& v) {
         v.memory->records.erase(v.keyOfRecord("device_identity"));
         v.memory->records.erase(v.keyOfRecord("vostrelle/v2/device-signing"));
       }},
      {"no identity and no KEM secret",
       [](Vault& v) {
         v.memory->records.erase(v.keyOfRecord("device_identity"));
         v.memory->records.erase(v.keyOfRecord("vostrelle/v1/device-xwing"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    // Each case starts from a copy of a complete, working device and then damages one part of it.
    vault.memory->records = reference.memory->records;
    c.damage(vault);
    const auto records = vault.memory->records;
    // Each damage is refused with the same error rather than answered with new keys.
    EXPECT_EQ(errorMessageOf<StateError>([&] { vault.calendar->deviceKeys(); }), "device keys unreadable");
    // The refusal writes, replaces and removes nothing in the vault.
    EXPECT_EQ(vault.memory->records, records);
  }
}

TEST(SharedCalendarStore, ACreationCutShortIsMadeAgainAndThenKept) {
  // One pass for each of the four writes of a creation, crashing on that write.
  for (std::size_t crashAt = 1; crashAt <= 4; ++crashAt) {
    SCOPED_TRACE(crashAt);
    Vault vault;
    // The write numbered `crashAt` fails, and with `crash` set it throws `Crash` as a process end
    // would.
    vault.storage->failAt = crashAt;
    vault.storage->crash = true;
    EXPECT_THROW(vault.calendar->deviceKeys(), Crash);
    vault.storage->failAt = 0;
    // What reached the vault before the crash, kept to check later that surviving secrets are not
    // replaced.
    const auto secretsWritten = vault.memory->records;
    CapturedLog log;
    const DeviceKeys keys = vault.reopen()->deviceKeys();
    // A crash on the first write leaves nothing, so the next call is a plain creation without a
    // warning; after a later crash one or more records exist and one warning is given.
    EXPECT_EQ(log.messages(LogLevel::WARNING).size(), crashAt > 1 ? 1u : 0u);
    // Once made, the keys stay: a further reopen returns the same identity.
    EXPECT_EQ(vault.reopen()->deviceKeys().identity().serialise(), keys.identity().serialise());
    if (crashAt == 4) {
      // Every secret was written: they are kept, and only the identity is made.
      for (const auto& [record, value] : secretsWritten) EXPECT_EQ(vault.memory->records.at(record), value);
      EXPECT_EQ(log.messages(LogLevel::WARNING),
                std::vector<std::string>{
                    "Membership: this device's identity was missing; recovered it from its keys"});
    }
  }
}

// The identity of `keys` with another valid binding signature, as a randomised signer makes.
kiv::identity::DeviceIdentity resigned(const DeviceKeys& keys) {
  // Builds a second valid identity for the same keys, so recovery from the log can be told apart
  // from remaking the identity out of the secrets.
  const auto& identity = keys.identity();
  const Bytes message = kiv::identity::DeviceIdentity::bindingMessage(
      identity.suite(), identity.signingKey(), identity.x25519Key(), identity.kemKey(),
      kiv::ProtocolNamespace::defaultNamespace());
  // The signing secret holds the Ed25519 secret in its first 32 bytes and the ML-DSA secret after
  // them, as the two signing calls below use it.
  const SecretBytes secret = keys.signingSecretKey();
  Bytes signature = kiv::provider().ed25519Sign(ByteView(secret).first(32), message);
  Bytes ml(3309);
  // A fixed randomness value for the signer, giving a signature other than the stored identity's,
  // which the ASSERT_NE below checks.
  const std::uint8_t rnd[32] = {7};
  EXPECT_EQ(kiv_mldsa65_sign_derand(ml.data(), message.data(), message.size(), rnd, secret.data() + 32), 0);
  signature.insert(signature.end(), ml.begin(), ml.end());
  // The resulting hybrid signature must verify for the identity's signing key, or the identity
  // would not be a valid one.
  EXPECT_TRUE(kiv::HybridSignature::verify(kiv::provider(), identity.signingKey(), message, signature));
  return {identity.suite(), identity.signingKey(), identity.x25519Key(), identity.kemKey(), signature};
}

// The identity record alone is lost: the device keeps its keys, with the identity others hold
// when the stored log names it, else the one its keys make again; never a new device.
TEST(SharedCalendarStore, AMissingIdentityIsRecoveredFromTheLogOrTheSecrets) {
  Vault reference;
  const DeviceKeys keys = reference.calendar->deviceKeys();
  const auto other = sync::testing::deviceKeys(1);
  const kiv::identity::DeviceIdentity inLog = resigned(keys);
  // Were the two identities equal, the first case could not show that the log's entry, not a
  // remade identity, was taken.
  ASSERT_NE(inLog.serialise(), keys.identity().serialise());
  struct Case {
    const char* name;
    std::optional<MembershipLog> log;
    Bytes expected;
  } cases[] = {
      {"named by the log",
       kiv::testing::genesisLog(kiv::provider(), DeviceKeys(inLog, keys.signingSecretKey(),
                                                            keys.x25519SecretKey(), keys.kemSecretKey())),
       inLog.serialise()},
      {"a log of others", kiv::testing::genesisLog(kiv::provider(), other), keys.identity().serialise()},
      {"no log", std::nullopt, keys.identity().serialise()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    vault.memory->records = reference.memory->records;
    // Only the identity record goes; all three secrets stay, which is the case where recovery
    // applies.
    vault.memory->records.erase(vault.keyOfRecord("device_identity"));
    // The log goes into preferences before the store is reopened, so the recovery can find this
    // device's entry in it.
    if (c.log) vault.preferences->setMembershipLog(c.log->serialise());
    const auto secrets = vault.memory->records;

    CapturedLog log;
    const DeviceKeys recovered = vault.reopen()->deviceKeys();
    EXPECT_EQ(recovered.identity().serialise(), c.expected);
    EXPECT_EQ(recovered.signingSecretKey(), keys.signingSecretKey());
    // All three cases give the same warning, whether the identity came from the log or was remade.
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              std::vector<std::string>{
                  "Membership: this device's identity was missing; recovered it from its keys"});
    // The record is back and every secret is as it was.
    EXPECT_EQ(vault.preferences->deviceIdentity(), c.expected);
    // Recovery writes the identity back but replaces none of the secrets.
    for (const auto& [record, value] : secrets) EXPECT_EQ(vault.memory->records.at(record), value);
    EXPECT_EQ(vault.reopen()->deviceKeys().identity().serialise(), c.expected);
  }
}

// A log of: ADD, ROTATE (keys for this device), REVOKE without keys, ROTATE (keys for another
// device only), SUITE_UPGRADE (to a known suite, keys for this device).
MembershipLog rotations(const DeviceKeys& self, const DeviceKeys& other) {
  const auto& provider = kiv::provider();
  const auto& suite = kiv::suite::Suite1::instance();
  // Wraps key `keyOf(epoch, 9)` for one device, so a key a log carries can be told apart from the
  // `keyOf(epoch)` keys the vault is given.
  const auto wrap = [&](const DeviceKeys& to, std::int32_t epoch) {
    return kiv::membership::WrappedKeys::wrapFor(provider, suite, {to.identity()}, keyOf(epoch, 9));
  };
  // The upgrade carries the epoch-3 key wrapped for this device, and names the same suite on both
  // sides.
  kiv::membership::SuiteUpgradePayload upgrade{wrap(self, 3), 3, suite.id(), suite.id()};
  std::vector<MembershipEntry> entries;
  const auto add = [&](MembershipOp op, std::optional<Bytes> payload) {
    // Each entry links to the chain hash of the one before it; the first uses the genesis value,
    // so the log forms one chain.
    const Bytes previous =
        entries.empty() ? MembershipEntry::genesisPreviousHash()
                        : entries.back().chainHash(provider, kiv::ProtocolNamespace::defaultNamespace());
    entries.push_back(
        kiv::testing::signedEntry(provider, previous, op, self.identity(), std::move(payload), self));
  };
  add(MembershipOp::ADD, std::nullopt);
  add(MembershipOp::ROTATE, wrap(self, 1));
  add(MembershipOp::REVOKE, std::nullopt);
  add(MembershipOp::ROTATE, wrap(other, 2));
  add(MembershipOp::SUITE_UPGRADE, upgrade.serialise());
  return MembershipLog(std::move(entries));
}

TEST(SharedCalendarStore, AcceptingALogAdoptsTheNewerKeysItCarriesForThisDevice) {
  Vault vault;
  const DeviceKeys self = vault.calendar->deviceKeys();
  const MembershipLog log = rotations(self, sync::testing::deviceKeys(1));
  vault.putKeys(epochKeys({0, 1}));
  CapturedLog captured;
  vault.calendar->acceptLog(log);
  EXPECT_EQ(vault.preferences->membershipLog(), log.serialise());
  // Epoch 1 was already stored; epoch 2 is wrapped only for the other device; epoch 3 from the
  // upgrade is new, so exactly one key is adopted and the epochs become 0, 1 and 3.
  EXPECT_EQ(vault.storedEpochs(), (std::vector<std::int32_t>{0, 1, 3}));
  // The log's epoch-1 key is `keyOf(1, 9)`, yet the stored `keyOf(1)` stays: only epochs beyond
  // the stored ones are adopted.
  EXPECT_EQ(*vault.calendar->calendarKeys()->get(1), keyOf(1));  // the stored key of 1 stays
  EXPECT_EQ(*vault.calendar->calendarKeys()->get(3), keyOf(3, 9));
  EXPECT_EQ(
      captured.lines(),
      std::vector<std::string>{"DEBUG CalendarSharing Membership: adopted 1 rotated key(s), now at epoch 3"});

  // Nothing newer: the keys stay and nothing is said.
  const std::size_t writes = vault.storage->writes;
  CapturedLog quiet;
  vault.calendar->acceptLog(log);
  // One more write, the log itself; the keys are not written again when nothing newer is carried.
  EXPECT_EQ(vault.storage->writes, writes + 1);
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(SharedCalendarStore, AcceptingALogWithoutStoredKeysOnlyStoresTheLog) {
  Vault vault;
  const MembershipLog log = kiv::testing::genesisLog(kiv::provider(), sync::testing::deviceKeys(0));
  vault.calendar->acceptLog(log);
  // With no stored calendar keys there is nothing to extend, so the log record is the only write.
  EXPECT_EQ(vault.storage->written, std::vector<std::string>{vault.keyOfRecord("membership_log")});
}

TEST(SharedCalendarStore, KeysOfALogStoredJustBeforeACrashAreAdoptedWhenTheEngineIsMade) {
  Vault vault;
  const DeviceKeys self = vault.calendar->deviceKeys();
  vault.putKeys(epochKeys({0, 1}));
  vault.store->putChecked("calendar_id", asBytes("cal-1"));
  // Counting from here, the first write stores the log and the second, the master keys, crashes.
  vault.storage->failAt = vault.storage->writes + 2;  // the master keys, after the log
  vault.storage->crash = true;
  EXPECT_THROW(vault.calendar->acceptLog(rotations(self, sync::testing::deviceKeys(1))), Crash);
  vault.storage->failAt = 0;

  vault.calendar = vault.reopen();
  // The crash left the log stored but the keys as they were.
  EXPECT_EQ(vault.storedEpochs(), (std::vector<std::int32_t>{0, 1}));
  auto engine = vault.calendar->syncEngine(
      std::make_shared<sync::InMemoryLaneStore>("cal-1"),
      std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock()));
  ASSERT_NE(engine, nullptr);
  // Making the engine adopts what the stored log carries first, so it starts at epoch 3 and the
  // keys are stored as well.
  EXPECT_EQ(engine->keys()->currentEpoch(), 3);
  EXPECT_EQ(vault.storedEpochs(), (std::vector<std::int32_t>{0, 1, 3}));
  // The engine runs as this device, named by its device id.
  EXPECT_EQ(engine->device(), SharedCalendarStore::deviceIdOf(self.identity()));
}

TEST(SharedCalendarStore, NoEngineWithoutCalendarKeys) {
  Vault vault;
  EXPECT_EQ(vault.calendar->syncEngine(
                std::make_shared<sync::InMemoryLaneStore>("cal-1"),
                std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock())),
            nullptr);
  // Nothing was written: without calendar keys no engine is made and no device keys are created
  // either.
  EXPECT_TRUE(vault.memory->records.empty());
}

TEST(SharedCalendarStore, MembersComeOnlyFromALogThatVerifies) {
  Vault vault;
  const DeviceKeys self = vault.calendar->deviceKeys();
  const std::string selfId = SharedCalendarStore::deviceIdOf(self.identity());
  const auto& other = sync::testing::deviceKeys(1);
  const std::string otherId = SharedCalendarStore::deviceIdOf(other.identity());
  // Without a stored log there are no members, not even this device.
  EXPECT_EQ(vault.calendar->memberIdentity(selfId), std::nullopt);

  vault.preferences->setMembershipLog(kiv::testing::genesisLog(kiv::provider(), self).serialise());
  EXPECT_EQ(vault.calendar->memberIdentity(selfId)->serialise(), self.identity().serialise());
  EXPECT_EQ(vault.calendar->memberIdentity(otherId), std::nullopt);

  // A new log is seen by the next lookup.
  vault.preferences->setMembershipLog(kiv::testing::genesisLog(kiv::provider(), other).serialise());
  // The lookup follows the stored record, so after the log changes this device is no longer found.
  EXPECT_EQ(vault.calendar->memberIdentity(selfId), std::nullopt);
  EXPECT_EQ(vault.calendar->memberIdentity(otherId)->serialise(), other.identity().serialise());

  // One whose signature does not hold names no one, though it parses.
  const MembershipLog otherLog = kiv::testing::genesisLog(kiv::provider(), other);
  const MembershipEntry& genesis = otherLog.entries().front();
  Bytes forged = genesis.signature();
  // One flipped bit in the signature keeps the entry parseable but stops the log from verifying.
  forged[10] ^= 1;
  const MembershipLog unverified({MembershipEntry(genesis.previousHash(), genesis.op(), genesis.subject(),
                                                  genesis.wrappedKeys(), genesis.signerKey(), forged)});
  vault.preferences->setMembershipLog(unverified.serialise());
  EXPECT_EQ(vault.calendar->memberIdentity(otherId), std::nullopt);
  // Bytes that do not parse: the member lookup gives nothing, while `membershipLog` throws the
  // parser's error.
  vault.preferences->setMembershipLog(Bytes{1, 2, 3});
  EXPECT_EQ(vault.calendar->memberIdentity(otherId), std::nullopt);
  EXPECT_THROW(vault.calendar->membershipLog(), ArgumentError);
}

TEST(SharedCalendarStore, PartnerMarksAreACompactObjectAndAnythingElseIsNoMarks) {
  Vault vault;
  EXPECT_TRUE(vault.calendar->loadPeerAcks().empty());
  // Saving through a lane's ledger writes the marks as a compact JSON object.
  vault.calendar->peerAckLedger("A").save({{"A", 3}});
  EXPECT_EQ(vault.preferences->partnerAckedMarks(), R"({"A":3})");
  EXPECT_EQ(vault.calendar->loadPeerAcks(), (sync::LaneMarks{{"A", 3}}));
  // An array, a string value, a null value, a value one past the largest 32-bit signed integer and
  // a cut object all read as no marks at all.
  for (const char* text : {"[]", R"({"A":"3"})", R"({"A":null})", R"({"A":2147483648})", "{"}) {
    vault.preferences->setPartnerAckedMarks(std::string(text));
    EXPECT_TRUE(vault.calendar->loadPeerAcks().empty()) << text;
  }
}

TEST(SealedSecretStore, KeepsEachSecretAsASealedRecordUnderItsName) {
  Vault vault;
  sealed::SealedSecretStore secrets(vault.store);
  EXPECT_EQ(secrets.get("s"), std::nullopt);
  secrets.put("s", Bytes{1, 2, 3});
  EXPECT_EQ(vault.store->get("s"), (SecretBytes{1, 2, 3}));
  EXPECT_EQ(secrets.get("s"), (SecretBytes{1, 2, 3}));
  secrets.remove("s");
  EXPECT_EQ(secrets.get("s"), std::nullopt);
  // Removing a secret that was never stored is not an error.
  secrets.remove("never");

  // The next write fails, and removals fail too, so both calls below meet a failing vault and
  // report which record they could not change.
  vault.storage->failAt = vault.storage->writes + 1;
  vault.storage->failRemoves = true;
  EXPECT_EQ(errorMessageOf<StateError>([&] { secrets.put("s", Bytes{1}); }),
            "could not write " + vault.store->keyFor("s"));
  EXPECT_EQ(errorMessageOf<StateError>([&] { secrets.remove("s"); }), "could not remove the secret s");
}

namespace logs = kiv::membership::test_logs;
using Op = MembershipOp;

TEST(MembershipReconciliation, LogsThatHaveNotForkedAreAdoptedOrRefused) {
  const auto& d = logs::devices();
  // The base log extended by one entry in which F adds C.
  const MembershipLog longer = logs::entry(logs::base(), Op::ADD, d.f, d.c);
  // An entry whose previous hash links to no entry of the base, so the log does not form a valid
  // branch.
  const MembershipLog forged = logs::withEntry(
      logs::base(),
      kiv::testing::signedEntry(kiv::provider(), Bytes(32, 9), Op::ADD, d.c.identity(), std::nullopt, d.f));
  struct Case {
    const char* name;
    std::optional<MembershipLog> local;  // none: the vault's record is gone
    MembershipLog peer;
    MembershipReconciliation outcome;
    std::vector<std::string> lines;
    // The log the vault is to hold afterwards; nullptr when no record is to exist at all.
    const MembershipLog* stored;
  } cases[] = {
      {"the same", logs::base(), logs::base(), {}, {}, &logs::base()},
      {"they extend us", logs::base(), longer, {true, false, false, {}, {}}, {}, &longer},
      {"we extend them", longer, logs::base(), {}, {}, &longer},
      {"unrelated",
       logs::base(),
       kiv::testing::genesisLog(kiv::provider(), d.c),
       {},
       {"WARNING CalendarSharing Membership: refused a log (Unrelated)"},
       &logs::base()},
      {"invalid",
       logs::base(),
       forged,
       {},
       {"WARNING CalendarSharing Membership: refused a log (InvalidBranch)"},
       &logs::base()},
      // Nothing the vault holds vouches for the relay's log, however well it verifies on its own.
      {"none here, the relay's verifies",
       std::nullopt,
       longer,
       {},
       {"WARNING CalendarSharing Membership: the vault holds no membership log; the relay's is not taken in "
        "its place"},
       nullptr},
      {"none here, the relay's does not verify",
       std::nullopt,
       forged,
       {},
       {"WARNING CalendarSharing Membership: the vault holds no membership log; the relay's is not taken in "
        "its place"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    // This device is A, so reconciliation has device keys to work with.
    vault.install(d.a);
    if (c.local) vault.preferences->setMembershipLog(c.local->serialise());
    CapturedLog log;
    // Most cases expect the default outcome: nothing adopted, no fork, not excluded.
    EXPECT_EQ(vault.calendar->reconcileMembership(c.peer), c.outcome);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(vault.preferences->membershipLog(),
              c.stored ? std::optional<Bytes>(c.stored->serialise()) : std::nullopt);
  }
}

TEST(MembershipReconciliation, AResolvedForkRetiresTheOldSlotAndForgetsTheRevoked) {
  const auto& d = logs::devices();
  // Any-member rules; F adds C and D. The winner revokes D and adds E; the loser revokes B.
  MembershipLog common = logs::entry(logs::base(), Op::RULES, d.f, d.f, Bytes{2});
  common = logs::entry(logs::entry(common, Op::ADD, d.f, d.c), Op::ADD, d.f, d.d);
  const DeviceKeys& e = sync::testing::deviceKeys(3);
  // The winner: A revokes D and re-keys for F, A, B and C; B then adds E.
  MembershipLog winner = logs::entry(common, Op::REVOKE, d.a, d.d, logs::wrap({&d.f, &d.a, &d.b, &d.c}));
  winner = logs::entry(winner, Op::ADD, d.b, e);
  // The loser, held by this vault: F revokes B and re-keys for F, A, C and D.
  const MembershipLog loser = logs::entry(common, Op::REVOKE, d.f, d.b, logs::wrap({&d.f, &d.a, &d.c, &d.d}));
  const std::string b = logs::id(d.b);
  const std::string a = logs::id(d.a);
  const std::string eId = kiv::membership::memberId(e.identity().signingKey());

  Vault vault;
  vault.install(d.f);
  // A fixed clock, so the time stored for the retired relay slot is known: 1700000000000.
  vault.calendar = vault.reopen([] { return std::int64_t{1'700'000'000'000}; });
  vault.putKeys(epochKeys({0}));
  vault.preferences->setMembershipLog(loser.serialise());
  vault.preferences->setMemberNames(MemberNames::encode({{b, "Bo"}, {a, "Al"}}));
  // Unreadable last-seen times, which the reconciliation has to replace with an empty object.
  vault.preferences->setMemberLastSeen("not json");
  const MembershipReconciliation outcome = vault.calendar->reconcileMembership(winner);
  std::vector<std::string> revoked{b, eId};
  // The outcome's revoked ids are ascending, so the expected list is sorted the same way.
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(outcome, (MembershipReconciliation{true, true, false, revoked, {}}));
  // The stored log is the winner followed by three entries the resolution adds.
  EXPECT_EQ(vault.calendar->membershipLog()->entries().size(), winner.entries().size() + 3);
  // The relay slot of the old epoch-0 key is retired at the fixed clock time.
  EXPECT_EQ(vault.preferences->retiredRelaySlots(),
            R"({")" + relay::RelaySlot::slotId(kiv::provider(), keyOf(0)) + R"(":1700000000000})");
  // B's name is forgotten as one of the revoked; A's stays.
  EXPECT_EQ(vault.preferences->memberNames(), MemberNames::encode({{a, "Al"}}));
  EXPECT_EQ(vault.preferences->memberLastSeen(), "{}");
  // The winner's re-keying revocation and the resolution's rotation both carry a key for this device.
  EXPECT_EQ(vault.calendar->calendarKeys()->currentEpoch(), 2);

  // The device the winner revoked changes nothing.
  Vault revokedDevice;
  // D, revoked in the winning branch, is the one device this second vault holds.
  revokedDevice.install(d.d);
  revokedDevice.preferences->setMembershipLog(loser.serialise());
  EXPECT_EQ(revokedDevice.calendar->reconcileMembership(winner),
            (MembershipReconciliation{false, true, true, {}, {}}));
  // Having lost, D's vault keeps the loser's log unchanged.
  EXPECT_EQ(revokedDevice.preferences->membershipLog(), loser.serialise());
}

TEST(MembershipReconciliation, AFailedResolutionKeepsOurBranchAndSaysSo) {
  Vault vault;
  vault.preferences->setMembershipLog(logs::base().serialise());
  // An identity that does not read makes the device keys unreadable, so resolving the fork fails.
  vault.preferences->setDeviceIdentity(Bytes{1, 2, 3});  // device keys that do not read
  CapturedLog log;
  EXPECT_EQ(vault.calendar->reconcileMembership(
                logs::entry(logs::base(), Op::ADD, logs::devices().f, logs::devices().c)),
            (MembershipReconciliation{false, true, false, {}, {}}));
  EXPECT_EQ(log.messages(LogLevel::ERROR),
            std::vector<std::string>{"Membership: fork resolution failed; keeping our branch"});
  // The failed resolution leaves the stored log as it was.
  EXPECT_EQ(vault.preferences->membershipLog(), logs::base().serialise());
}

}  // namespace
}  // namespace vostrelle::sharing::storage
