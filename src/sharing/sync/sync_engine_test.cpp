#include "sharing/sync/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "kiv/crypto/crypto_provider.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/mapping_test_support.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
using ::testing::ElementsAre;

std::string sha256Hex(ByteView bytes) {
  return toHex(kiv::provider().sha256(bytes));
}

TEST(SyncEngineChains, HeadsFollowTheLane) {
  Peer a(0, epochKeys({0}));
  const LaneEnvelope e0 = sealedEnvelope("cal-1", "device-x", 0, 0, keyOf(0), asBytes("p0"));
  const LaneEnvelope e1 = sealedEnvelope("cal-1", "device-x", 1, 0, keyOf(0), asBytes("p1"));
  a.store->append(e0);
  a.store->append(e1);
  a.store->startAt("device-b", LaneBase{4, "ABCD"});
  a.engine->rehydrate();

  const std::string h0 = sha256Hex(e0.serialise());
  Bytes chained = fromHex(h0);
  const Bytes b1 = e1.serialise();
  chained.insert(chained.end(), b1.begin(), b1.end());
  const std::string h1 = sha256Hex(chained);

  const auto summaries = a.engine->laneSummaries();
  EXPECT_EQ(*summaries.find("device-x"), (LaneSummary{2, h1}));
  EXPECT_EQ(*summaries.find("device-b"), (LaneSummary{4, "abcd"}));
  EXPECT_EQ(a.engine->headAt("device-x", 1), h0);
  EXPECT_EQ(a.engine->headAt("device-x", 99), h1);
  EXPECT_EQ(a.engine->headAt("device-b", 3), "abcd");
  EXPECT_EQ(a.engine->headAt("device-none", 3), "");
}

// Whether a lane passes through a count and head, for counts below, at and above the chain's
// kept marks, on a lane held at open and one grown by ingesting afterwards, asked in any order:
// the answer is always that of the whole chain walked from the start.
TEST(SyncEngineChains, PassesThroughAnswersAsTheWholeChainAtEveryCount) {
  Peer a(0, epochKeys({0}));
  auto envelope = [](const std::string& lane, std::int32_t seq) {
    return sealedEnvelope("cal-1", lane, seq, 0, keyOf(0), asBytes("p" + std::to_string(seq)));
  };
  for (std::int32_t seq = 0; seq < 700; ++seq) a.store->append(envelope("device-x", seq));
  a.engine->rehydrate();
  std::vector<LaneEnvelope> later;
  for (std::int32_t seq = 0; seq < 600; ++seq) later.push_back(envelope("device-y", seq));
  a.engine->ingest(later);
  for (const std::string lane : {"device-x", "device-y"}) {
    const std::int32_t end = lane == "device-x" ? 700 : 600;
    for (const std::int32_t count : {1, 255, 256, 257, 300, 120, 512, 511, 513, 599, 600, 5, end - 1, end}) {
      if (count > end) continue;
      const std::string head = a.engine->headAt(lane, count);
      EXPECT_TRUE(a.engine->passesThrough(lane, LaneSummary{count, head})) << lane << " " << count;
      std::string other = head;
      other[0] = other[0] == '0' ? '1' : '0';
      EXPECT_FALSE(a.engine->passesThrough(lane, LaneSummary{count, other})) << lane << " " << count;
      if (count > 1) {
        EXPECT_FALSE(a.engine->passesThrough(lane, LaneSummary{count, a.engine->headAt(lane, count - 1)}))
            << lane << " " << count;
      }
    }
    EXPECT_FALSE(a.engine->passesThrough(lane, LaneSummary{end + 1, a.engine->headAt(lane, end)}));
  }
}

TEST(SyncEngineChains, LanesBelowEveryKeyAreHeldButNotOffered) {
  Peer a(0, epochKeys({2, 3}));
  a.store->append(sealedEnvelope("cal-1", "device-old", 0, 1, keyOf(1), asBytes("x")));
  a.store->append(sealedEnvelope("cal-1", "device-new", 0, 2, keyOf(2), asBytes("y")));
  a.engine->rehydrate();
  EXPECT_EQ(a.engine->highWaterMarks().entries(), (LaneMarks{{"device-new", 1}}.entries()));
  EXPECT_EQ(a.engine->laneSummaries().size(), 1u);
  EXPECT_EQ(a.engine->heldSummaries().size(), 2u);
  EXPECT_EQ(a.engine->heldSummaries().find("device-old")->count, 1);
  const auto offered = a.engine->opsSince({});
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].lane(), "device-new");
}

TEST(SyncEngineKeys, AdoptOnlyNewerEpochs) {
  Peer a(0, epochKeys({0, 1}));
  a.engine->adoptKeys(kiv::envelope::EpochKeys({{1, keyOf(1, 9)}}));
  EXPECT_EQ(*a.engine->keys()->get(1), keyOf(1));
  a.engine->adoptKeys(epochKeys({0, 1, 2}));
  EXPECT_EQ(a.engine->keys()->currentEpoch(), 2);
}

