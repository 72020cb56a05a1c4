#include "sharing/storage/sealed/sealed_lane_store.h"

#include <gtest/gtest.h>

#include <map>

#include "base/base64.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "sharing/storage/test_support.h"
#include "sharing/storage/testdata/vault_vectors.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::storage::sealed {
namespace {

using diagnostics::LogLevel;
using sync::LaneBase;
using sync::LaneBases;
using sync::LaneEnvelope;
using sync::SyncException;
using testing::FaultyStorage;
using testing::MemoryStorage;
using testing::vaultStore;
using vostrelle::sharing::sync::testing::CapturedLog;
using vostrelle::test::errorMessageOf;

LaneEnvelope envelope(const std::string& lane, std::int32_t seq, const std::string& calendar = "cal-1") {
  return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, calendar, lane, seq, 0,
                      Bytes{static_cast<std::uint8_t>(seq)});
}

// An envelope of another copy of the lane: the same place, other bytes.
LaneEnvelope otherCopy(const std::string& lane, std::int32_t seq) {
  return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", lane, seq, 0,
                      Bytes{static_cast<std::uint8_t>(seq), 0xff});
}

std::string textOf(const std::optional<SecretBytes>& bytes) {
  return bytes ? std::string(asText(*bytes)) : "<absent>";
}

struct Vault {
  std::shared_ptr<MemoryStorage> memory = std::make_shared<MemoryStorage>();
  std::shared_ptr<FaultyStorage> storage = std::make_shared<FaultyStorage>(memory);
  std::shared_ptr<SealedStore> store = vaultStore(storage);

  std::shared_ptr<SealedLaneStore> open() const { return SealedLaneStore::load("cal-1", store); }
  void put(const std::string& record, std::string_view text) const {
    ASSERT_TRUE(store->put(record, asBytes(text)));
  }
  void putEntries(const std::string& lane, std::int32_t from, std::int32_t to) const {
    for (std::int32_t seq = from; seq < to; ++seq) {
      ASSERT_TRUE(store->put(SealedLaneStore::entryName(lane, seq), envelope(lane, seq).serialise()));
    }
  }
  bool holds(const std::string& record) const { return memory->records.contains(store->keyFor(record)); }
  std::string index() const { return textOf(store->get("lane-index")); }
  std::string bases() const { return textOf(store->get("lane-bases")); }
};

std::vector<std::string> seqsOf(const SealedLaneStore& lanes) {
  std::vector<std::string> out;
  for (const auto& e : lanes.all()) out.push_back(e.lane() + "/" + std::to_string(e.seq()));
  return out;
}

TEST(SealedLaneStore, LoadsTheDesktopApplicationsRecords) {
  Vault vault;
  for (const char* record : {"lane-index", "lane-bases", "lane/device-a/1", "lane/device-a/2"}) {
    const auto& v = testing::vaultVector(record);
    vault.memory->records[std::string(v.storageKey)] = std::string(v.sealedText);
  }
  auto lanes = vault.open();
  EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"device-a/1", "device-a/2"}));
  EXPECT_EQ(lanes->baseOf("device-a"), (LaneBase{1, "ab"}));
  EXPECT_EQ(lanes->nextSeq("device-a"), 3);
  EXPECT_EQ(toHex(lanes->envelopeAt("device-a", 2)->serialise()),
            testing::vaultVector("lane/device-a/2").plaintextHex);
}

TEST(SealedLaneStore, AppendsStoreTheEntryThenTheIndex) {
  Vault vault;
  auto lanes = vault.open();
  for (std::int32_t seq = 0; seq < 3; ++seq) lanes->append(envelope("A", seq));
  EXPECT_EQ(vault.storage->writes, 6u);
  for (std::int32_t seq = 0; seq < 3; ++seq) {
    EXPECT_EQ(vault.store->get(SealedLaneStore::entryName("A", seq)),
              toSecret(envelope("A", seq).serialise()));
  }
  EXPECT_EQ(vault.index(), R"({"A":3})");
  EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
}

TEST(SealedLaneStore, AFailedAppendIsTakenBack) {
  Vault vault;
  auto lanes = vault.open();
  lanes->append(envelope("A", 0));
  lanes->append(envelope("A", 1));
  vault.storage->failAt = vault.storage->writes + 2;  // the third append's index
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->append(envelope("A", 2)); }),
            "Could not store A/2: could not write " + vault.store->keyFor("lane-index"));
  EXPECT_EQ(lanes->nextSeq("A"), 2);
  EXPECT_FALSE(vault.holds("lane/A/2"));
  EXPECT_EQ(vault.index(), R"({"A":2})");

  vault.storage->failAt = vault.storage->writes + 1;  // the entry itself
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->append(envelope("A", 2)); }),
            "Could not store A/2: could not write " + vault.store->keyFor("lane/A/2"));
  EXPECT_EQ(lanes->nextSeq("A"), 2);
}

// Deferred appends: their entries, one sync, then one index that counts them all; a commit the
// vault does not take (at its sync, or at its index) takes every deferred append back.
TEST(SealedLaneStore, DeferredAppendsAreSyncedTogetherBeforeTheIndexCountsThem) {
  Vault vault;
  auto lanes = vault.open();
  lanes->append(envelope("A", 0));
  const std::string index = vault.store->keyFor("lane-index");
  for (const std::size_t failing : {std::size_t{0}, std::size_t{4}, std::size_t{5}}) {
    SCOPED_TRACE(failing);
    vault.storage->written.clear();
    const std::size_t before = vault.storage->writes;
    vault.storage->failAt = failing == 0 ? 0 : before + failing;  // the sync, or the index
    lanes->deferAppends();
    for (std::int32_t seq = 1; seq < 3; ++seq) lanes->append(envelope("A", seq));
    lanes->append(envelope("B", 0));
    EXPECT_EQ(vault.storage->written,
              (std::vector<std::string>{vault.store->keyFor("lane/A/1"), vault.store->keyFor("lane/A/2"),
                                        vault.store->keyFor("lane/B/0")}));
    EXPECT_EQ(vault.index(), R"({"A":1})");
    if (failing == 0) {
      lanes->commitAppends();
      EXPECT_EQ(vault.storage->written.size(), 5u);
      EXPECT_EQ(vault.storage->written[3], "(sync)");
      EXPECT_EQ(vault.storage->written[4], index);
      EXPECT_EQ(vault.index(), R"({"A":3,"B":1})");
      EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
      // Back to one by one: an append is stored and counted before it returns.
      lanes->append(envelope("A", 3));
      EXPECT_EQ(vault.index(), R"({"A":4,"B":1})");
      lanes->truncate("A");
      lanes->truncate("B");
      lanes->append(envelope("A", 0));
      continue;
    }
    EXPECT_THROW(lanes->commitAppends(), SyncException);
    EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"A/0"}));
    EXPECT_EQ(vault.index(), R"({"A":1})");
    vault.storage->failAt = 0;
    for (const char* entry : {"lane/A/1", "lane/A/2", "lane/B/0"}) EXPECT_FALSE(vault.holds(entry)) << entry;
    EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
  }
}

