// The pass that merges one note edited on both sides, over 1,000 and 10,000 notes of ten versions
// each (10,000 and 100,000 ops held): each side published its edit before it saw the other's, so
// the pass traces whether the remote version descends from the one this device published.
// - against reading every op of every lane as the pass did before it asked the engine's note
//   history (ratio = merge pass / that read alone; the pass before cost both added up, shown
//   as before_us);
// - against the ordinary pass after one note was edited on the other device only (ratio = merge
//   pass / ordinary pass): a merge costs the note's own history, not the lanes'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "notes/notes_test_support.h"
#include "paired_timing.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/record_values.h"

namespace {

using namespace vostrelle::notes;
using vostrelle::notes::testing::fingerprint;
using vostrelle::notes::testing::NotesDevice;
using vostrelle::notes::testing::TreeKind;
using vostrelle::sharing::sync::SharedField;

constexpr int kNotesPerEvent = 10;
constexpr int kVersions = 10;

std::string version(int note, int k) {
  std::string text = "# Note " + std::to_string(note) + "\n";
  for (int line = 0; line < 20; ++line)
    text += "A line the user wrote, number " + std::to_string(line) + ".\n";
  return text + "Version " + std::to_string(k) + "\n";
}

NoteAddress addressOf(int note) {
  return {"e" + std::to_string(note / kNotesPerEvent),
          "note " + std::to_string(note % kNotesPerEvent) + ".md"};
}

std::string pathOf(int note) {
  return "Events/Event " + std::to_string(note / kNotesPerEvent) + "/note " +
         std::to_string(note % kNotesPerEvent) + ".md";
}

// This device and its partner, in step over `notes` notes, each made in kVersions versions on
// the partner.
struct History {
  NotesDevice device{0, TreeKind::Disk};
  NotesDevice peer{1, TreeKind::Memory};
  int notes;
  int round = 0;

  explicit History(int count) : notes(count) {
    for (int e = 0; e < notes / kNotesPerEvent; ++e)
      device.event("e" + std::to_string(e), "Event " + std::to_string(e));
    for (int n = 0; n < notes; ++n) device.tree.put(pathOf(n), version(n, 0));
    device.full();
    peer.pullFrom(device);
    for (int k = 1; k < kVersions; ++k) {
      for (int n = 0; n < notes; ++n)
        peer.sync->publish(*peer.peer.engine, addressOf(n), version(n, k), fingerprint(version(n, k - 1)));
    }
    device.pullFrom(peer);
    device.incoming();
  }

  std::string remoteText(const NoteAddress& address) {
    const auto record =
        peer.peer.engine->state().record(vostrelle::sharing::sync::NoteMapping::recordId(address));
    return *vostrelle::sharing::sync::textOf(*record, SharedField::NOTE_BODY);
  }

  // Both sides edit note `n` from the version they agree on; this device publishes its edit
  // first, as a full check of its own would, then takes the partner's in.
  void editOnBothSides(int n) {
    ++round;
    peer.pullFrom(device);
    // The partner wrote since, so that its edit is the later one.
    peer.peer.engine->edit("elsewhere",
                           {{SharedField::TITLE, vostrelle::sharing::sync::SharedValue(
                                                     vostrelle::sharing::sync::SharedValue::Text{"t"})}});
    const NoteAddress address = addressOf(n);
    const std::string agreed = remoteText(address);
    device.tree.put(pathOf(n), "Ours " + std::to_string(round) + "\n" + agreed);
    pass(address);
    peer.sync->publish(*peer.peer.engine, address, agreed + "Theirs " + std::to_string(round) + "\n",
                       fingerprint(agreed));
    device.pullFrom(peer);
  }

  // One note edited on the partner only.
  void editRemotely(int n) {
    ++round;
    peer.pullFrom(device);
    const NoteAddress address = addressOf(n);
    const std::string agreed = remoteText(address);
    peer.sync->publish(*peer.peer.engine, address, agreed + "Theirs " + std::to_string(round) + "\n",
                       fingerprint(agreed));
    device.pullFrom(peer);
  }

  // The full check's pass over the one note, as a check of its folder runs it.
  NoteSyncSummary pass(const NoteAddress& address) {
    auto& engine = *device.peer.engine;
    const auto folder = device.sync->checkFolder(engine);
    return device.sync->pass(engine, folder, vostrelle::sharing::sync::NoteCheck::FULL, {address},
                             *device.sync->eventsById());
  }
};

History& history(int notes) {
  static std::map<int, std::unique_ptr<History>> made;
  auto& h = made[notes];
  if (!h) h = std::make_unique<History>(notes);
  return *h;
}

// What the pass read before it asked the engine: every op of every lane opened, and each note's
// text fingerprinted.
void readEveryLane(const vostrelle::sharing::sync::SyncEngine& engine) {
  for (const auto& envelope : engine.opsSince({})) {
    const auto opened = engine.openOp(envelope);
    const auto* op = opened.syncOp();
    const std::string* body =
        op ? vostrelle::sharing::sync::textOf(op->changes, SharedField::NOTE_BODY) : nullptr;
    if (body) benchmark::DoNotOptimize(fingerprint(*body));
  }
}

void BM_MergePassVsReadingEveryLane(benchmark::State& state) {
  auto& h = history(static_cast<int>(state.range(0)));
  const int n = 7 % h.notes;
  bool merged = true;
  vostrelle::bench::pairedPrepared(
      state, [&] { h.editOnBothSides(n); }, [&] { merged = h.pass(addressOf(n)).merged == 1 && merged; },
      [&] { readEveryLane(*h.device.peer.engine); });
  if (!merged) state.SkipWithError("the pass did not merge");
  state.counters["before_us"] = state.counters["subject_us"] + state.counters["baseline_us"];
  state.counters["ops_held"] = static_cast<double>(h.device.peer.engine->opsSince({}).size());
}
BENCHMARK(BM_MergePassVsReadingEveryLane)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_MergePassVsOrdinaryPass(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& h = history(static_cast<int>(state.range(0)));
  const int n = 7 % h.notes, other = 13 % h.notes;
  bool merged = true;
  Clock::duration mergeTime{}, ordinaryTime{};
  bool mergeFirst = false;
  for (auto _ : state) {
    state.PauseTiming();
    h.editRemotely(other);
    h.editOnBothSides(n);
    state.ResumeTiming();
    mergeFirst = !mergeFirst;
    for (int side = 0; side < 2; ++side) {
      const bool merge = (side == 0) == mergeFirst;
      const auto start = Clock::now();
      const auto summary = h.pass(addressOf(merge ? n : other));
      (merge ? mergeTime : ordinaryTime) += Clock::now() - start;
      if (merge) merged = merged && summary.merged == 1;
    }
  }
  if (!merged) state.SkipWithError("the pass did not merge");
  vostrelle::bench::reportPaired(state, mergeTime, ordinaryTime);
}
BENCHMARK(BM_MergePassVsOrdinaryPass)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