TEST(SyncEngineAuthoring, StampsCountFromTheGreatestHeldCounter) {
  Peer a(0, epochKeys({0}));
  EXPECT_EQ(a.engine->edit("r1", {{SharedField::TITLE, text("t")}}).stamp, (SharedStamp{1, a.id}));
  EXPECT_EQ(a.engine->edit("r1", {{SharedField::TITLE, text("u")}}).stamp.counter, 2);
  // A deletion stamped 99 elsewhere, and a record whose only stamp is its tombstone.
  models::StateCheckpoint cp;
  cp.records.push_back(models::CheckpointRecord{"gone", {}, SharedStamp{99, "zz"}});
  a.engine->seed(cp);
  const SyncOp next = a.engine->remove("r1");
  EXPECT_EQ(next.stamp.counter, 100);
  EXPECT_TRUE(next.deleted);
  EXPECT_TRUE(next.changes.empty());
  EXPECT_EQ(a.engine->state().record("r1"), nullptr);
  // Consecutive seqs on the own lane.
  const auto held = a.store->opsSince({});
  ASSERT_EQ(held.size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(held[static_cast<std::size_t>(i)].seq(), i);
}

TEST(SyncEngineAuthoring, CounterAfterTheGreatestIsAClearError) {
  Peer a(0, epochKeys({0}));
  models::StateCheckpoint cp;
  cp.records.push_back(
      models::CheckpointRecord{"r", {}, SharedStamp{std::numeric_limits<std::int64_t>::max(), "zz"}});
  a.engine->seed(cp);
  EXPECT_THROW(a.engine->edit("r2", {}), SyncException);
  EXPECT_TRUE(a.store->all().empty());
}

TEST(SyncEngineAuthoring, PayloadShapes) {
  const CalendarKeyring ring("", epochKeys({7}));
  Peer a(0, epochKeys({0, 3}), CalendarKeyring(deviceIdOf(deviceKeys(0)), epochKeys({7})));
  Peer plain(1, epochKeys({0}));
  a.engine->edit("note:e1:x", {{SharedField::NOTE_BODY, text("body")}});
  a.engine->edit("calendar-keys:" + a.id, {{SharedField::CALENDAR_KEYS, text("k")}});
  plain.engine->edit("note:e1:y", {{SharedField::NOTE_BODY, text("b")}});
  a.engine->edit("note:e1:z", {{SharedField::NOTE_BODY, text("b")}}, std::vector{deviceKeys(1).identity()});

  const auto envelopes = a.store->all();
  ASSERT_EQ(envelopes.size(), 3u);
  // Envelope epoch 3 (the calendar's keys), seal key version 7 (the keyring's own keys).
  EXPECT_EQ(envelopes[0].epoch(), 3);
  const Bytes sealed = payloadOf(envelopes[0], epochKeys({3}));
  EXPECT_EQ(sealed[0], CalendarSeal::kKind);
  EXPECT_EQ(CalendarSeal::keyVersionOf(sealed), 7);
  EXPECT_EQ(payloadOf(envelopes[1], epochKeys({3}))[0], '{');
  EXPECT_EQ(payloadOf(envelopes[2], epochKeys({3}))[0], EventSeal::kKind);
  EXPECT_EQ(payloadOf(plain.store->all()[0], epochKeys({0}))[0], '{');
}

// An op is sealed only where its envelope is at most the envelope limit, which a reader
// refuses anything over: one that just fits is sealed, read back and taken in by another device;
// one byte more is refused before it is sealed, and nothing changes. So in each shape an op
// travels in.
TEST(SyncEngineAuthoring, AnOpIsSealedOnlyWhereItsEnvelopeCanBeReadBack) {
  const std::string aId = deviceIdOf(deviceKeys(0));
  const auto keyring = [&] { return CalendarKeyring(aId, kiv::envelope::EpochKeys({{2, keyOf(2, 4)}})); };
  const struct {
    const char* shape;
    std::optional<CalendarKeyring> keyring;
    std::optional<std::vector<kiv::identity::DeviceIdentity>> readers;
  } shapes[] = {
      {"plain", std::nullopt, std::nullopt},
      {"calendar-sealed", keyring(), std::nullopt},
      {"event-sealed", keyring(), std::vector{deviceKeys(1).identity()}},
  };
  for (const auto& each : shapes) {
    SCOPED_TRACE(each.shape);
    const auto edit = [&](Peer& peer, std::size_t length) {
      return peer.engine->edit("note:e:big", {{SharedField::NOTE_BODY, text(std::string(length, 'a'))}},
                               each.readers);
    };
    const auto fits = [&](Peer& peer, std::size_t length) {
      return peer.engine->fits("note:e:big", {{SharedField::NOTE_BODY, text(std::string(length, 'a'))}},
                               each.readers);
    };
    // The first op of a lane, as each peer below seals it: a body one byte longer is one byte more.
    Peer measured(0, epochKeys({0}), each.keyring);
    edit(measured, 100);
    const std::size_t fitting =
        100 + SyncEngine::kMaxEnvelopeSize - measured.store->all()[0].serialisedSize();

    Peer a(0, epochKeys({0}), each.keyring);
    EXPECT_TRUE(fits(a, fitting));
    EXPECT_FALSE(fits(a, fitting + 1));
    edit(a, fitting);
    const LaneEnvelope sealed = a.store->all().at(0);
    EXPECT_EQ(sealed.serialisedSize(), SyncEngine::kMaxEnvelopeSize);
    const LaneEnvelope read = LaneEnvelope::deserialise(sealed.serialise());
    Peer b(1, epochKeys({0}),
           CalendarKeyring(deviceIdOf(deviceKeys(1)), epochKeys({0})).withReceived(aId, 2, keyOf(2, 4)));
    EXPECT_EQ(b.engine->ingest({read}).fresh, 1);
    EXPECT_EQ(b.engine->state().record("note:e:big")->get(SharedField::NOTE_BODY),
              text(std::string(fitting, 'a')));

    Peer c(0, epochKeys({0}), each.keyring);
    EXPECT_THROW(edit(c, fitting + 1), OpTooLargeException);
    EXPECT_TRUE(c.store->all().empty());
    EXPECT_EQ(c.engine->state().record("note:e:big"), nullptr);
    // The lane goes on as if that op had never been tried.
    EXPECT_EQ(edit(c, 1).stamp.counter, 1);
    EXPECT_EQ(c.store->all().at(0).seq(), 0);
  }
}

TEST(SyncEngineReads, SharedEventSeriesComeFromTheCurrentState) {
  Peer a(0, epochKeys({0}));
  EXPECT_TRUE(a.engine->sharedEventSeriesList()->empty());
  a.engine->edit("e1",
                 {{SharedField::TITLE, text("Standup")}, {SharedField::START_DATE, date("2026-03-10")}});
  a.engine->edit("e2", {{SharedField::TITLE, text("Hidden")},
                        {SharedField::START_DATE, date("2026-03-11")},
                        {SharedField::HIDDEN, flag(true)}});
  const auto series = *a.engine->sharedEventSeriesList();
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]->id, "e1");
  EXPECT_EQ(series[0]->title, "Standup");
  a.engine->remove("e1");
  EXPECT_TRUE(a.engine->sharedEventSeriesList()->empty());
}