// A rewrite while appends are deferred writes an index that counts them: they reach the disk
// before it.
TEST(SealedLaneStore, ARewriteWhileAppendsAreDeferredSyncsThemFirst) {
  Vault vault;
  auto lanes = vault.open();
  lanes->append(envelope("B", 0));
  lanes->deferAppends();
  lanes->append(envelope("A", 0));
  vault.storage->written.clear();
  lanes->truncate("B");
  ASSERT_FALSE(vault.storage->written.empty());
  EXPECT_EQ(vault.storage->written.front(), "(sync)");
  lanes->commitAppends();
  EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"A/0"}));
}

// An engine over the vault: its own changes deferred to a commit that the vault does not take
// leave the lanes, the chains and the state; the next change continues the lane as stored.
TEST(SealedLaneStore, OwnChangesOfACommitTheVaultRefusesLeaveTheEngine) {
  Vault vault;
  auto lanes = vault.open();
  sync::testing::Peer peer(0, sync::testing::epochKeys({0}), std::nullopt, lanes);
  sync::SyncEngine& engine = *peer.engine;
  auto title = [](const std::string& text) {
    return sync::FieldChanges{{sync::SharedField::TITLE, sync::SharedValue(sync::SharedValue::Text{text})}};
  };
  auto titleOf = [&](const std::string& id) -> std::string {
    const auto record = engine.state().record(id);
    const std::string* text = record ? sync::textOf(*record, sync::SharedField::TITLE) : nullptr;
    return text ? *text : "<none>";
  };
  engine.edit("r0", title("kept"));
  const auto before = engine.laneSummaries();
  engine.deferOwnChanges();
  engine.edit("r1", title("lost"));
  engine.edit("r0", title("lost"));
  vault.storage->failAt = vault.storage->writes + 1;  // the sync
  EXPECT_THROW(engine.commitOwnChanges(), SyncException);
  vault.storage->failAt = 0;
  EXPECT_EQ(titleOf("r0"), "kept");
  EXPECT_EQ(titleOf("r1"), "<none>");
  EXPECT_EQ(engine.laneSummaries(), before);
  engine.edit("r1", title("stored"));
  EXPECT_EQ(titleOf("r1"), "stored");
  EXPECT_EQ(lanes->nextSeq(engine.lane()), 2);
  EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
}

// A partner's envelopes taken in as one group that the vault does not take: they leave the
// lanes and the state, and count as never delivered, so the same envelopes are taken in again.
TEST(SealedLaneStore, PartnersChangesOfACommitTheVaultRefusesAreTakenInAgain) {
  Vault vault;
  auto lanes = vault.open();
  sync::testing::Peer peer(0, sync::testing::epochKeys({0}), std::nullopt, lanes);
  sync::testing::Peer partner(1, sync::testing::epochKeys({0}));
  for (const char* id : {"r0", "r1", "r2"})
    partner.engine->edit(id, {{sync::SharedField::TITLE, sync::SharedValue(sync::SharedValue::Text{id})}});
  const auto sent = partner.engine->opsSince({});
  sync::SyncEngine& engine = *peer.engine;
  const auto before = engine.state();

  engine.deferIngested();
  EXPECT_EQ(engine.ingest(sent).fresh, 3);
  EXPECT_EQ(engine.ingest(sent).fresh, 0);  // within the group, as delivered
  EXPECT_EQ(engine.state(), partner.engine->state());
  vault.storage->failAt = vault.storage->writes + 1;  // the sync
  EXPECT_THROW(engine.commitIngested(), SyncException);
  vault.storage->failAt = 0;
  EXPECT_EQ(engine.state(), before);
  EXPECT_EQ(lanes->nextSeq(partner.engine->lane()), 0);
  EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));

  EXPECT_EQ(engine.ingest(sent).fresh, 3);
  EXPECT_EQ(engine.state(), partner.engine->state());
  EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
}

TEST(SealedLaneStore, RefusedAndOldEnvelopesWriteNothing) {
  Vault vault;
  auto lanes = vault.open();
  for (std::int32_t seq = 0; seq < 3; ++seq) lanes->append(envelope("A", seq));
  const std::size_t writes = vault.storage->writes;
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->append(envelope("A", 5)); }),
            "Non-monotonic seq for lane A: got 5, expected 3");
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->appendIfNew(envelope("A", 5)); }),
            "Non-monotonic seq for lane A: got 5, expected 3");
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->append(envelope("B", 0, "cal-2")); }),
            "Envelope for a different calendar");
  EXPECT_FALSE(lanes->appendIfNew(envelope("A", 1)));
  EXPECT_EQ(vault.storage->writes, writes);
  EXPECT_TRUE(lanes->appendIfNew(envelope("A", 3)));
}

TEST(SealedLaneStore, LoadsLanesInUtf16OrderFromTheirBases) {
  Vault vault;
  vault.put("lane-index", R"({"b":1,"a":1,"C":12})");
  const std::string head(64, 'c');
  vault.put("lane-bases", R"({"C":{"count":10,"head":")" + head + R"("},"orphan":{"count":3,"head":""}})");
  vault.putEntries("a", 0, 1);
  vault.putEntries("b", 0, 1);
  vault.putEntries("C", 0, 12);
  vault.putEntries("orphan", 3, 4);
  auto lanes = vault.open();
  EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"C/10", "C/11", "a/0", "b/0"}));
  EXPECT_EQ(lanes->baseOf("C"), (LaneBase{10, head}));
  EXPECT_EQ(lanes->baseOf("orphan"), std::nullopt);
}

TEST(SealedLaneStore, ADamagedLaneEndsBeforeTheDamageAndTheVaultStillOpens) {
  struct Case {
    const char* name;
    std::function<void(Vault&)> damage;
    std::string warning;
  } cases[] = {
      {"a missing entry", [](Vault& v) { v.memory->records.erase(v.store->keyFor("lane/A/2")); },
       "Vault: lane A ends at 2 of 4: its entry 2 is missing; the relay can refill the rest"},
      {"an entry that does not open",
       [](Vault& v) { v.memory->records[v.store->keyFor("lane/A/2")] = "AAAA"; },
       "Vault: lane A ends at 2 of 4: its entry 2 did not open; the relay can refill the rest"},
      {"an entry that is no envelope", [](Vault& v) { v.put("lane/A/2", "garbage"); },
       "Vault: lane A ends at 2 of 4: its entry 2 is damaged; the relay can refill the rest"},
      {"an envelope of another place",
       [](Vault& v) { ASSERT_TRUE(v.store->put("lane/A/2", envelope("A", 3).serialise())); },
       "Vault: lane A ends at 2 of 4: its entry 2 is damaged; the relay can refill the rest"},
      {"an envelope of another calendar",
       [](Vault& v) { ASSERT_TRUE(v.store->put("lane/A/2", envelope("A", 2, "cal-9").serialise())); },
       "Vault: lane A ends at 2 of 4: its entry 2 is damaged; the relay can refill the rest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    vault.put("lane-index", R"({"A":4,"B":1})");
    vault.putEntries("A", 0, 4);
    vault.putEntries("B", 0, 1);
    c.damage(vault);
    CapturedLog log;
    auto lanes = vault.open();
    EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"A/0", "A/1", "B/0"}));
    EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{c.warning});
    // The relay's copy of entry 2 continues the lane, and the vault counts it.
    lanes->append(envelope("A", 2));
    EXPECT_EQ(vault.index(), R"({"A":3,"B":1})");
  }
}

