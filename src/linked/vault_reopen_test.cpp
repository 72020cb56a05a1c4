// Reopening the vault from its files. After a crash at every write of a realistic sequence
// (create a calendar, append 100 envelopes, compact a partner lane, rotate the calendar key, keep
// a snapshot; the storage "crashes" at write N: that write and every later one never reach the
// disk) it must open with everything that was reported stored. With a damaged lane entry, a
// damaged preference and a missing epoch key it must open too, and say what it met.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "kiv/envelope/freshness_store.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/test_support.h"
#include "linked/native_file_storage.h"
#include "sharing/relay/http_relay_client.h"
#include "sharing/snapshot/snapshot_keeper.h"
#include "sharing/snapshot/snapshot_transfer.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/sealed/sealed_secret_store.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/storage/shared_calendar_store.h"
#include "sharing/storage/test_support.h"
#include "sharing/sync/engine_test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::linked {
namespace {

using kiv::identity::DeviceKeys;
using kiv::membership::MembershipEntry;
using kiv::membership::MembershipLog;
using kiv::membership::MembershipOp;
using sharing::snapshot::KeptSnapshot;
using sharing::snapshot::SealedSnapshotKeeper;
using sharing::storage::KeyValueStorage;
using sharing::storage::SharedCalendarStore;
using sharing::storage::sealed::SealedLaneStore;
using sharing::storage::sealed::SealedRead;
using sharing::storage::sealed::SealedSecretStore;
using sharing::storage::sealed::SealedSharingPreferences;
using sharing::storage::sealed::SealedStore;
using sharing::storage::testing::FaultyStorage;
using sharing::storage::testing::VaultDirectory;
using sharing::sync::LaneBase;
using sharing::sync::testing::keyOf;

constexpr int kOwnEnvelopes = 100;
constexpr int kPartnerEnvelopes = 20;
constexpr char kPartner[] = "device-partner";
constexpr char kSnapshot[] = R"({"cp":{"l":{},"r":[]}})";

// What the sequence was told had been stored, before the crash.
struct Reported {
  bool calendar = false;
  std::optional<Bytes> identity;
  std::string ownLane;
  std::vector<Bytes> own;
  int partner = 0;
  bool compacted = false;
  bool rotated = false;
  bool kept = false;
};

struct Stores {
  explicit Stores(std::shared_ptr<KeyValueStorage> storage)
      : store(sharing::storage::testing::vaultStore(storage)),
        preferences(std::make_shared<SealedSharingPreferences>(store)),
        calendar(kiv::provider(), std::make_shared<SealedSecretStore>(store), preferences),
        keeper(store) {}

  std::shared_ptr<SealedStore> store;
  std::shared_ptr<SealedSharingPreferences> preferences;
  SharedCalendarStore calendar;
  SealedSnapshotKeeper keeper;
};

std::shared_ptr<kiv::envelope::FreshnessStore> freshness() {
  return std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock());
}

MembershipLog rotated(const DeviceKeys& self) {
  const auto& provider = kiv::provider();
  MembershipLog log = kiv::testing::genesisLog(provider, self);
  const Bytes wrapped = kiv::membership::WrappedKeys::wrapFor(provider, kiv::suite::Suite1::instance(),
                                                              {self.identity()}, keyOf(1, 9));
  std::vector<MembershipEntry> entries = log.entries();
  entries.push_back(kiv::testing::signedEntry(
      provider, entries.back().chainHash(provider, kiv::ProtocolNamespace::defaultNamespace()),
      MembershipOp::ROTATE, self.identity(), wrapped, self));
  return MembershipLog(std::move(entries));
}

void runSequence(std::shared_ptr<KeyValueStorage> storage, Reported& reported) {
  Stores vault(storage);
  storage->setChecked("vostrelle/vault-root", "");
  vault.preferences->setCalendarId("cal-1");
  vault.store->putChecked("vostrelle/v2/master-keys", sharing::sync::testing::epochKeys({0}).serialise());
  reported.calendar = true;
  const DeviceKeys self = vault.calendar.deviceKeys();
  reported.identity = self.identity().serialise();
  vault.calendar.acceptLog(kiv::testing::genesisLog(kiv::provider(), self));

  auto lanes = SealedLaneStore::load("cal-1", vault.store);
  auto engine = vault.calendar.syncEngine(lanes, freshness());
  engine->rehydrate();
  reported.ownLane = engine->lane();
  for (int i = 0; i < kOwnEnvelopes; ++i) {
    engine->edit("r" + std::to_string(i),
                 {{sharing::sync::models::SharedField::TITLE,
                   sharing::sync::models::SharedValue(sharing::sync::models::SharedValue::Text{"t"})}});
    reported.own.push_back(lanes->envelopeAt(reported.ownLane, i)->serialise());
  }
  for (int seq = 0; seq < kPartnerEnvelopes; ++seq) {
    lanes->append(sharing::sync::testing::sealedEnvelope("cal-1", kPartner, seq, 0, keyOf(0), Bytes{1}));
    reported.partner = seq + 1;
  }
  lanes->compactTo({{kPartner, LaneBase{10, "00"}}});
  reported.compacted = true;
  vault.calendar.acceptLog(rotated(self));
  reported.rotated = true;
  vault.keeper.keep({1, toBytes(kSnapshot)});
  reported.kept = true;
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    out.push_back(entry.path().filename());
  return out;
}