// The series answered again while only other records changed are those of the state: each
// step below is followed by a comparison with the series worked out afresh.
TEST(SyncEngineReads, SharedEventSeriesFollowEveryChangeOfTheirRecords) {
  Peer a(0, epochKeys({0}));
  auto describe = [](const EventSeriesMapping::SeriesList& list) {
    std::string out;
    for (const auto& s : list) {
      out += s->id + "/" + s->title + "[";
      for (const auto& c : s->innerEvents()) out += c->id + "/" + c->title + " ";
      out += "|";
      for (const auto& c : s->variantEvents()) out += c->id + "/" + c->title + " ";
      out += "] ";
    }
    return out;
  };
  auto event = [](const char* title) -> FieldChanges {
    return {{SharedField::TITLE, text(title)}, {SharedField::START_DATE, date("2026-03-10")}};
  };
  auto child = [&](const char* relation, const char* parent, const char* title) {
    FieldChanges changes = event(title);
    changes.put(SharedField::RELATION, SharedValue(SharedValue::Text{relation}));
    changes.put(SharedField::PARENT_ID, SharedValue(SharedValue::Text{parent}));
    return changes;
  };
  struct Step {
    const char* name;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"an event", [&] { a.engine->edit("e1", event("Standup")); }},
      {"a note of it", [&] { a.engine->edit("note:e1:a.md", child("NOTE", "e1", "n")); }},
      {"the note again", [&] { a.engine->edit("note:e1:a.md", child("NOTE", "e1", "n2")); }},
      {"the event retitled", [&] { a.engine->edit("e1", event("Retro")); }},
      {"an inner event", [&] { a.engine->edit("i1", child("INNER", "e1", "inner")); }},
      {"a variant", [&] { a.engine->edit("v1", child("VARIANT", "e1", "variant")); }},
      {"a note record turned inner", [&] { a.engine->edit("x1", child("NOTE", "e1", "x")); }},
      {"", [&] { a.engine->edit("x1", child("INNER", "e1", "x inner")); }},
      {"an inner record turned note", [&] { a.engine->edit("i1", child("NOTE", "e1", "inner")); }},
      {"a second event", [&] { a.engine->edit("e2", event("Planning")); }},
      {"the variant removed", [&] { a.engine->remove("v1"); }},
      {"the first event removed", [&] { a.engine->remove("e1"); }},
      {"the note removed", [&] { a.engine->remove("note:e1:a.md"); }},
      {"the state rebuilt", [&] { a.engine->rehydrate(); }},
      {"the event back", [&] { a.engine->edit("e1", event("Back")); }},
  };
  for (const auto& step : steps) {
    step.apply();
    EXPECT_EQ(describe(*a.engine->sharedEventSeriesList()),
              describe(EventSeriesMapping::sharedEventSeries(a.engine->state())))
        << step.name;
  }
  EXPECT_EQ(describe(*a.engine->sharedEventSeriesList()), "e1/Back[x1/x inner |] e2/Planning[|] ");
}

