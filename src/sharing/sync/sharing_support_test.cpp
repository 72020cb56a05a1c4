// The engine lock, the sharing log lines, record ids and values, the partner acknowledgements, and
// what an ingest counts of envelopes it cannot read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/crypto/crypto_provider.h"
#include "logging/logger.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/peer_ack_ledger.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_lock.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SyncLock, ReentrantAndReleasedOnThrow) {
  SyncLock lock;
  EXPECT_EQ(lock.withLock([&] { return lock.withLock([] { return 7; }); }), 7);
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  std::atomic<bool> taken{false};
  std::thread other([&] { lock.withLock([&] { taken = true; }); });
  other.join();
  EXPECT_TRUE(taken);
}

TEST(RecordValues, TheTextAChangeSets) {
  const FieldChanges changes = {{SharedField::TITLE, SharedValue(SharedValue::Text{"Lunch"})},
                                {SharedField::NOTE_BODY, SharedValue(SharedValue::Text{""})},
                                {SharedField::LOCATION, std::nullopt},
                                {SharedField::NOTE_BASE, SharedValue(SharedValue::Number{3})}};
  ASSERT_NE(textOf(changes, SharedField::TITLE), nullptr);
  EXPECT_EQ(*textOf(changes, SharedField::TITLE), "Lunch");
  ASSERT_NE(textOf(changes, SharedField::NOTE_BODY), nullptr);
  EXPECT_EQ(*textOf(changes, SharedField::NOTE_BODY), "");
  EXPECT_EQ(textOf(changes, SharedField::LOCATION), nullptr);   // cleared
  EXPECT_EQ(textOf(changes, SharedField::NOTE_BASE), nullptr);  // not a text
  EXPECT_EQ(textOf(changes, SharedField::NOTE_PATH), nullptr);  // left as it was
}

TEST(RecordIds, WhoMayWriteARecord) {
  struct Case {
    std::string_view recordId;
    std::string_view author;
    bool may;
  };
  const Case cases[] = {
      {"event:lunch", "a", true},
      {"note:e1:Agenda.md", "a", true},
      {"device:b", "a", true},
      {"calendar-grant:a:b:0", "a", true},
      {"calendar-grant:b:a:0", "a", false},   // a grant names its owner first
      {"calendar-grant:ab:c:0", "a", false},  // an owner whose id begins with the author's
      {"calendar-grant:a", "a", false},
      {"calendar-grant:", "", false},
      {"calendar-keys:a", "a", true},
      {"calendar-keys:ab", "a", false},
      {"calendar-keys:", "a", false},
      {"member-name:a", "a", true},
      {"member-name:a:", "a", false},
      {"member-name:b", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_ids::mayBeWrittenBy(c.recordId, c.author), c.may) << c.recordId << " by " << c.author;
    EXPECT_EQ(record_ids::speaksForItsAuthor(c.recordId),
              c.recordId.starts_with("calendar-") || c.recordId.starts_with("member-"))
        << c.recordId;
  }
  EXPECT_EQ(record_ids::deviceLane("a1"), "device-a1");
  EXPECT_EQ(record_ids::laneDevice("device-a1"), "a1");
  EXPECT_EQ(record_ids::laneDevice("co-device-snapshot"), "co-device-snapshot");
}

TEST(SharingLines, TaggedWithTheirDirection) {
  {
    CapturedLog log;
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, "Engine: w", "in");
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, "Mailbox: w", "out");
    logger::Logger::debug(logger::LogTags::CALENDAR_SHARING, "Membership: d");
    logger::Logger::debug(logger::LogTags::CALENDAR_SHARING, "Engine: d", "in");
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING CalendarSharing/in Engine: w", "WARNING CalendarSharing/out Mailbox: w",
                            "DEBUG CalendarSharing Membership: d", "DEBUG CalendarSharing/in Engine: d"));
  }
  CapturedLog log;
  logger::LoggerConfiguration::setDebugEnabled([] { return false; });
  logger::Logger::debug(logger::LogTags::CALENDAR_SHARING, "Engine: quiet");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(PeerAckLedger, Covers) {
  FakeCalendarStore store;
  const PeerAckLedger ledger = store.ledgerFor("device-me");
  EXPECT_TRUE(ledger.covers({{"device-me", 0}}));
  EXPECT_FALSE(ledger.covers({{"device-me", 1}}));
  store.peerAcks = {{"device-me", 5}, {"device-x", 1}};
  EXPECT_TRUE(ledger.covers({{"device-me", 5}}));
  EXPECT_FALSE(ledger.covers({{"device-me", 6}}));
  EXPECT_TRUE(ledger.covers({}));
  EXPECT_TRUE(ledger.covers({{"device-x", 99}}));
  ledger.save({{"device-me", 9}});  // no cache: the next query loads afresh
  EXPECT_TRUE(ledger.covers({{"device-me", 9}}));
}

// A delivered envelope whose op stays unread is counted: one under a key not held as locked, one
// whose op names another author as refused.
TEST(Ingest, LockedAndForgedEnvelopesAreCounted) {
  Peer a(0, epochKeys({0}));
  Peer b(1, epochKeys({0}));
  const std::string lane = "device-" + a.id;
  const Bytes op = SyncOp{"r", SharedStamp{1, a.id}, {}, false}.serialise();
  const Bytes forged = SyncOp{"r", SharedStamp{1, b.id}, {}, false}.serialise();
  const LaneEnvelope locked = sealedEnvelope(
      "cal-1", lane, 0, 0, keyOf(0), CalendarSeal::seal(kiv::provider(), keyOf(4), 4, "cal-1", a.id, op));
  EXPECT_EQ(b.engine->ingest({locked, sealedEnvelope("cal-1", lane, 1, 0, keyOf(0), forged)}),
            (SyncEngine::IngestCounts{2, 2, 1, 1}));
}

}  // namespace
}  // namespace vostrelle::sharing::sync