// An envelope over the envelope limit, as an older version appended it (it sealed without
// looking), is this device's own and loads back with its lane, whole, also once let go of: the
// lane goes on past it rather than ending there.
TEST(SealedLaneStore, AnEnvelopeOverTheLimitStoredByAnOlderVersionLoadsBackWithItsLane) {
  Vault vault;
  auto lanes = vault.open();
  lanes->append(envelope("A", 0));
  const LaneEnvelope big(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", 1, 0,
                         Bytes(LaneEnvelope::kMaxSize, 0x5a));
  ASSERT_GT(big.serialisedSize(), LaneEnvelope::kMaxSize);
  lanes->append(big);
  lanes->append(envelope("A", 2));
  CapturedLog log;
  auto reopened = vault.open();
  EXPECT_EQ(seqsOf(*reopened), (std::vector<std::string>{"A/0", "A/1", "A/2"}));
  EXPECT_TRUE(log.messages(LogLevel::WARNING).empty());
  reopened->release();
  EXPECT_EQ(reopened->envelopeAt("A", 1)->serialisedSize(), big.serialisedSize());
  EXPECT_EQ(reopened->nextSeq("A"), 3);
}

// Let go of, the envelopes are read back from the vault, and every read answers as before; what
// is appended after is held until the next release, and a reopened vault loads the same lanes.
TEST(SealedLaneStore, EnvelopesLetGoOfAreReadBackFromTheVault) {
  Vault vault;
  auto lanes = vault.open();
  for (std::int32_t seq = 0; seq < 3; ++seq) lanes->append(envelope("A", seq));
  lanes->startAt("B", LaneBase{4, "bb"});
  lanes->append(envelope("B", 4));
  const auto before = seqsOf(*lanes);
  lanes->release();
  EXPECT_EQ(lanes->memory().inMemory(), 0u);
  EXPECT_EQ(seqsOf(*lanes), before);
  EXPECT_EQ(lanes->envelopeAt("A", 1)->serialise(), envelope("A", 1).serialise());
  EXPECT_EQ(lanes->opsSince({{"A", 2}, {"B", 5}}).front().serialise(), envelope("A", 2).serialise());

  lanes->append(envelope("A", 3));
  EXPECT_EQ(lanes->memory().inMemory(), 1u);
  lanes->compactTo({{"A", LaneBase{2, "aa"}}});
  lanes->release();
  EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"A/2", "A/3", "B/4"}));
  EXPECT_EQ(seqsOf(*vault.open()), seqsOf(*lanes));
  // Appends deferred and not yet committed stay held: the vault does not count them yet.
  lanes->deferAppends();
  lanes->append(envelope("A", 4));
  lanes->release();
  EXPECT_EQ(lanes->memory().inMemory(), 1u);
  lanes->commitAppends();
  lanes->release();
  EXPECT_EQ(lanes->memory().inMemory(), 0u);
  EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"A/2", "A/3", "A/4", "B/4"}));
}

// An entry that no longer reads as the envelope stored there (gone, damaged, or another one put
// in its place) fails every read that reaches it with SyncException and a warning; the reads
// that do not reach it, and the lanes' counts, are as before.
TEST(SealedLaneStore, AnEntryDamagedSinceItWasLetGoOfIsReportedOnRead) {
  const std::string since = " since it was stored; the lane cannot be read past it";
  struct Case {
    const char* name;
    std::function<void(Vault&)> damage;
    std::string message;
  } cases[] = {
      {"a missing entry", [](Vault& v) { v.memory->records.erase(v.store->keyFor("lane/A/1")); },
       "Vault: lane A entry 1 is missing" + since},
      {"an entry that does not open",
       [](Vault& v) { v.memory->records[v.store->keyFor("lane/A/1")] = "AAAA"; },
       "Vault: lane A entry 1 does not open" + since},
      {"an entry that is no envelope", [](Vault& v) { v.put("lane/A/1", "garbage"); },
       "Vault: lane A entry 1 is damaged" + since},
      {"an envelope of another place",
       [](Vault& v) { ASSERT_TRUE(v.store->put("lane/A/1", envelope("A", 2).serialise())); },
       "Vault: lane A entry 1 is damaged" + since},
      {"another envelope at its place",
       [](Vault& v) { ASSERT_TRUE(v.store->put("lane/A/1", otherCopy("A", 1).serialise())); },
       "Lane A no longer holds its envelope 1: the stored one is another"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    auto lanes = vault.open();
    for (std::int32_t seq = 0; seq < 3; ++seq) lanes->append(envelope("A", seq));
    lanes->append(envelope("B", 0));
    lanes->release();
    c.damage(vault);
    CapturedLog log;
    EXPECT_FALSE(lanes->memory().readBackFailed());
    EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->all(); }), c.message);
    // Said to whoever holds the lanes, so that they are read from the vault afresh.
    EXPECT_TRUE(lanes->memory().readBackFailed());
    EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->envelopeAt("A", 1); }), c.message);
    EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->opsSince({{"B", 1}}); }), c.message);
    EXPECT_EQ(log.messages(LogLevel::WARNING), (std::vector<std::string>(3, c.message)));
    std::vector<std::string> after;
    for (const auto& e : lanes->opsSince({{"A", 2}}))
      after.push_back(e.lane() + "/" + std::to_string(e.seq()));
    EXPECT_EQ(after, (std::vector<std::string>{"A/2", "B/0"}));
    EXPECT_EQ(lanes->envelopeAt("A", 2)->serialise(), envelope("A", 2).serialise());
    EXPECT_EQ(lanes->nextSeq("A"), 3);
    lanes->append(envelope("A", 3));
    EXPECT_EQ(vault.index(), R"({"A":4,"B":1})");
  }
}