TEST(SyncEngineAuthoring, FailedAppendLeavesTheEngineAsItWas) {
  auto store = std::make_shared<FailingLaneStore>("cal-1");
  Peer a(0, epochKeys({0}), std::nullopt, store);
  a.engine->edit("r1", {{SharedField::TITLE, text("t")}});
  const auto summaries = a.engine->laneSummaries();
  store->failAppends = true;
  EXPECT_THROW(a.engine->edit("r1", {{SharedField::TITLE, text("u")}}), SyncException);
  EXPECT_EQ(a.engine->state().record("r1")->get(SharedField::TITLE), text("t"));
  EXPECT_EQ(a.engine->laneSummaries().entries(), summaries.entries());
  store->failAppends = false;
  EXPECT_EQ(a.engine->edit("r1", {{SharedField::TITLE, text("v")}}).stamp.counter, 2);
}
}  // namespace
}  // namespace vostrelle::sharing::sync

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;

// Every shape an own op travels in reads back on a second device that holds the keys.
TEST(SyncEngineAuthoring, SecondDeviceReadsEveryPayloadShape) {
  const std::string aId = deviceIdOf(deviceKeys(0));
  Peer a(0, epochKeys({0}), CalendarKeyring(aId, kiv::envelope::EpochKeys({{2, keyOf(2, 4)}})));
  Peer b(1, epochKeys({0}),
         CalendarKeyring(deviceIdOf(deviceKeys(1)), epochKeys({0})).withReceived(aId, 2, keyOf(2, 4)));
  Peer plain(2, epochKeys({0}));
  const SharedValue body(SharedValue::Text{"body"});
  a.engine->edit("note:e:calendar-sealed", {{SharedField::NOTE_BODY, body}});
  a.engine->edit("note:e:event-sealed", {{SharedField::NOTE_BODY, body}}, std::vector{b.keys.identity()});
  a.engine->edit("member-name:" + a.id, {{SharedField::MEMBER_NAME, body}});
  a.engine->remove("note:e:gone");
  plain.engine->edit("note:e:plain", {{SharedField::NOTE_BODY, body}});
  EXPECT_EQ(b.engine->ingest(a.store->all()), (SyncEngine::IngestCounts{4, 4, 0, 0}));
  EXPECT_EQ(b.engine->ingest(plain.store->all()), (SyncEngine::IngestCounts{1, 1, 0, 0}));
  const SyncState s = b.engine->state();
  for (const char* id : {"note:e:calendar-sealed", "note:e:event-sealed", "note:e:plain"}) {
    ASSERT_NE(s.record(id), nullptr) << id;
    EXPECT_EQ(s.record(id)->get(SharedField::NOTE_BODY), body) << id;
  }
  EXPECT_NE(s.record("member-name:" + a.id), nullptr);
  EXPECT_EQ(s.tombstonedIds(), std::vector<std::string>{"note:e:gone"});
  // A device without the calendar key, and one that is no reader, hold those ops locked.
  Peer c(2, epochKeys({0}));
  EXPECT_EQ(c.engine->ingest(a.store->all()),
            (SyncEngine::IngestCounts{4, 4, 0, 3}));  // the deletion is sealed too
  EXPECT_EQ(c.engine->state().record("note:e:calendar-sealed"), nullptr);
  EXPECT_EQ(c.engine->state().record("note:e:event-sealed"), nullptr);
}

TEST(SyncEngine, StoredEnvelopesUnderAKeyNoLongerHeldStayStoredAndTheStateStillRebuilds) {
  Peer a(0, epochKeys({0, 1}));
  a.engine->edit("r1", {{SharedField::TITLE, text("t")}});
  a.engine->edit("r2", {{SharedField::TITLE, text("u")}});
  Peer reopened(0, epochKeys({0}), std::nullopt, a.store);
  CapturedLog log;
  reopened.engine->rehydrate();
  EXPECT_EQ(reopened.engine->state().record("r1"), nullptr);
  EXPECT_EQ(a.store->all().size(), 2u);
  EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING),
            std::vector<std::string>{
                "Engine: 2 stored envelope(s) do not open with the keys held; they stay stored, unapplied"});
}