// Reopens the vault from its files and checks it against what was reported stored.
void checkReopened(const std::string& directory, const Reported& reported) {
  auto files = std::make_shared<NativeFileStorage>(directory);
  Stores vault(files);

  // Every file is a whole record of the vault: a name the sequence writes, and a seal that opens.
  std::map<std::string, std::string> records;  // file name -> record key
  std::vector<std::string> keys = {"calendar_id",
                                   "membership_log",
                                   "device_identity",
                                   "vostrelle/v2/device-signing",
                                   "vostrelle/v1/device-x25519",
                                   "vostrelle/v1/device-xwing",
                                   "vostrelle/v2/master-keys",
                                   "lane-index",
                                   "lane-bases",
                                   "snapshot",
                                   "snapshot-generation"};
  for (int seq = 0; seq < kPartnerEnvelopes; ++seq) keys.push_back(SealedLaneStore::entryName(kPartner, seq));
  for (int seq = 0; seq < kOwnEnvelopes && !reported.ownLane.empty(); ++seq) {
    keys.push_back(SealedLaneStore::entryName(reported.ownLane, seq));
  }
  for (const auto& key : keys)
    records[files->fileFor(vault.store->keyFor(key)).substr(directory.size() + 1)] = key;
  const std::string marker = files->fileFor("vostrelle/vault-root").substr(directory.size() + 1);
  for (const std::string& name : filesIn(directory)) {
    if (name == marker) continue;
    ASSERT_TRUE(records.contains(name)) << "a file the sequence never names: " << name;
    EXPECT_EQ(vault.store->read(records.at(name)).state, SealedRead::State::Present) << records.at(name);
  }
  if (!reported.calendar) return;
  EXPECT_EQ(files->get("vostrelle/vault-root"), "");
  EXPECT_EQ(vault.preferences->calendarId(), "cal-1");

  sharing::sync::testing::CapturedLog log;
  auto lanes = SealedLaneStore::load("cal-1", vault.store);
  auto engine = vault.calendar.syncEngine(lanes, freshness());
  ASSERT_NE(engine, nullptr);
  engine->rehydrate();
  // Nothing in the vault is damaged; a device-key creation that was cut short is made again.
  for (const std::string& warning : log.messages(diagnostics::LogLevel::WARNING)) {
    EXPECT_NE(warning.rfind("Vault: ", 0), 0u) << warning;
    if (warning.find("keys were cut short") != std::string::npos) {
      EXPECT_FALSE(reported.identity.has_value());
    }
  }

  if (reported.identity) {
    EXPECT_EQ(vault.calendar.deviceKeys().identity().serialise(), *reported.identity);
  }
  for (std::size_t seq = 0; seq < reported.own.size(); ++seq) {
    auto envelope = lanes->envelopeAt(reported.ownLane, static_cast<std::int32_t>(seq));
    ASSERT_TRUE(envelope.has_value()) << seq;
    EXPECT_EQ(envelope->serialise(), reported.own[seq]);
  }
  if (reported.compacted) {
    EXPECT_EQ(lanes->baseOf(kPartner), (LaneBase{10, "00"}));
    EXPECT_EQ(lanes->nextSeq(kPartner), kPartnerEnvelopes);
  } else {
    EXPECT_GE(lanes->nextSeq(kPartner), reported.partner);
  }
  if (reported.rotated) {
    EXPECT_EQ(vault.calendar.calendarKeys()->currentEpoch(), 1);
  }
  const std::optional<KeptSnapshot> kept = vault.keeper.kept();
  if (kept) {
    EXPECT_EQ(kept->generation, 1);
    EXPECT_EQ(kept->plaintext, toBytes(kSnapshot));
  }
  EXPECT_EQ(kept.has_value(), reported.kept);
}