// A stored base that the engine could neither chain nor grow from is damage like any other:
// the lane starts without it, with a warning, and the engine opens over the store.
TEST(SealedLaneStore, AStoredBaseThatDoesNotReadIsDamageAndTheEngineStillOpens) {
  const struct {
    const char* name;
    std::string base;
    std::string next;
  } cases[] = {
      {"a head that is no hash", R"({"count":2,"head":"zz"})", "4"},
      {"an upper-case head", R"({"count":2,"head":")" + std::string(64, 'C') + R"("})", "4"},
      {"a count the lane cannot grow from",
       R"({"count":2147483647,"head":")" + std::string(64, 'c') + R"("})", "2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    vault.put("lane-index", R"({"A":)" + c.next + R"(,"B":1})");
    vault.put("lane-bases", R"({"A":)" + c.base + "}");
    vault.putEntries("A", 2, 4);
    vault.putEntries("B", 0, 1);
    CapturedLog log;
    auto lanes = vault.open();
    EXPECT_EQ(seqsOf(*lanes), std::vector<std::string>{"B/0"});
    EXPECT_EQ(lanes->baseOf("A"), std::nullopt);
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              (std::vector<std::string>{"Vault: lane A has a base that does not fit; it starts from 0",
                                        "Vault: lane A ends at 0 of " + c.next +
                                            ": its entry 0 is missing; the relay can refill the rest"}));
    sync::testing::Peer peer(0, sync::testing::epochKeys({0}), std::nullopt, lanes);
    EXPECT_EQ(peer.engine->heldSummaries().find("A"), nullptr);
  }
}

TEST(SealedLaneStore, UndecodableIndexOrBasesCountAsEmptyWithAWarning) {
  Vault vault;
  vault.put("lane-index", R"({"A":2})");
  vault.put("lane-bases", R"({"A":{"count":1,"head":"ab","x":1}})");
  vault.putEntries("A", 0, 2);
  {
    CapturedLog log;
    EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"A/0", "A/1"}));
    EXPECT_EQ(log.messages(LogLevel::WARNING),
              std::vector<std::string>{"Vault: the record lane-bases did not read; the lanes start from 0"});
  }
  for (const char* index : {R"({"A":"2"})", R"({"A":2.0})", "[]", R"({"A":2)"}) {
    vault.put("lane-index", index);
    CapturedLog log;
    EXPECT_TRUE(vault.open()->all().empty()) << index;
    EXPECT_EQ(log.messages(LogLevel::WARNING).front(),
              "Vault: the record lane-index did not read; the lanes start empty");
  }
}

TEST(SealedLaneStore, CompactionStoresTheBasesThenDropsWhatTheyCover) {
  Vault vault;
  auto lanes = vault.open();
  lanes->startAt("A", LaneBase{4, "aa"});
  for (std::int32_t seq = 4; seq < 12; ++seq) lanes->append(envelope("A", seq));
  const std::string index = vault.index();
  lanes->compactTo(LaneBases{{"A", LaneBase{10, "bb"}}});
  for (std::int32_t seq = 4; seq < 12; ++seq)
    EXPECT_EQ(vault.holds(SealedLaneStore::entryName("A", seq)), seq >= 10);
  EXPECT_EQ(vault.bases(), R"({"A":{"count":10,"head":"bb"}})");
  EXPECT_EQ(vault.index(), index);
  EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"A/10", "A/11"}));

  // A failed write of the bases throws before any entry goes.
  vault.storage->failAt = vault.storage->writes + 1;
  EXPECT_EQ(errorMessageOf<SyncException>([&] {
              lanes->compactTo(LaneBases{{"A", LaneBase{11, "cc"}}});
            }),
            "Could not store lane-bases: could not write " + vault.store->keyFor("lane-bases"));
  vault.storage->failAt = 0;
  EXPECT_TRUE(vault.holds("lane/A/10"));
  EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"A/10", "A/11"}));
}

// The lane's kept records as the vault holds them, in the order kept; a record that does not
// read as an envelope is shown as its text, or "<unopened>"; an envelope by its bytes in hex.
std::vector<std::string> keptIn(const Vault& vault, const std::string& lane) {
  std::vector<std::string> out;
  for (std::int64_t n = 0;; ++n) {
    const SealedRead read = vault.store->read(SealedLaneStore::keptName(lane, n));
    if (read.state == SealedRead::State::Absent) break;
    if (read.state != SealedRead::State::Present) {
      out.push_back("<unopened>");
      continue;
    }
    try {
      const auto e = LaneEnvelope::deserialise(std::make_shared<const Bytes>(exposeSecret(read.plaintext)));
      out.push_back(toHex(e.serialise()));
    } catch (const std::exception&) {
      out.push_back(std::string(asText(read.plaintext)));
    }
  }
  return out;
}

// Kept envelopes survive a reopen, and nothing written later takes their place: keeping one
// again adds nothing, and a record that does not open is passed over, never written over.
TEST(SealedLaneStore, KeptEnvelopesStayAndAreNeverWrittenOver) {
  Vault vault;
  vault.put(SealedLaneStore::keptName("A", 0), "not an envelope");
  vault.memory->records[vault.store->keyFor(SealedLaneStore::keptName("A", 1))] = "does not open";
  auto lanes = vault.open();
  lanes->keep({envelope("A", 3), otherCopy("A", 3), envelope("B", 0)});
  lanes->keep({envelope("A", 3)});
  const auto hex = [](const LaneEnvelope& e) { return toHex(e.serialise()); };
  EXPECT_EQ(keptIn(vault, "A"), (std::vector<std::string>{"not an envelope", "<unopened>",
                                                          hex(envelope("A", 3)), hex(otherCopy("A", 3))}));
  EXPECT_EQ(keptIn(vault, "B"), std::vector<std::string>{hex(envelope("B", 0))});

  // Another opening of the vault finds what was kept: nothing is kept twice, nothing written over.
  const auto reopened = vault.open();
  auto serialised = [](const std::vector<LaneEnvelope>& envelopes) {
    std::vector<std::string> out;
    for (const LaneEnvelope& e : envelopes) out.push_back(toHex(e.serialise()));
    return out;
  };
  EXPECT_EQ(serialised(reopened->kept("A")), serialised({envelope("A", 3), otherCopy("A", 3)}));
  EXPECT_EQ(serialised(reopened->kept("B")), serialised({envelope("B", 0)}));
  EXPECT_TRUE(reopened->kept("C").empty());
  reopened->keep({otherCopy("A", 3), envelope("A", 4)});
  EXPECT_EQ(keptIn(vault, "A"),
            (std::vector<std::string>{"not an envelope", "<unopened>", hex(envelope("A", 3)),
                                      hex(otherCopy("A", 3)), hex(envelope("A", 4))}));
  EXPECT_EQ(textOf(vault.store->get(SealedLaneStore::keptName("A", 0))), "not an envelope");
  EXPECT_EQ(vault.memory->records[vault.store->keyFor(SealedLaneStore::keptName("A", 1))], "does not open");

  vault.storage->failAt = vault.storage->writes + 1;
  EXPECT_THROW(reopened->keep({envelope("C", 0)}), SyncException);
  EXPECT_TRUE(keptIn(vault, "C").empty());
}