// Another copy of a lane takes the place of envelopes this device cannot open at all (sealed under
// an epoch key it does not hold): neither the owner nor a partner can place them again, so each
// keeps them, the very envelopes, and the lane takes the copy and goes on.
TEST(SyncEngineLaneCopy, EnvelopesThatDoNotOpenHereAreKeptWhenACopyTakesTheirPlace) {
  for (const int holder : {0, 1}) {
    SCOPED_TRACE(holder == 0 ? "the owner" : "a partner");
    // Device 0 writes two ops under epoch 1, whose key the holder lacks, and, from elsewhere,
    // another history of its lane under epoch 0.
    Peer writer(0, epochKeys({0, 1}));
    writer.engine->edit("r0", titled("lost 0"));
    writer.engine->edit("r1", titled("lost 1"));
    const std::string lane = writer.engine->lane();
    Peer other(0, epochKeys({0}));
    other.engine->edit("n", titled("the other history"));
    const auto theirs = other.engine->opsSince({});
    const LaneSummary end = *other.engine->laneSummaries().find(lane);

    auto store = std::make_shared<InMemoryLaneStore>("cal-1");
    for (const LaneEnvelope& e : writer.engine->opsSince({})) store->append(e);
    Peer device(holder, epochKeys({0}), std::nullopt, store);
    device.knows(writer);
    if (holder == 0) {
      EXPECT_EQ(device.engine->takeLaneCopy(theirs, end), 0);
    } else {
      EXPECT_EQ(device.engine->takeLaneCopy(theirs, end), 0);
    }
    EXPECT_EQ(device.engine->heldSummaries().find(lane)->head, end.head);
    const auto n = device.engine->state().record("n");
    ASSERT_TRUE(n);
    ASSERT_NE(textOf(*n, SharedField::TITLE), nullptr);
    EXPECT_EQ(*textOf(*n, SharedField::TITLE), "the other history");
    const auto kept = store->kept(lane);
    const auto lost = writer.engine->opsSince({});
    ASSERT_EQ(kept.size(), 2u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].serialise(), lost[i].serialise());
  }
}

const std::string kPlan = "note:e1:plan.md";

// The owner's note op whose stamp the copy holds for a different op (a device restored from a
// backup stamps its new ops as the lost ones were stamped) is not written again in part under a
// new stamp: the note is the notes pass's, which shares it whole. The op is still kept, and folded
// into the state.
TEST(SyncEngineLaneCopy, AnOwnNoteBodyWhoseStampTheCopyReusesIsLeftToTheNotesPass) {
  Peer owner(0, epochKeys({0}));
  owner.engine->edit(kPlan, noteBody("from a\n"));
  const std::string lane = owner.engine->lane();
  Peer restored(0, epochKeys({0}));
  restored.engine->edit("n", titled("the other history"));
  const auto theirs = restored.engine->opsSince({});
  const LaneSummary end = *restored.engine->laneSummaries().find(lane);
  ASSERT_EQ(owner.engine->openOp(theirs[0]).syncOp()->stamp,
            owner.engine->openOp(owner.store->all()[0]).syncOp()->stamp);

  EXPECT_EQ(owner.engine->takeLaneCopy(theirs, end), 0);
  EXPECT_EQ(owner.engine->heldSummaries().find(lane)->head, end.head);
  ASSERT_EQ(owner.store->kept(lane).size(), 1u);
  const auto plan = owner.engine->state().record(kPlan);
  ASSERT_TRUE(plan);
  ASSERT_NE(textOf(*plan, SharedField::RELATION), nullptr);
  EXPECT_EQ(*textOf(*plan, SharedField::RELATION), "NOTE");
}