TEST(VaultAfterACrash, OpensWithEverythingReportedStoredAfterACrashAtAnyWrite) {
  for (std::size_t crashAt = 1;; ++crashAt) {
    SCOPED_TRACE("crash at write " + std::to_string(crashAt));
    VaultDirectory directory;
    auto storage = std::make_shared<FaultyStorage>(std::make_shared<NativeFileStorage>(directory.path()));
    storage->failAt = crashAt;
    storage->crash = true;
    Reported reported;
    bool crashed = false;
    try {
      runSequence(storage, reported);
    } catch (const std::exception&) {
      crashed = true;
      ASSERT_GE(storage->writes, crashAt) << "the sequence failed without a crash";
    }
    checkReopened(directory.path(), reported);
    if (::testing::Test::HasFailure()) break;
    if (!crashed) {
      EXPECT_GT(crashAt, 250u);  // every write of the whole sequence had its crash
      break;
    }
  }
}

TEST(VaultWithDamage, OpensAndSaysWhatItMet) {
  VaultDirectory directory;
  auto files = std::make_shared<NativeFileStorage>(directory.path());
  std::string ownLane;
  {
    Stores vault(files);
    vault.preferences->setCalendarId("cal-1");
    vault.preferences->setMemberNames(R"({"m":"Ann"})");
    vault.store->putChecked("vostrelle/v2/master-keys",
                            sharing::sync::testing::epochKeys({0, 1}).serialise());
    auto lanes = SealedLaneStore::load("cal-1", vault.store);
    auto engine = vault.calendar.syncEngine(lanes, freshness());
    engine->rehydrate();
    ownLane = engine->lane();
    for (int i = 0; i < 8; ++i) {
      engine->edit("r" + std::to_string(i),
                   {{sharing::sync::models::SharedField::TITLE,
                     sharing::sync::models::SharedValue(sharing::sync::models::SharedValue::Text{"t"})}});
    }
    for (int seq = 0; seq < 3; ++seq) {
      lanes->append(sharing::sync::testing::sealedEnvelope("cal-1", kPartner, seq, 1, keyOf(1), Bytes{1}));
    }
    // The damage: an entry of the own lane, a preference, and the key of epoch 1.
    ASSERT_TRUE(files->set(vault.store->keyFor(SealedLaneStore::entryName(ownLane, 5)), "AAAA"));
    ASSERT_TRUE(files->set(vault.store->keyFor("member_names"), "not a seal"));
    vault.store->putChecked("vostrelle/v2/master-keys", sharing::sync::testing::epochKeys({0}).serialise());
    ASSERT_TRUE(vault.store->put("snapshot-generation", asBytes("1")));
    ASSERT_TRUE(vault.store->put("snapshot", asBytes(kSnapshot)));
  }

  Stores vault(files);
  sharing::sync::testing::CapturedLog log;
  auto lanes = SealedLaneStore::load("cal-1", vault.store);
  auto engine = vault.calendar.syncEngine(lanes, freshness());
  ASSERT_NE(engine, nullptr);
  engine->rehydrate();
  EXPECT_EQ(lanes->nextSeq(ownLane), 5);
  EXPECT_EQ(lanes->nextSeq(kPartner), 3);
  EXPECT_EQ(vault.preferences->memberNames(), std::nullopt);
  EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING),
            (std::vector<std::string>{
                "Vault: lane " + ownLane +
                    " ends at 5 of 8: its entry 5 did not open; the relay can refill the rest",
                "Engine: 8 stored envelope(s) do not open with the keys held; they stay stored, unapplied",
                "Vault: the record member_names did not open; it reads as absent"}));

  // A snapshot sealed under the missing epoch is refused by name.
  vostrelle::testing::TestRelay relay;
  sharing::relay::HttpRelayClient client(std::make_shared<sharing::relay::HttpClient>(), relay.baseUrl(),
                                         "slot");
  ASSERT_TRUE(client.putSnapshot(2, {},
                                 sharing::sync::testing::sealedEnvelope("cal-1", "co-device-snapshot", 2, 1,
                                                                        keyOf(1), asBytes(kSnapshot))
                                     .serialise()));
  sharing::snapshot::SnapshotTransfer transfer(client, kiv::provider(), *vault.calendar.calendarKeys(),
                                               "cal-1", vault.keeper.kept()->generation);
  sharing::sync::testing::CapturedLog transferLog;
  EXPECT_EQ(transfer.open(2), std::nullopt);
  EXPECT_EQ(
      transferLog.lines(),
      std::vector<std::string>{
          "WARNING CalendarSharing/in Snapshot: generation 2 did not open as this calendar's; ignored"});
}

}  // namespace
}  // namespace vostrelle::linked