// Keeping reads a lane's kept records once: each later keep reads nothing and writes what it adds.
TEST(SealedLaneStore, KeepingReadsTheKeptRecordsOnceAndWritesOnlyWhatItAdds) {
  Vault vault;
  vault.open()->keep({envelope("A", 0), envelope("A", 1)});
  auto lanes = vault.open();
  const std::size_t reads = vault.storage->reads;
  const std::size_t writes = vault.storage->writes;
  for (std::int32_t seq = 2; seq < 40; ++seq) lanes->keep({envelope("A", seq), envelope("A", seq - 1)});
  // The two kept before, and where the third goes: read once.
  EXPECT_EQ(vault.storage->reads - reads, 3u);
  EXPECT_EQ(vault.storage->writes - writes, 38u);
  EXPECT_EQ(keptIn(vault, "A").size(), 40u);
}

TEST(SealedLaneStore, TruncationLetsTheLaneGoThenRemovesTheEntries) {
  Vault vault;
  auto lanes = vault.open();
  lanes->startAt("A", LaneBase{10, "aa"});
  lanes->append(envelope("A", 10));
  lanes->append(envelope("A", 11));
  lanes->append(envelope("B", 0));
  lanes->truncate("A");
  EXPECT_FALSE(vault.holds("lane/A/10"));
  EXPECT_FALSE(vault.holds("lane/A/11"));
  EXPECT_FALSE(vault.holds("lane-rewrite"));
  EXPECT_EQ(vault.index(), R"({"B":1})");
  EXPECT_EQ(vault.bases(), "{}");

  // A rewrite the vault does not take fails at its first write, with nothing changed there.
  vault.storage->failAt = vault.storage->writes + 1;
  EXPECT_EQ(errorMessageOf<SyncException>([&] { lanes->truncate("B"); }),
            "Could not store lane-rewrite: could not write " + vault.store->keyFor("lane-rewrite"));
  EXPECT_TRUE(vault.holds("lane/B/0"));
  EXPECT_EQ(errorMessageOf<SyncException>([&] {
              lanes->startAt("C", LaneBase{3, "cc"});
            }),
            "Could not store lane-rewrite: could not write " + vault.store->keyFor("lane-rewrite"));
  vault.storage->failAt = 0;
  EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"B/0"}));
  EXPECT_EQ(seqsOf(*lanes), (std::vector<std::string>{"B/0"}));
}

// A lane as it loads: its base and its envelopes, and every other lane's envelopes.
struct Loaded {
  std::optional<LaneBase> base;
  std::vector<Bytes> lane;
  std::vector<Bytes> others;
  friend bool operator==(const Loaded&, const Loaded&) = default;
};

Loaded loadedOf(const SealedLaneStore& lanes, const std::string& lane = "A") {
  Loaded out{lanes.baseOf(lane), {}, {}};
  for (const auto& e : lanes.all()) (e.lane() == lane ? out.lane : out.others).push_back(e.serialise());
  return out;
}

// What the vault holds under lane A's entry names outside the lane: an earlier history's.
LaneEnvelope leftover(std::int32_t seq) {
  return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", seq, 0,
                      Bytes{static_cast<std::uint8_t>(seq), 0xee});
}

// Appends to lane A as the desktop application does, through the vault's records alone: each
// envelope at the lane's next seq (the index's mark, or the base's count where that lies above
// it), then the index that counts it.
std::vector<LaneEnvelope> appendAsTheApplication(const Vault& vault, std::int32_t count) {
  sync::LaneMarks index = SealedLaneStore::decodeIndex(*vault.store->get("lane-index")).value();
  const auto bases = vault.store->get("lane-bases");
  const auto decoded = bases ? SealedLaneStore::decodeBases(*bases) : std::nullopt;
  const LaneBase* base = decoded ? decoded->find("A") : nullptr;
  std::vector<LaneEnvelope> appended;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int32_t* mark = index.find("A");
    const std::int32_t seq = std::max(mark ? *mark : 0, base && mark ? base->count : 0);
    appended.emplace_back(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", seq, 0,
                          Bytes{static_cast<std::uint8_t>(seq), 0xaa});
    EXPECT_TRUE(vault.store->put(SealedLaneStore::entryName("A", seq), appended.back().serialise()));
    index.put("A", seq + 1);
    EXPECT_TRUE(vault.store->put("lane-index", SealedLaneStore::encodeIndex(index)));
  }
  return appended;
}

// Every rewrite of lane A, over a vault that also holds leftovers of A below and above the lane.
struct Rewrite {
  const char* name;
  std::function<void(SealedLaneStore&)> fill;
  std::function<void(SealedLaneStore&)> rewrite;
};

const std::string kHead(64, 'a');

std::vector<Rewrite> rewrites() {
  auto holding = [](std::optional<LaneBase> base, std::int32_t to) {
    return [base, to](SealedLaneStore& lanes) {
      if (base) lanes.startAt("A", *base);
      for (std::int32_t seq = base ? base->count : 0; seq < to; ++seq) lanes.append(envelope("A", seq));
      lanes.append(envelope("B", 0));
    };
  };
  auto others = [](std::int32_t from, std::int32_t to) {
    std::vector<LaneEnvelope> tail;
    for (std::int32_t seq = from; seq < to; ++seq) tail.push_back(otherCopy("A", seq));
    return tail;
  };
  return {
      {"a replacement that ends sooner", holding(std::nullopt, 6),
       [=](SealedLaneStore& l) { l.replaceFrom("A", 2, others(2, 3)); }},
      {"a replacement that ends later", holding(std::nullopt, 4),
       [=](SealedLaneStore& l) { l.replaceFrom("A", 2, others(2, 5)); }},
      {"a replacement of the same length", holding(std::nullopt, 4),
       [=](SealedLaneStore& l) { l.replaceFrom("A", 1, others(1, 4)); }},
      {"a cut", holding(std::nullopt, 6), [](SealedLaneStore& l) { l.replaceFrom("A", 2, {}); }},
      {"a truncation", holding(LaneBase{4, kHead}, 8), [](SealedLaneStore& l) { l.truncate("A"); }},
      {"a start", holding(std::nullopt, 0),
       [](SealedLaneStore& l) {
         l.startAt("A", LaneBase{3, kHead});
       }},
      {"a move on to a lower base", holding(LaneBase{6, kHead}, 9),
       [=](SealedLaneStore& l) {
         l.restartAt("A", LaneBase{2, std::string(64, 'b')}, others(2, 5));
       }},
      {"a move on to the lane's beginning", holding(LaneBase{4, kHead}, 7),
       [=](SealedLaneStore& l) { l.restartAt("A", std::nullopt, others(0, 3)); }},
      {"a compaction", holding(std::nullopt, 6),
       [](SealedLaneStore& l) {
         l.compactTo({{"A", LaneBase{3, kHead}}});
       }},
  };
}

// What the desktop application reads of the vault's lanes, in the same shape.
Loaded readByTheApplication(const Vault& vault, const std::string& lane = "A") {
  Loaded out;
  for (auto& [name, read] : testing::readLanesAsTheApplication(*vault.store, "cal-1")) {
    if (name == lane) {
      out.base = read.base;
      out.lane = read.envelopes;
    } else {
      out.others.insert(out.others.end(), read.envelopes.begin(), read.envelopes.end());
    }
  }
  return out;
}

