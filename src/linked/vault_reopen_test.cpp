// Reopening the vault from its files. After a crash at every write of a realistic sequence
// (create a calendar, append 100 envelopes, then 30 more made durable together, take in a round
// of 25 of another partner's made durable together, compact a partner lane, rotate the calendar
// key, keep a snapshot; a crash at write N: that write and
// every later one never reach the disk, and a record written without a sync since is torn) it must
// open with everything that was reported stored, every file a whole record, no device key made anew. With a
// damaged lane entry, a damaged preference and a missing epoch key it must open too, and say what it met.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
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
using sharing::storage::testing::VaultDirectory;
using sharing::sync::LaneBase;
using sharing::sync::testing::keyOf;

constexpr int kOwnEnvelopes = 100;
constexpr int kDeferredEnvelopes = 30;
constexpr int kPartnerEnvelopes = 20;
constexpr int kReceivedEnvelopes = 25;
constexpr char kPartner[] = "device-partner";
constexpr char kSender[] = "device-sender";
constexpr char kSnapshot[] = R"({"cp":{"l":{},"r":[]}})";

// What the sequence was told had been stored, before the crash.
struct Reported {
  bool calendar = false;
  std::optional<Bytes> identity;
  std::string ownLane;
  std::vector<Bytes> own;
  int partner = 0;
  int received = 0;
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

// Passes every write on to the files and remembers it, in order.
class RecordingStorage final : public KeyValueStorage {
 public:
  struct Write {
    enum class Kind { Set, Stage, Remove, Sync };
    Kind kind;
    std::string key;
    std::string value;
  };

  explicit RecordingStorage(std::shared_ptr<KeyValueStorage> inner) : inner_(std::move(inner)) {}
  std::vector<Write> writes;

  std::optional<std::string> get(const std::string& key) const override { return inner_->get(key); }
  bool remove(const std::string& key) override {
    writes.push_back({Write::Kind::Remove, key, ""});
    return inner_->remove(key);
  }
  bool set(const std::string& key, const std::string& value) override {
    writes.push_back({Write::Kind::Set, key, value});
    return inner_->set(key, value);
  }
  void setChecked(const std::string& key, const std::string& value) override {
    writes.push_back({Write::Kind::Set, key, value});
    inner_->setChecked(key, value);
  }
  void stage(const std::string& key, const std::string& value) override {
    writes.push_back({Write::Kind::Stage, key, value});
    inner_->stage(key, value);
  }
  void sync() override {
    writes.push_back({Write::Kind::Sync, "", ""});
    inner_->sync();
  }

 private:
  std::shared_ptr<KeyValueStorage> inner_;
};

// Reads the files; keeps its own writes in memory, so that checking a vault leaves its files as
// they are.
class OverlayStorage final : public KeyValueStorage {
 public:
  explicit OverlayStorage(std::shared_ptr<KeyValueStorage> files) : files_(std::move(files)) {}

  std::optional<std::string> get(const std::string& key) const override {
    auto it = overlay_.find(key);
    return it != overlay_.end() ? it->second : files_->get(key);
  }
  bool remove(const std::string& key) override {
    overlay_[key] = std::nullopt;
    return true;
  }
  bool set(const std::string& key, const std::string& value) override {
    overlay_[key] = value;
    return true;
  }
  void setChecked(const std::string& key, const std::string& value) override { overlay_[key] = value; }

 private:
  std::shared_ptr<KeyValueStorage> files_;
  std::map<std::string, std::optional<std::string>> overlay_;
};

// Runs the sequence; `step` is called whenever something more has been reported stored.
void runSequence(std::shared_ptr<KeyValueStorage> storage, Reported& reported,
                 const std::function<void()>& step) {
  Stores vault(storage);
  storage->setChecked("vostrelle/vault-root", "");
  vault.preferences->setCalendarId("cal-1");
  vault.store->putChecked("vostrelle/v2/master-keys", sharing::sync::testing::epochKeys({0}).serialise());
  reported.calendar = true;
  step();
  const DeviceKeys self = vault.calendar.deviceKeys();
  reported.identity = self.identity().serialise();
  reported.ownLane = "device-" + SharedCalendarStore::deviceIdOf(self.identity());
  step();
  vault.calendar.acceptLog(kiv::testing::genesisLog(kiv::provider(), self));

  auto lanes = SealedLaneStore::load("cal-1", vault.store);
  auto engine = vault.calendar.syncEngine(lanes, freshness());
  engine->rehydrate();
  ASSERT_EQ(engine->lane(), reported.ownLane);
  for (int i = 0; i < kOwnEnvelopes; ++i) {
    engine->edit("r" + std::to_string(i),
                 {{sharing::sync::models::SharedField::TITLE,
                   sharing::sync::models::SharedValue(sharing::sync::models::SharedValue::Text{"t"})}});
    reported.own.push_back(lanes->envelopeAt(reported.ownLane, i)->serialise());
    step();
  }
  // Made durable together: none is reported stored before the commit.
  engine->deferOwnChanges();
  for (int i = kOwnEnvelopes; i < kOwnEnvelopes + kDeferredEnvelopes; ++i) {
    engine->edit("r" + std::to_string(i),
                 {{sharing::sync::models::SharedField::TITLE,
                   sharing::sync::models::SharedValue(sharing::sync::models::SharedValue::Text{"t"})}});
  }
  engine->commitOwnChanges();
  for (int i = kOwnEnvelopes; i < kOwnEnvelopes + kDeferredEnvelopes; ++i)
    reported.own.push_back(lanes->envelopeAt(reported.ownLane, i)->serialise());
  step();
  for (int seq = 0; seq < kPartnerEnvelopes; ++seq) {
    lanes->append(sharing::sync::testing::sealedEnvelope("cal-1", kPartner, seq, 0, keyOf(0), Bytes{1}));
    reported.partner = seq + 1;
    step();
  }
  // A round's intake: stored together, reported stored once the commit returns.
  std::vector<sharing::sync::LaneEnvelope> round;
  for (int seq = 0; seq < kReceivedEnvelopes; ++seq)
    round.push_back(sharing::sync::testing::sealedEnvelope("cal-1", kSender, seq, 0, keyOf(0), Bytes{2}));
  engine->deferIngested();
  engine->ingest(round);
  engine->commitIngested();
  reported.received = kReceivedEnvelopes;
  step();
  lanes->compactTo({{kPartner, LaneBase{10, "00"}}});
  reported.compacted = true;
  step();
  vault.calendar.acceptLog(rotated(self));
  reported.rotated = true;
  step();
  vault.keeper.keep({1, toBytes(kSnapshot)});
  reported.kept = true;
  step();
}

std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    out.push_back(entry.path().filename());
  return out;
}