// A partner gives up, for another copy of a lane, another device's op: one sealed for it and for a
// reader removed since, a note no lane holds a body for once the copy is in, a note the copy holds
// another body for, or one under a counter an op of the partner's own holds. The partner writes
// nothing of it under a stamp of its own: it keeps the envelope, and the op still counts in its
// state where no lane holds what it wrote, under its author's stamp; only the author places it again.
TEST(SyncEngineLaneCopy, AnotherDevicesOpGivenUpIsKeptAndWrittenByNoOneElse) {
  struct Case {
    const char* name;
    std::function<void(Peer& writer, Peer& partner, Peer& removed)> write;
    std::function<void(Peer& other)> copy;
    std::string record;
    std::optional<std::string> title;  // of `record` in the end
    std::optional<std::string> body;   // its note body in the end
    bool ownOp = false;                // the partner wrote an op of its own before
  };
  const std::vector<Case> cases = {
      {"sealed for a reader removed since",
       [](Peer& w, Peer& p, Peer& r) {
         w.engine->edit("r", titled("for two"), std::vector{p.keys.identity(), r.keys.identity()});
       },
       [](Peer& o) { o.engine->edit("n", titled("the other history")); }, "r", "for two", std::nullopt},
      {"a note no lane holds a body for",
       [](Peer& w, Peer&, Peer&) { w.engine->edit(kPlan, noteBody("from a replica\n")); },
       [](Peer& o) { o.engine->edit("n", titled("n")); }, kPlan, std::nullopt, "from a replica\n"},
      {"a note the copy holds another body for",
       [](Peer& w, Peer&, Peer&) { w.engine->edit(kPlan, noteBody("from a replica\n")); },
       [](Peer& o) { o.engine->edit(kPlan, noteBody("current\n")); }, kPlan, std::nullopt, "current\n"},
      {"under a counter an op of ours holds",
       [](Peer& w, Peer& p, Peer&) {
         w.engine->edit("r", titled("lunch"));
         p.engine->edit("x", titled("mine"));
       },
       [](Peer& o) { o.engine->edit("n", titled("n")); }, "r", "lunch", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer writer(0, epochKeys({0}));
    Peer partner(1, epochKeys({0}));
    Peer removed(2, epochKeys({0}));
    c.write(writer, partner, removed);
    const std::string lane = writer.engine->lane();
    Peer other(0, epochKeys({0}));
    c.copy(other);
    partner.knows(writer);
    ASSERT_EQ(partner.engine->ingest(writer.store->all()).fresh, 1);

    EXPECT_EQ(
        partner.engine->takeLaneCopy(other.engine->opsSince({}), *other.engine->laneSummaries().find(lane)),
        0);
    const LaneMarks marks = partner.engine->highWaterMarks();
    const std::int32_t* mine = marks.find(partner.engine->lane());
    EXPECT_EQ(mine ? *mine : 0, c.ownOp ? 1 : 0);
    ASSERT_EQ(partner.store->kept(lane).size(), 1u);
    EXPECT_EQ(partner.store->kept(lane)[0].serialise(), writer.store->all()[0].serialise());
    const auto record = partner.engine->state().record(c.record);
    ASSERT_TRUE(record);
    if (c.title) {
      ASSERT_NE(textOf(*record, SharedField::TITLE), nullptr);
      EXPECT_EQ(*textOf(*record, SharedField::TITLE), *c.title);
    }
    if (c.body) {
      ASSERT_NE(textOf(*record, SharedField::NOTE_BODY), nullptr);
      EXPECT_EQ(*textOf(*record, SharedField::NOTE_BODY), *c.body);
    }
    // Nothing sealed anew reaches the removed reader.
    removed.knows(partner);
    removed.engine->ingest(partner.engine->opsSince({}));
    EXPECT_EQ(removed.engine->state().record("r"), nullptr);
  }
}

// --- the counters of a device that lost part of its own lane ---

FieldChanges cleared(SharedField field) {
  FieldChanges changes;
  changes.put(field, std::nullopt);
  return changes;
}

// Device 0 as it was, whose lane the partner holds whole, and device 0 come back from a backup
// that holds the first `backedUp` ops of that lane, writing on from there. The relay's copy of the
// lane was drained (the partner confirmed it), so it serves nothing the restored device could
// compare its lane with.
struct LostLane {
  Peer lost{0, epochKeys({0})};
  Peer partner{1, epochKeys({0})};
  std::shared_ptr<InMemoryLaneStore> store = std::make_shared<InMemoryLaneStore>("cal-1");
  std::unique_ptr<Peer> restored;

  explicit LostLane(const std::vector<std::pair<std::string, FieldChanges>>& lostOps,
                    std::size_t backedUp = 1) {
    for (const auto& [record, changes] : lostOps) lost.engine->edit(record, changes);
    const auto lane = lost.store->all();
    for (std::size_t i = 0; i < backedUp; ++i) store->append(lane[i]);
    restored = std::make_unique<Peer>(0, epochKeys({0}), std::nullopt, store);
    partner.knows(lost);
    EXPECT_EQ(partner.engine->ingest(lane).fresh, static_cast<std::int32_t>(lane.size()));
  }
  std::string laneName() const { return lost.engine->lane(); }
  LaneSummary relay() const { return *lost.engine->laneSummaries().find(laneName()); }
  std::int64_t greatestLost() const { return *lost.engine->state().greatestCounter(); }
  // The restored lane follows the relay's copy; the partner takes in what it placed after it.
  void startAtRelay() {
    restored->engine->startOwnLaneAt(relay(), {});
    partner.engine->ingest(restored->engine->opsSince({{laneName(), relay().count}}));
  }
};

// Every op of every lane the device holds, with the stamps no two different ops may share.
void expectOneOpPerStamp(const Peer& device) {
  std::map<SharedStamp, SyncOp> seen;
  for (const LaneEnvelope& e : device.store->all()) {
    const auto opened = device.engine->openOp(e);
    const SyncOp* op = opened.syncOp();
    ASSERT_NE(op, nullptr);
    const auto [at, fresh] = seen.emplace(op->stamp, *op);
    if (fresh) continue;
    EXPECT_TRUE(at->second.recordId == op->recordId && at->second.changes == op->changes &&
                at->second.deleted == op->deleted)
        << e.lane() << " holds two ops under " << op->stamp.counter << "/" << op->stamp.deviceId;
  }
}

// The restored device renames a record whose title the lost part set and cleared again, or makes a
// new note and renames it: what it writes goes on after the relay's copy under counters above
// every one the lost part used, so both devices show what it wrote and no stamp names two ops.
struct LostPartCase {
  const char* name;
  std::vector<std::pair<std::string, FieldChanges>> afterRestore;
  std::string record;  // the record written after the restore
  std::string title;   // its title, as both devices are to show it
  friend void PrintTo(const LostPartCase& c, std::ostream* out) { *out << c.name; }
};

class AStartAtTheRelaysCount : public ::testing::TestWithParam<LostPartCase> {};

TEST_P(AStartAtTheRelaysCount, StampsAboveEveryCounterTheLostPartUsed) {
  const LostPartCase& c = GetParam();
  LostLane lane({{"r", titled("lunch")},
                 {"r", cleared(SharedField::TITLE)},
                 {"r", titled("dinner")},
                 {"r", cleared(SharedField::TITLE)}});
  for (const auto& [record, changes] : c.afterRestore) lane.restored->engine->edit(record, changes);
  lane.startAtRelay();

  for (const LaneEnvelope& e : lane.restored->store->all()) {
    if (e.seq() < lane.relay().count) continue;
    EXPECT_GT(lane.restored->engine->openOp(e).syncOp()->stamp.counter, lane.greatestLost());
  }
  expectOneOpPerStamp(lane.partner);
  for (const Peer* device : {&lane.partner, lane.restored.get()}) {
    const auto shown = device->engine->state().record(c.record);
    ASSERT_TRUE(shown);
    ASSERT_NE(textOf(*shown, SharedField::TITLE), nullptr);
    EXPECT_EQ(*textOf(*shown, SharedField::TITLE), c.title);
  }
  EXPECT_EQ(*lane.partner.engine->state().find(c.record), *lane.restored->engine->state().find(c.record));
}

INSTANTIATE_TEST_SUITE_P(SyncEngineCounterFloor, AStartAtTheRelaysCount,
                         ::testing::Values(LostPartCase{"ARename", {{"r", titled("brunch")}}, "r", "brunch"},
                                           LostPartCase{"ANewNoteThenARename",
                                                        {{"n", titled("menu")}, {"n", titled("menus")}},
                                                        "n",
                                                        "menus"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Each point where the device finds it lacks part of its own lane raises the floor to the clock
// (or above every counter known or served), before anything is stamped; the next edit lands on it,
// and a clock set back lowers nothing.
TEST(SyncEngineCounterFloor, IsRaisedWhereverTheDeviceFindsItLacksItsOwnHistory) {
  const std::int64_t now = 1'700'000'000'000;
  struct Point {
    const char* name;
    std::function<void(LostLane&)> meet;
  };
  const std::vector<Point> points{
      {"a start at the relay's count",
       [](LostLane& l) { l.restored->engine->startOwnLaneAt(l.relay(), {}); }},
      {"a seed of our lane at the relay's count",
       [](LostLane& l) {
         l.restored->store->truncate(l.laneName());
         l.restored->engine->rehydrate();
         models::StateCheckpoint checkpoint;
         checkpoint.lanes.put(l.laneName(), models::CheckpointLane{l.relay().count, l.relay().head});
         l.restored->engine->seed(checkpoint);
       }},
      {"another copy of our lane",
       [](LostLane& l) { l.restored->engine->takeLaneCopy(l.lost.store->all(), l.relay()); }},
      {"a move of our lane on",
       [](LostLane& l) {
         l.restored->store->truncate(l.laneName());
         l.restored->store->startAt(l.laneName(), LaneBase{l.relay().count + 2, std::string(64, 'a')});
         l.restored->engine->rehydrate();
         l.restored->engine->edit("m", titled("moved"));
         l.restored->engine->moveOwnLaneOn(l.relay());
       }},
  };
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    LostLane lane({{"r", titled("lunch")}, {"r", titled("dinner")}});
    lane.restored->engine->edit("r", titled("brunch"));
    lane.restored->engine->setClock([&] { return now; });
    point.meet(lane);
    EXPECT_EQ(lane.restored->store->counterFloor(lane.laneName()), now);
    EXPECT_GE(lane.restored->engine->edit("e", titled("after")).stamp.counter, now);
    // The clock set back: the floor stays, and counting goes on from there.
    lane.restored->engine->setClock([] { return 5; });
    lane.restored->engine->missesOwnHistory({});
    EXPECT_GE(lane.restored->store->counterFloor(lane.laneName()), now);
    EXPECT_GT(lane.restored->engine->edit("e", titled("later")).stamp.counter, now);
  }
}

// A counter the relay served above the clock (another device's clock ran ahead) raises the floor
// above it; a floor never comes down.
TEST(SyncEngineCounterFloor, GoesAboveTheGreatestCounterServed) {
  LostLane lane({{"r", titled("lunch")}});
  models::StateCheckpoint ahead;
  ahead.records.push_back(models::CheckpointRecord{"far", {}, SharedStamp{9'000'000'000'000'000, "zz"}});
  lane.lost.engine->seed(ahead);
  lane.lost.engine->edit("r", titled("dinner"));
  lane.restored->engine->setClock([] { return 1000; });
  lane.restored->engine->missesOwnHistory(lane.lost.store->all());
  EXPECT_EQ(lane.restored->store->counterFloor(lane.laneName()), 9'000'000'000'000'002);
  EXPECT_EQ(lane.restored->engine->edit("r", titled("brunch")).stamp.counter, 9'000'000'000'000'002);
}

// A partner gives up, for another copy of a lane (its owner restored from a backup, stamping its
// new ops as the lost ones were stamped), the owner's deletion of a record. The partner writes
// nothing of it under a stamp of its own: it keeps it, and folds it in where it still counts by
// last writer wins. Only the owner places it again, on taking in the copy of its lane that holds
// it; then the partner, taking in that copy, holds the state the owner holds, and no lane holds
// two different ops under one stamp.
struct LostDeletion {
  std::string name;
  std::vector<std::pair<std::string, std::optional<std::string>>> before;  // both histories hold these
  std::vector<std::pair<std::string, std::optional<std::string>>> copy;    // the copy's ops after them
  std::optional<std::string> title;  // of "r" in the end, nothing where it lies deleted
  friend void PrintTo(const LostDeletion& row, std::ostream* out) { *out << row.name; }
};

class SyncEngineLostDeletion : public ::testing::TestWithParam<LostDeletion> {};

TEST_P(SyncEngineLostDeletion, IsKeptByThePartnerAndPlacedAgainOnlyByItsOwner) {
  const LostDeletion& row = GetParam();
  auto apply = [](SyncEngine& engine, const std::pair<std::string, std::optional<std::string>>& step) {
    if (step.second) {
      engine.edit(step.first, titled(*step.second));
    } else {
      engine.remove(step.first);
    }
  };
  Peer writer(0, epochKeys({0}));
  for (const auto& step : row.before) apply(*writer.engine, step);
  const auto shared = writer.engine->opsSince({});
  apply(*writer.engine, {"r", std::nullopt});
  Peer partner(1, epochKeys({0}));
  partner.knows(writer);
  ASSERT_EQ(partner.engine->ingest(writer.store->all()).fresh, static_cast<std::int32_t>(shared.size() + 1));
  ASSERT_EQ(partner.engine->state().record("r"), nullptr);

  auto restoredLanes = std::make_shared<InMemoryLaneStore>("cal-1");
  for (const LaneEnvelope& e : shared) restoredLanes->append(e);
  Peer restored(0, epochKeys({0}), std::nullopt, restoredLanes);
  for (const auto& step : row.copy) apply(*restored.engine, step);
  const std::string lane = writer.engine->lane();
  const auto at = static_cast<std::int32_t>(shared.size());
  auto copyOf = [&](Peer& owner) {
    LaneMarks from;
    from.put(lane, at);
    return owner.engine->opsSince(from);
  };

  EXPECT_EQ(partner.engine->takeLaneCopy(copyOf(restored), *restored.engine->laneSummaries().find(lane)), 0);
  EXPECT_FALSE(partner.store->highWaterMarks().find(partner.engine->lane()));
  EXPECT_FALSE(partner.store->kept(lane).empty());
  const auto r = partner.engine->state().record("r");
  if (row.title) {
    ASSERT_TRUE(r);
    ASSERT_NE(textOf(*r, SharedField::TITLE), nullptr);
    EXPECT_EQ(*textOf(*r, SharedField::TITLE), *row.title);
  } else {
    EXPECT_EQ(r, nullptr);
  }

  // The owner meets the lost copy of its lane and places its ops after it; the partner takes that in.
  restored.engine->takeLaneCopy(copyOf(writer), *writer.engine->laneSummaries().find(lane));
  partner.engine->takeLaneCopy(copyOf(restored), *restored.engine->laneSummaries().find(lane));
  for (Peer* device : {&partner, &restored}) {
    SCOPED_TRACE(device->id);
    expectOneOpPerStamp(*device);
  }
  EXPECT_FALSE(partner.store->highWaterMarks().find(partner.engine->lane()));
  EXPECT_TRUE(restored.engine->state() == partner.engine->state());
  Peer fresh(2, epochKeys({0}));
  fresh.knows(writer);
  fresh.engine->ingest(restored.store->all());
  EXPECT_TRUE(fresh.engine->state() == restored.engine->state());
}

INSTANTIATE_TEST_SUITE_P(
    SyncEngineLaneCopy, SyncEngineLostDeletion,
    ::testing::Values(
        LostDeletion{"TheCopyWritesAnotherRecord", {{"r", "t"}}, {{"n", "n"}}, std::nullopt},
        LostDeletion{"TheRecordWasDeletedAndBroughtBackBefore",
                     {{"r", "t"}, {"r", std::nullopt}, {"r", "back"}},
                     {{"n", "n"}},
                     std::nullopt},
        LostDeletion{
            "TheCopyWritesTheRecordUnderItsStamp", {{"r", "t"}}, {{"r", "same stamp"}}, "same stamp"},
        LostDeletion{"TheCopyWritesTheRecordLater", {{"r", "t"}}, {{"n", "n"}, {"r", "later"}}, "later"},
        LostDeletion{
            "TheCopyDeletesTheRecordLater", {{"r", "t"}}, {{"n", "n"}, {"r", std::nullopt}}, std::nullopt}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vostrelle::sharing::sync