// The lane as it was and as rewritten, and what a reader may find between the two: the part they
// share under either base (on one base, the entries before they part; on two, none).
struct Copies {
  Loaded before, after;

  std::size_t shared() const {
    if (before.base != after.base) return 0;
    std::size_t k = 0;
    while (k < before.lane.size() && k < after.lane.size() && before.lane[k] == after.lane[k]) ++k;
    return k;
  }
  Loaded cut(const Loaded& copy) const {
    Loaded out = copy;
    out.lane.resize(shared());
    return out;
  }
  bool oneOf(const Loaded& lane) const {
    return lane == before || lane == after || lane == cut(before) || lane == cut(after);
  }
  // The envelopes the rewrite puts in place.
  std::vector<Bytes> tail() const {
    return {after.lane.begin() + static_cast<std::ptrdiff_t>(shared()), after.lane.end()};
  }
};

// A crash at every write of every rewrite. Right after it, a reader that knows no rewrite record
// (the desktop application) finds the lane as it was, as rewritten, or the part the two share,
// never a mix. The application then appends to the lane by the index before the vault opens
// again: the lane loads as one of those with everything appended since after it, and where what
// was appended took the place of the rewrite's tail, that tail is offered as another copy of the
// lane's end; no leftover is read as the lane; what loads, loads the same again; and the lane
// goes on growing from there.
TEST(SealedLaneStore, EveryRewriteStoppedAtAnyWriteLoadsTheOldOrTheNewLaneWholeWithWhatWasAppendedSince) {
  for (const Rewrite& r : rewrites()) {
    Copies copies;
    {
      Vault vault;
      auto lanes = vault.open();
      r.fill(*lanes);
      copies.before = loadedOf(*lanes);
      r.rewrite(*lanes);
      copies.after = loadedOf(*lanes);
      ASSERT_EQ(loadedOf(*vault.open()), copies.after) << r.name;
    }
    for (const std::int32_t appending : {0, 2}) {
      bool finished = false;
      for (std::size_t crashAt = 1; !finished; ++crashAt) {
        SCOPED_TRACE(std::string(r.name) + ", crash at write " + std::to_string(crashAt) + ", " +
                     std::to_string(appending) + " appended since");
        Vault vault;
        {
          auto lanes = vault.open();
          r.fill(*lanes);
          for (std::int32_t seq = 0; seq < 13; ++seq) {
            if (!lanes->envelopeAt("A", seq)) {
              ASSERT_TRUE(vault.store->put(SealedLaneStore::entryName("A", seq), leftover(seq).serialise()));
            }
          }
          vault.storage->writes = 0;
          vault.storage->failAt = crashAt;
          vault.storage->crash = true;
          try {
            r.rewrite(*lanes);
          } catch (const std::exception&) {
            // The process ended here.
          }
          vault.storage->failAt = 0;
          finished = vault.storage->writes < crashAt;
        }
        EXPECT_TRUE(copies.oneOf(readByTheApplication(vault)))
            << "the application reads the lane neither as it was nor as rewritten";
        const std::vector<LaneEnvelope> appended = appendAsTheApplication(vault, appending);

        auto reopened = vault.open();
        Loaded loaded = loadedOf(*reopened);
        std::vector<Bytes> below;
        for (const Bytes& bytes : loaded.lane) {
          const auto e = LaneEnvelope::deserialise(std::make_shared<const Bytes>(bytes));
          if (appended.empty() || e.seq() < appended.front().seq()) below.push_back(bytes);
        }
        for (const LaneEnvelope& e : appended) {
          const auto held = reopened->envelopeAt("A", e.seq());
          EXPECT_TRUE(held && held->serialise() == e.serialise()) << "the application's " << e.seq();
        }
        if (!appended.empty()) {
          EXPECT_EQ(reopened->nextSeq("A"), appended.back().seq() + 1);
        }
        const Loaded cut{loaded.base, below, loaded.others};
        const bool rewritten = cut == copies.after;
        EXPECT_TRUE(copies.oneOf(cut))
            << "below what was appended, the lane is neither as it was nor as rewritten";
        if (!appended.empty()) {
          const auto end = static_cast<std::int32_t>(below.size()) + (cut.base ? cut.base->count : 0);
          EXPECT_EQ(appended.front().seq(), end) << "what was appended does not follow on from the lane";
        }
        if (finished) {
          EXPECT_TRUE(rewritten);
        }
        // Nothing of the rewrite is lost: a lane left at the part the copies share has the tail
        // offered.
        std::vector<Bytes> offered;
        for (const LaneEnvelope& e : reopened->droppedCopy()) offered.push_back(e.serialise());
        if (!rewritten && !(cut == copies.before)) {
          EXPECT_EQ(offered, copies.tail()) << "the rewrite's tail is lost";
        }
        // A rewrite dropped over a lane changed since is offered until taken; the lane stays.
        EXPECT_EQ(vault.holds("lane-rewrite"), !offered.empty());
        EXPECT_EQ(loadedOf(*vault.open()), loaded);
        EXPECT_EQ(readByTheApplication(vault), loaded);
        reopened->forgetDroppedCopy();
        EXPECT_FALSE(vault.holds("lane-rewrite"));

        const std::int32_t next = reopened->nextSeq("A");
        reopened->append(envelope("A", next));
        loaded = loadedOf(*reopened);
        EXPECT_EQ(loadedOf(*vault.open()), loaded);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A rewrite stopped once the index counts the new lane, and what the application did to the
// vault after it: settling writes none of the rewrite's view over what the application wrote,
// neither a base nor a mark, and the lane loads as the application left it.
TEST(SealedLaneStore, SettlingARewriteKeepsWhatTheApplicationWroteSince) {
  const std::vector<LaneEnvelope> tail{otherCopy("A", 2), otherCopy("A", 3), otherCopy("A", 4)};
  auto serialised = [](const std::vector<LaneEnvelope>& envelopes) {
    std::vector<Bytes> out;
    for (const LaneEnvelope& e : envelopes) out.push_back(e.serialise());
    return out;
  };
  // The application lets lane A start at 3: it stores the base, then removes what it covers.
  auto compactA = [](const Vault& vault) {
    ASSERT_TRUE(vault.store->put("lane-bases", SealedLaneStore::encodeBases({{"A", LaneBase{3, kHead}}})));
    for (std::int32_t seq = 0; seq < 3; ++seq)
      (void)vault.store->remove(SealedLaneStore::entryName("A", seq));
  };
  const struct {
    const char* name;
    std::function<void(const Vault&)> since;
    Loaded loads;
  } cases[] = {
      {"nothing", [](const Vault&) {},
       Loaded{std::nullopt,
              serialised({envelope("A", 0), envelope("A", 1), otherCopy("A", 2), otherCopy("A", 3),
                          otherCopy("A", 4)}),
              serialised({envelope("B", 0)})}},
      {"a compaction of the lane", compactA,
       Loaded{LaneBase{3, kHead}, serialised({otherCopy("A", 3), otherCopy("A", 4)}),
              serialised({envelope("B", 0)})}},
      {"an append, then a compaction of the lane",
       [&](const Vault& vault) {
         appendAsTheApplication(vault, 1);
         compactA(vault);
       },
       Loaded{LaneBase{3, kHead},
              serialised({otherCopy("A", 3), otherCopy("A", 4),
                          LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", 5, 0, Bytes{5, 0xaa})}),
              serialised({envelope("B", 0)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first stop at which the record is still there, the index counts the new lane and the
    // tail is in place.
    bool found = false;
    for (std::size_t crashAt = 1; crashAt < 20 && !found; ++crashAt) {
      Vault vault;
      auto lanes = vault.open();
      for (std::int32_t seq = 0; seq < 4; ++seq) lanes->append(envelope("A", seq));
      lanes->append(envelope("B", 0));
      vault.storage->writes = 0;
      vault.storage->failAt = crashAt;
      vault.storage->crash = true;
      try {
        lanes->replaceFrom("A", 2, tail);
      } catch (const std::exception&) {
      }
      vault.storage->failAt = 0;
      const auto index = SealedLaneStore::decodeIndex(*vault.store->get("lane-index"));
      bool tailInPlace = true;
      for (const LaneEnvelope& e : tail) {
        const auto stored = vault.store->get(SealedLaneStore::entryName("A", e.seq()));
        tailInPlace = tailInPlace && stored && exposeSecret(*stored) == e.serialise();
      }
      if (!vault.holds("lane-rewrite") || *index->find("A") != 5 || !tailInPlace) continue;
      found = true;

      c.since(vault);
      auto reopened = vault.open();
      EXPECT_EQ(loadedOf(*reopened), c.loads);
      EXPECT_EQ(readByTheApplication(vault), c.loads);
      reopened->forgetDroppedCopy();
      EXPECT_FALSE(vault.holds("lane-rewrite"));
      EXPECT_EQ(loadedOf(*vault.open()), c.loads);
    }
    EXPECT_TRUE(found);
  }
}

// A replacement that an earlier version recorded ("lane-replacement", the tail, beside
// "lane-replaced", the lane as it found it) and a crash left unfinished is settled by the next
// load, once: finished where the lane is as that replacement left it, or offered as another copy
// of the lane's end where the application changed the lane since; its records then go.
TEST(SealedLaneStore, AnUnfinishedReplacementOfTheEarlierFormIsSettledOnce) {
  const std::vector<LaneEnvelope> tail{otherCopy("A", 2), otherCopy("A", 3), otherCopy("A", 4)};
  const LaneEnvelope appended(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", 4, 0, Bytes{4, 0xaa});
  const std::vector<std::string> seqs{"A/0", "A/1", "A/2", "A/3", "A/4", "B/0"};
  const struct {
    const char* name;
    std::int32_t mark;                  // the index's mark of A
    std::vector<LaneEnvelope> entries;  // A's entries from 2 on
    bool withLane;                      // "lane-replaced" there, naming the replacement
    bool offered;                       // the tail offered as another copy, the lane as stored
  } cases[] = {
      {"stopped before the lane changed", 4, {envelope("A", 2), envelope("A", 3)}, true, false},
      {"stopped with the index cut", 2, {envelope("A", 2), envelope("A", 3)}, true, false},
      {"stopped with the index cut, its lane unknown", 2, {otherCopy("A", 2)}, false, false},
      {"stopped with the tail in place", 5, tail, true, false},
      {"over a lane the application appended to",
       5,
       {envelope("A", 2), envelope("A", 3), appended},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    vault.putEntries("A", 0, 2);
    vault.putEntries("B", 0, 1);
    for (const LaneEnvelope& e : c.entries) {
      ASSERT_TRUE(vault.store->put(SealedLaneStore::entryName("A", e.seq()), e.serialise()));
    }
    ASSERT_TRUE(vault.store->put("lane-index", SealedLaneStore::encodeIndex({{"A", c.mark}, {"B", 1}})));
    std::string list = "[";
    for (const LaneEnvelope& e : tail)
      list += std::string(list.size() > 1 ? "," : "") + "\"" + encodeBase64(e.serialise()) + "\"";
    list += "]";
    vault.put("lane-replacement", list);
    if (c.withLane) {
      const auto& provider = vault.store->provider();
      Bytes held;
      for (std::int32_t seq = 2; seq < 4; ++seq) {
        const Bytes bytes = envelope("A", seq).serialise();
        held.insert(held.end(), bytes.begin(), bytes.end());
        held = provider.sha256(held);
      }
      vault.put("lane-replaced", R"({"next":4,"held":")" + toHex(held) + R"(","replacement":")" +
                                     toHex(provider.sha256(asBytes(list))) + R"("})");
    }

    auto lanes = vault.open();
    EXPECT_EQ(seqsOf(*lanes), seqs);
    const std::vector<LaneEnvelope>& loads = c.offered ? c.entries : tail;
    for (const LaneEnvelope& e : loads)
      EXPECT_EQ(lanes->envelopeAt("A", e.seq())->serialise(), e.serialise());
    if (c.offered) {
      EXPECT_EQ(lanes->droppedCopy().size(), tail.size());
      EXPECT_TRUE(vault.holds("lane-replacement"));
      lanes->forgetDroppedCopy();
    } else {
      EXPECT_TRUE(lanes->droppedCopy().empty());
    }
    EXPECT_FALSE(vault.holds("lane-replacement"));
    EXPECT_FALSE(vault.holds("lane-replaced"));
    auto again = vault.open();
    EXPECT_EQ(seqsOf(*again), seqs);
    for (const LaneEnvelope& e : loads)
      EXPECT_EQ(again->envelopeAt("A", e.seq())->serialise(), e.serialise());
    EXPECT_TRUE(again->droppedCopy().empty());
  }
}

// A disk that refuses a write midway: the lane does not grow before the rewrite is finished.
TEST(SealedLaneStore, ARewriteThatCouldNotWriteIsFinishedBeforeTheLaneGrows) {
  const std::vector<LaneEnvelope> tail{otherCopy("A", 2), otherCopy("A", 3), otherCopy("A", 4)};
  // From each write after the rewrite is recorded (the first) to its last.
  for (std::size_t failAt = 2; failAt <= 5; ++failAt) {
    SCOPED_TRACE("failing from write " + std::to_string(failAt));
    Vault vault;
    auto lanes = vault.open();
    for (std::int32_t seq = 0; seq < 4; ++seq) lanes->append(envelope("A", seq));
    lanes->append(envelope("B", 0));
    vault.storage->writes = 0;
    vault.storage->failAt = failAt;
    EXPECT_THROW(lanes->replaceFrom("A", 2, tail), SyncException);
    vault.storage->failAt = 0;
    lanes->append(envelope("A", 5));
    auto reopened = vault.open();
    EXPECT_EQ(seqsOf(*reopened), (std::vector<std::string>{"A/0", "A/1", "A/2", "A/3", "A/4", "A/5", "B/0"}));
    for (std::int32_t seq = 2; seq < 5; ++seq) {
      EXPECT_EQ(reopened->envelopeAt("A", seq)->serialise(), otherCopy("A", seq).serialise()) << seq;
    }
    EXPECT_FALSE(vault.holds("lane-rewrite"));
  }
}

TEST(SealedLaneStore, ARewriteRecordThatCannotBeSettledLeavesTheLanesAsStored) {
  SealedLaneStore::Rewrite beyond;
  beyond.lane = "A";
  beyond.oldNext = 8;
  beyond.from = 6;
  beyond.tail = {otherCopy("A", 6)};
  const struct {
    const char* name;
    std::string record;
    std::string warning;
  } cases[] = {
      {"a record that does not read", R"({"lane":"A"})",
       "Vault: the record lane-rewrite did not read; the lanes stay as stored"},
      {"a tail that does not follow on",
       [] {
         SealedLaneStore::Rewrite r;
         r.lane = "A";
         r.oldNext = 4;
         r.from = 2;
         r.tail = {otherCopy("A", 3)};
         return std::string(asText(SealedLaneStore::encodeRewrite(r)));
       }(),
       "Vault: the record lane-rewrite did not read; the lanes stay as stored"},
      {"a lane that no longer reaches its start", std::string(asText(SealedLaneStore::encodeRewrite(beyond))),
       "Vault: lane A no longer reaches seq 6, where its unfinished rewrite starts; the lane stays as "
       "stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vault vault;
    {
      auto lanes = vault.open();
      for (std::int32_t seq = 0; seq < 4; ++seq) lanes->append(envelope("A", seq));
    }
    vault.put("lane-rewrite", c.record);
    CapturedLog log;
    EXPECT_EQ(seqsOf(*vault.open()), (std::vector<std::string>{"A/0", "A/1", "A/2", "A/3"}));
    EXPECT_EQ(log.messages(LogLevel::WARNING), std::vector<std::string>{c.warning});
    EXPECT_FALSE(vault.holds("lane-rewrite"));
  }
}

// The counter floor is stored with the lanes and read back at open: a missing record is no floor,
// a floor only grows, and one the vault does not take stays as it was.
TEST(SealedLaneStore, KeepsTheCounterFloorAcrossAReopen) {
  Vault vault;
  auto lanes = vault.open();
  EXPECT_EQ(lanes->counterFloor("device-a"), 0);
  lanes->raiseCounterFloor("device-a", 1'700'000'000'000);
  lanes->raiseCounterFloor("device-b", 7);
  lanes->raiseCounterFloor("device-a", 12);

  vault.storage->failAt = vault.storage->writes + 1;
  EXPECT_THROW(lanes->raiseCounterFloor("device-a", 1'800'000'000'000), SyncException);
  vault.storage->failAt = 0;
  EXPECT_EQ(lanes->counterFloor("device-a"), 1'700'000'000'000);

  auto reopened = vault.open();
  EXPECT_EQ(reopened->counterFloor("device-a"), 1'700'000'000'000);
  EXPECT_EQ(reopened->counterFloor("device-b"), 7);
  EXPECT_EQ(reopened->counterFloor("device-c"), 0);
}

// Where a lane is lacked from outlives a restart: the first point stays (it names the first op
// lacked), and a record that does not read lacks nothing. The records earlier versions kept of a
// partner's confirmation and of the requests answered open harmlessly, and stay as they are.
TEST(SealedLaneStore, KeepsWhereALaneIsLackedFromAcrossAReopen) {
  Vault vault;
  auto lanes = vault.open();
  const LaneBase first{3, std::string(64, 'a')};
  lanes->setLacking("device-a", first);
  lanes->setLacking("device-a", LaneBase{5, std::string(64, 'b')});
  lanes->setLacking("device-b", LaneBase{0, ""});
  vault.put("lane-confirmed", R"({"device-a":{"count":3,"head":")" + std::string(64, 'c') + R"("}})");
  vault.put("lane-answered", "[1]");

  auto reopened = vault.open();
  EXPECT_EQ(reopened->lacking(),
            (std::map<std::string, LaneBase>{{"device-a", first}, {"device-b", LaneBase{0, ""}}}));
  EXPECT_TRUE(vault.holds("lane-confirmed"));
  EXPECT_TRUE(vault.holds("lane-answered"));

  vault.put("lane-lacking", "[1]");
  EXPECT_TRUE(vault.open()->lacking().empty());
}

// A floors record that does not read keeps the calendar closed with a clear error, and is left as
// it is: counting from anything else could stamp two changes alike.
TEST(SealedLaneStore, AFloorsRecordThatDoesNotReadKeepsTheLanesClosedAndStaysAsItIs) {
  for (const char* text : {R"({"device-a":"soon"})", R"({"device-a":-1})", "[1]", "{"}) {
    SCOPED_TRACE(text);
    Vault vault;
    vault.put("lane-floors", text);
    EXPECT_EQ(errorMessageOf<SyncException>([&] { vault.open(); }),
              "Vault: the record lane-floors does not read; this device cannot tell which change counters it "
              "used, and the calendar stays closed until the record is mended");
    EXPECT_EQ(textOf(vault.store->get("lane-floors")), text);
  }
}

// A device whose vault holds nothing of its own lane starts it at the relay's count, and takes in
// what the relay still serves of it; after a restart its next change is stamped above every
// counter its lost ops could have used, not at 1 again.
TEST(SealedLaneStore, ALaneStartedAtTheRelaysCountStampsAboveItsLostOpsAfterAReopen) {
  sync::testing::Peer lost(0, sync::testing::epochKeys({0}));
  for (const char* title : {"lunch", "brunch", "dinner", "supper", "tea"})
    lost.engine->edit("r", {{sync::SharedField::TITLE, sync::SharedValue(sync::SharedValue::Text{title})}});
  const std::string lane = lost.engine->lane();
  const sync::LaneSummary relay = *lost.engine->laneSummaries().find(lane);
  std::vector<LaneEnvelope> served = lost.store->all();
  served.erase(served.begin(), served.begin() + 2);  // drained: 3 of 5 served

  Vault vault;
  {
    sync::testing::Peer restored(0, sync::testing::epochKeys({0}), std::nullopt, vault.open());
    sync::models::StateCheckpoint checkpoint;
    checkpoint.lanes.put(lane, sync::models::CheckpointLane{relay.count, relay.head});
    restored.engine->seed(checkpoint);
    restored.engine->ingest(served);
  }
  sync::testing::Peer restarted(0, sync::testing::epochKeys({0}), std::nullopt, vault.open());
  const sync::SyncOp next = restarted.engine->edit(
      "r", {{sync::SharedField::TITLE, sync::SharedValue(sync::SharedValue::Text{"new"})}});
  EXPECT_GT(next.stamp.counter, *lost.engine->state().greatestCounter());
  EXPECT_GE(next.stamp.counter, restarted.store->counterFloor(lane));
}

}  // namespace
}  // namespace vostrelle::sharing::storage::sealed
