// The note history the engine keeps as it opens ops, against reading every held envelope of every
// lane as the notes pass did before: the same versions in the same order with the same texts, and
// the same answers to whether a remote version descends from the agreed one.
#include "sharing/sync/note_history.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/mapping_test_support.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/note_reconciler.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync {
namespace {
namespace note_history_test {

using testing::Peer;

const std::string kNote = "note:e1:Plan.md";

std::string fp(const std::string& text) {
  return NoteHistory::fingerprint(kiv::provider(), text);
}

void put(Peer& peer, const std::string& body, const std::string& base, const std::string& id = kNote) {
  FieldChanges changes;
  changes.put(SharedField::RELATION, testing::text("NOTE"));
  changes.put(SharedField::NOTE_BODY, testing::text(body));
  changes.put(SharedField::NOTE_BASE, testing::text(base));
  peer.engine->edit(id, changes);
}

// Takes in everything `from` holds that `to` lacks.
void pull(Peer& to, const Peer& from) {
  to.engine->ingest(from.engine->opsSince(to.engine->highWaterMarks()));
}

// Every version of the record, found by opening every held envelope of every checked lane.
std::vector<NoteVersion> scanned(const SyncEngine& engine, const std::string& id = kNote) {
  std::vector<NoteVersion> out;
  for (const auto& envelope : engine.opsSince({})) {
    std::optional<SyncEngine::Opened> opened;
    try {
      opened = engine.openOp(envelope);
    } catch (const std::exception&) {
      continue;
    }
    const SyncOp* op = opened->syncOp();
    const std::string* body = op && !op->deleted && NoteMapping::addressIn(op->recordId)
                                  ? textOf(op->changes, SharedField::NOTE_BODY)
                                  : nullptr;
    if (!body || op->recordId != id) continue;
    const std::string* base = textOf(op->changes, SharedField::NOTE_BASE);
    out.push_back(
        {fp(*body), *body, base ? *base : std::string(), std::nullopt, envelope.lane(), envelope.seq()});
  }
  return out;
}

// How every remote base stands to every agreed version: each text of the history agreed plainly
// and as a version this device made from another, against every fingerprint of the history,
// none, one never seen and a base that is no fingerprint.
std::vector<NoteDescent> answers(const std::vector<std::string>& texts,
                                 const std::vector<NoteVersion>& held) {
  std::vector<NoteVersion> agreed;
  std::vector<std::string> bases = {"", fp("never written"), "not a fingerprint"};
  for (const auto& text : texts) {
    agreed.push_back({fp(text), text});
    for (const auto& from : texts) {
      if (from != text) agreed.push_back({fp(text), text, fp(from), from});
    }
    bases.push_back(fp(text));
  }
  std::vector<NoteDescent> out;
  const auto fingerprint = [](const std::string& text) { return fp(text); };
  for (const auto& version : agreed) {
    for (const auto& base : bases) out.push_back(NoteReconciler::descent(version, base, held, fingerprint));
  }
  return out;
}

struct History {
  const char* name;
  // Writes the history on the two devices; `a` is the one asked.
  std::function<void(Peer& a, Peer& b)> write;
  std::vector<std::string> texts;
};

const std::string v1 = "Soup\n", v2 = "Soup\nBread\n", v3 = "Soup\nBread\nCheese\n", tea = "Soup\nTea\n",
                  merged = "Soup\nBread\nTea\n";

const History kHistories[] = {
    {"linear, from the partner",
     [](Peer& a, Peer& b) {
       put(b, v1, "");
       put(b, v2, fp(v1));
       put(b, v3, fp(v2));
       pull(a, b);
     },
     {v1, v2, v3}},
    {"branching: both edit the same version",
     [](Peer& a, Peer& b) {
       put(b, v1, "");
       pull(a, b);
       put(a, v2, fp(v1));
       put(b, tea, fp(v1));
       pull(a, b);
       pull(b, a);
     },
     {v1, v2, tea}},
    {"a merge of the branches, then an edit of it",
     [](Peer& a, Peer& b) {
       put(b, v1, "");
       pull(a, b);
       put(a, v2, fp(v1));
       put(b, tea, fp(v1));
       pull(a, b);
       put(a, merged, fp(tea));
       pull(b, a);
       put(b, merged + "Jam\n", fp(merged));
       pull(a, b);
     },
     {v1, v2, tea, merged, merged + "Jam\n"}},
    {"an undo: a version made again from a later one",
     [](Peer& a, Peer& b) {
       put(a, v1, "");
       put(a, v2, fp(v1));
       pull(b, a);
       put(b, v1, fp(v2));
       pull(a, b);
     },
     {v1, v2}},
    {"unknown bases: made from a version never held, and from none",
     [](Peer& a, Peer& b) {
       put(b, v2, fp("a version this calendar never held"));
       put(b, v3, "");
       put(b, tea, "NOT-A-FINGERPRINT");
       pull(a, b);
     },
     {v2, v3, tea}},
    {"other notes and other records in between",
     [](Peer& a, Peer& b) {
       put(b, v1, "");
       put(b, v1, "", "note:e1:Other.md");
       b.engine->edit("event:e1", {{SharedField::TITLE, testing::text("Lunch")}});
       put(b, v2, fp(v1));
       b.engine->remove("note:e1:Other.md");
       pull(a, b);
       put(a, v3, fp(v2));
     },
     {v1, v2, v3}},
    {"a long chain, then versions made from its start and its first text again",
     [](Peer& a, Peer& b) {
       std::string text = v1, base;
       for (int i = 0; i < 8; ++i) {
         put(b, text, base);
         base = fp(text);
         text += "line " + std::to_string(i) + "\n";
       }
       pull(a, b);
       put(a, tea, fp(v1));
       put(b, v1, "NOT-A-FINGERPRINT");
       pull(a, b);
       put(a, v2, fp(v1));
     },
     {v1, v1 + "line 0\n", v1 + "line 0\nline 1\n", tea, v2}},
};

TEST(NoteHistory, TellsWhatReadingEveryHeldEnvelopeTold) {
  for (const auto& history : kHistories) {
    SCOPED_TRACE(history.name);
    Peer a(0, testing::epochKeys({0}));
    Peer b(1, testing::epochKeys({0}));
    a.knows(b);
    b.knows(a);
    history.write(a, b);
    const auto scan = scanned(*a.engine);
    ASSERT_FALSE(scan.empty());
    EXPECT_EQ(a.engine->noteVersions(kNote), scan);
    EXPECT_EQ(answers(history.texts, a.engine->noteVersions(kNote)), answers(history.texts, scan));

    // Opened again at open, from the same lanes: the same.
    Peer reopened(0, testing::epochKeys({0}), std::nullopt, a.store);
    EXPECT_EQ(reopened.engine->noteVersions(kNote), scan);
  }
}

// A version whose envelope a compaction dropped still links the chain: a remote version made
// from it is still known to descend from the agreed one, though its text is gone; the versions
// the lane still holds keep their texts.
TEST(NoteHistory, KeepsVersionsWhoseEnvelopesWereCompactedAway) {
  Peer a(0, testing::epochKeys({0}));
  Peer b(1, testing::epochKeys({0}));
  put(b, v1, "");
  put(b, v2, fp(v1));
  for (int i = 0; i < 600; ++i)
    b.engine->edit("other" + std::to_string(i % 5), {{SharedField::TITLE, testing::text("t")}});
  put(b, v3, fp(v2));
  pull(a, b);
  const auto before = scanned(*a.engine);
  ASSERT_EQ(before.size(), 3u);
  const std::string lane = b.engine->lane();
  models::StateCheckpoint checkpoint;
  checkpoint.lanes.put(lane, {500, a.engine->headAt(lane, 500)});
  ASSERT_EQ(a.engine->compactAgainst(checkpoint), (std::map<std::string, std::int32_t>{{lane, 403}}));

  // Read from the start, a lane that begins at a base gives nothing: every version of it is lost
  // to that read, the held ones too.
  EXPECT_TRUE(scanned(*a.engine).empty());
  auto expected = before;
  expected[0].text.reset();
  expected[1].text.reset();
  EXPECT_EQ(a.engine->noteVersions(kNote), expected);
  // Agreed on v1, the remote one made from v2: it descends, as before the compaction.
  const NoteVersion agreed{fp(v1), v1};
  const auto fingerprint = [](const std::string& text) { return fp(text); };
  EXPECT_TRUE(NoteReconciler::descent(agreed, fp(v2), a.engine->noteVersions(kNote), fingerprint).descends);
  EXPECT_FALSE(NoteReconciler::descent(agreed, fp(v2), scanned(*a.engine), fingerprint).descends);
}

// Another copy of a lane taken in gives up the versions the lane held where the two part: they
// stay in the history, beside what took their places, and their texts stay readable from what
// the lane kept.
TEST(NoteHistory, KeepsVersionsALaneGaveUpForAnotherCopyOfIt) {
  Peer writer(1, testing::epochKeys({0}));
  Peer partner(0, testing::epochKeys({0}));
  put(writer, v1, "");
  put(writer, v2, fp(v1));
  const std::string lane = writer.engine->lane();
  Peer restored(1, testing::epochKeys({0}));  // the writer again, from a copy without its ops
  put(restored, tea, "");
  const auto theirs = restored.engine->opsSince({});
  const LaneSummary end = *restored.engine->laneSummaries().find(lane);
  partner.knows(writer);
  pull(partner, writer);
  const auto before = partner.engine->noteVersions(kNote);
  partner.engine->takeLaneCopy(theirs, end);

  const auto after = partner.engine->noteVersions(kNote);
  for (const auto& version : scanned(*partner.engine))
    EXPECT_NE(std::find(after.begin(), after.end(), version), after.end())
        << version.lane << " " << version.seq;
  for (const auto& version : before) {
    ASSERT_TRUE(version.text);
    EXPECT_NE(std::find(after.begin(), after.end(), version), after.end())
        << version.lane << " " << version.seq;
  }
  EXPECT_EQ(after.size(), scanned(*partner.engine).size() + before.size());
}

}  // namespace note_history_test
}  // namespace
}  // namespace vostrelle::sharing::sync