// Reopens the vault from its files and checks it against what was reported stored. The records
// under `torn` were staged and not synced since: they may hold anything.
void checkReopened(const std::string& directory, const Reported& reported,
                   const std::set<std::string>& torn) {
  auto files = std::make_shared<NativeFileStorage>(directory);
  Stores vault(std::make_shared<OverlayStorage>(files));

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
  for (int seq = 0; seq < kReceivedEnvelopes; ++seq) keys.push_back(SealedLaneStore::entryName(kSender, seq));
  for (int seq = 0; seq < kOwnEnvelopes + kDeferredEnvelopes && !reported.ownLane.empty(); ++seq) {
    keys.push_back(SealedLaneStore::entryName(reported.ownLane, seq));
  }
  for (const auto& key : keys)
    records[files->fileFor(vault.store->keyFor(key)).substr(directory.size() + 1)] = key;
  const std::string marker = files->fileFor("vostrelle/vault-root").substr(directory.size() + 1);
  for (const std::string& name : filesIn(directory)) {
    if (name == marker) continue;
    ASSERT_TRUE(records.contains(name)) << "a file the sequence never names: " << name;
    if (torn.contains(vault.store->keyFor(records.at(name)))) continue;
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

  // The engine was made with the stored device keys; they are the ones reported, not new ones.
  if (reported.identity) {
    EXPECT_EQ(vault.preferences->deviceIdentity(), *reported.identity);
    EXPECT_EQ("device-" + engine->device(), reported.ownLane);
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
  EXPECT_GE(lanes->nextSeq(kSender), reported.received);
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
  // The sequence runs once, and every write it makes is recorded; a crash at write N leaves
  // exactly the first N - 1 of them on disk, which the second directory holds in turn.
  VaultDirectory first;
  auto recording = std::make_shared<RecordingStorage>(std::make_shared<NativeFileStorage>(first.path()));
  Reported reported;
  std::vector<std::pair<std::size_t, Reported>> steps{{0, Reported{}}};  // writes done -> reported
  runSequence(recording, reported, [&] { steps.emplace_back(recording->writes.size(), reported); });
  const auto& writes = recording->writes;
  ASSERT_GT(writes.size(), 250u);
  ASSERT_EQ(
      std::count_if(writes.begin(), writes.end(),
                    [](const auto& write) { return write.kind == RecordingStorage::Write::Kind::Stage; }),
      kDeferredEnvelopes + kReceivedEnvelopes);

  VaultDirectory directory;
  NativeFileStorage files(directory.path());
  std::size_t step = 0;
  // Staged since the last sync: on disk torn (empty), until the sync makes them whole.
  std::map<std::string, std::string> unsynced;
  std::set<std::string> torn;
  using Kind = RecordingStorage::Write::Kind;
  for (std::size_t done = 0; done <= writes.size(); ++done) {
    if (done > 0) {
      const auto& write = writes[done - 1];
      switch (write.kind) {
        case Kind::Set:
          files.setChecked(write.key, write.value);
          break;
        case Kind::Stage:
          files.setChecked(write.key, "");
          unsynced[write.key] = write.value;
          break;
        case Kind::Remove:
          ASSERT_TRUE(files.remove(write.key));
          break;
        case Kind::Sync:
          for (const auto& [key, value] : unsynced) files.setChecked(key, value);
          unsynced.clear();
          break;
      }
      if (write.kind == Kind::Set || write.kind == Kind::Remove) unsynced.erase(write.key);
      torn.clear();
      for (const auto& [key, value] : unsynced) torn.insert(key);
    }
    while (step + 1 < steps.size() && steps[step + 1].first <= done) ++step;
    SCOPED_TRACE("crash at write " + std::to_string(done + 1) + " of " + std::to_string(writes.size()));
    checkReopened(directory.path(), steps[step].second, torn);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(steps.back().second.kept);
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
