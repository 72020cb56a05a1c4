// Sync engine benchmarks. These machines are shared and noisy, so each benchmark times its
// subject and its baseline alternately in the same loop and reports their ratio:
//   ratio = subject time / baseline time.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json/json_parser.h"
#include "kiv/cascade.h"
#include "kiv/envelope/freshness_store.h"
#include "kiv/test_support.h"
#include "paired_timing.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/note_history.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_engine.h"

namespace {

using namespace vostrelle;
using namespace vostrelle::sharing::sync;
using kiv::envelope::EpochKeys;
using vostrelle::bench::paired;
// The calendar models share the short name; these benchmarks mean the shared-record ones.
namespace models = vostrelle::sharing::sync::models;

SharedValue text(std::string v) {
  return SharedValue(SharedValue::Text{std::move(v)});
}

SyncState stateOf(int records) {
  SyncState s;
  for (int i = 0; i < records; ++i) {
    s = s.apply(SyncOp{"record-" + std::to_string(i),
                       SharedStamp{i + 1, "a"},
                       {{SharedField::TITLE, text("title")}, {SharedField::RELATION, text("NOTE")}},
                       false});
  }
  return s;
}

std::vector<SyncOp> opsOver(int records, int count, std::int64_t firstCounter) {
  std::mt19937 rng(7);
  std::vector<SyncOp> ops;
  for (int i = 0; i < count; ++i) {
    ops.push_back(SyncOp{"record-" + std::to_string(rng() % static_cast<unsigned>(records)),
                         SharedStamp{firstCounter + i, "b"},
                         {{SharedField::TITLE, text("new")}},
                         false});
  }
  return ops;
}

// 10,000 ops on a state of 100,000 records (subject) and of 1,000 records (baseline). Copying
// the map per op would make the ratio about 100. Argument 0: the same ops on both, on records
// both states hold, so that the ratio shows what the size of the state costs; argument 1: ops
// spread over all of each state's records, which adds the cache misses of a large working set.
struct ApplyCase {
  SyncState large = stateOf(100000);
  SyncState small = stateOf(1000);
  std::vector<SyncOp> largeOps;
  std::vector<SyncOp> smallOps = opsOver(1000, 10000, 200000);
  explicit ApplyCase(bool spread) : largeOps(opsOver(spread ? 100000 : 1000, 10000, 200000)) {}
};

// One by one, each op making a new state that shares all but one path with the last.
void BM_ApplyTenThousandOps_LargeVsSmallState(benchmark::State& state) {
  const ApplyCase c(state.range(0) != 0);
  const auto fold = [](SyncState s, const std::vector<SyncOp>& ops) {
    for (const SyncOp& op : ops) s = s.apply(op);
    benchmark::DoNotOptimize(s);
  };
  paired(
      state, [&] { fold(c.large, c.largeOps); }, [&] { fold(c.small, c.smallOps); });
}
BENCHMARK(BM_ApplyTenThousandOps_LargeVsSmallState)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("spread")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Folded with `applyAll`, which reuses the nodes only the fold holds and looks ops up in groups.
void BM_ApplyAllTenThousandOps_LargeVsSmallState(benchmark::State& state) {
  const ApplyCase c(state.range(0) != 0);
  paired(
      state, [&] { benchmark::DoNotOptimize(c.large.applyAll(c.largeOps)); },
      [&] { benchmark::DoNotOptimize(c.small.applyAll(c.smallOps)); });
}
BENCHMARK(BM_ApplyAllTenThousandOps_LargeVsSmallState)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("spread")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

const kiv::identity::DeviceKeys& device(int i) {
  static const std::vector<kiv::identity::DeviceKeys> devices{kiv::testing::makeDevice(kiv::provider()),
                                                              kiv::testing::makeDevice(kiv::provider())};
  return devices[static_cast<std::size_t>(i)];
}

std::string idOf(int i) {
  return toHex(ByteView(device(i).identity().signingKey()).first(8));
}

SecretBytes key(std::uint8_t fill) {
  return SecretBytes(32, fill);
}

std::unique_ptr<SyncEngine> engineFor(int i, std::optional<CalendarKeyring> keyring) {
  auto engine = std::make_unique<SyncEngine>(
      kiv::provider(), idOf(i), std::make_shared<InMemoryLaneStore>("calendar"),
      std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock()), device(i),
      [](const std::string&) { return std::nullopt; }, [](const CalendarKeyring&) {},
      EpochKeys({{0, key(1)}}), std::move(keyring));
  engine->rehydrate();
  return engine;
}

std::unique_ptr<SyncEngine> engineWithRecords(int records) {
  auto engine = engineFor(0, std::nullopt);
  models::StateCheckpoint cp;
  for (int i = 0; i < records; ++i) {
    cp.records.push_back(models::CheckpointRecord{"record-" + std::to_string(i),
                                                  {{SharedField::TITLE, SharedStamp{i + 1, "x"}, text("t")}},
                                                  std::nullopt});
  }
  engine->seed(cp);
  return engine;
}

// One edit on an engine whose state holds 100,000 records (subject) and 1,000 (baseline): the
// next counter is kept, not searched for, so the ratio stays near 1.
void BM_EditLargeVsSmallState(benchmark::State& state) {
  const auto large = engineWithRecords(100000);
  const auto small = engineWithRecords(1000);
  int n = 0;
  int m = 0;
  paired(
      state,
      [&] {
        benchmark::DoNotOptimize(
            large->edit("record-" + std::to_string(n++ % 1000), {{SharedField::SLUG, text("s")}}));
      },
      [&] {
        benchmark::DoNotOptimize(
            small->edit("record-" + std::to_string(m++ % 1000), {{SharedField::SLUG, text("s")}}));
      });
}
BENCHMARK(BM_EditLargeVsSmallState)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Keeping a note version in the engine's history (subject) against opening the envelope that
// carries it (baseline), which taking it in or rebuilding the state does anyway: per op, over
// 1,000 note ops of about 1 KiB on one lane. The ratio is what the history adds to that work.
void BM_NoteHistoryAddVsOpenOp(benchmark::State& state) {
  const auto author = engineFor(1, std::nullopt);
  const auto reader = engineFor(0, std::nullopt);
  std::string body;
  for (int line = 0; line < 20; ++line)
    body += "A line of the note that the user wrote, number " + std::to_string(line) + ".\n";
  for (int i = 0; i < 1000; ++i) {
    FieldChanges changes;
    changes.put(SharedField::RELATION, text("NOTE"));
    changes.put(SharedField::NOTE_BODY, text(body + std::to_string(i)));
    changes.put(SharedField::NOTE_BASE, text(std::string(64, 'a')));
    author->edit("note:e" + std::to_string(i % 100) + ":note.md", changes);
  }
  const auto envelopes = author->opsSince({});
  std::vector<SyncOp> ops;
  for (const auto& envelope : envelopes) ops.push_back(*reader->openOp(envelope).syncOp());
  paired(
      state,
      [&] {
        NoteHistory history;
        for (std::size_t i = 0; i < ops.size(); ++i)
          history.add(kiv::provider(), envelopes[i].lane(), envelopes[i].seq(), ops[i]);
        benchmark::DoNotOptimize(history.size());
      },
      [&] {
        for (const auto& envelope : envelopes) benchmark::DoNotOptimize(reader->openOp(envelope));
      });
}
BENCHMARK(BM_NoteHistoryAddVsOpenOp)->Unit(benchmark::kMillisecond)->Iterations(20);

// The text of a note's op, written straight (subject) against the same text made as a JSON tree
// and dumped (baseline), as each op of this device was written before: per op.
void BM_OpTextVsTree(benchmark::State& state) {
  FieldChanges changes;
  changes.put(SharedField::NOTE_PATH, text("Events/Event 12/note-1234.md"));
  changes.put(SharedField::NOTE_BODY,
              text(std::string(static_cast<std::size_t>(state.range(0)), 'w') + "\n"));
  changes.put(SharedField::NOTE_BASE, std::nullopt);
  changes.put(SharedField::NOTE_PRIVATE, SharedValue(SharedValue::Flag{false}));
  changes.put(SharedField::NOTE_AUTHOR, text("device-a"));
  const SyncOp op{"note:event-12:note-1234.md", SharedStamp{1234, "device-a"}, changes, false};
  paired(
      state, [&] { benchmark::DoNotOptimize(op.serialise()); },
      [&] {
        const models::SharedRecordChange change{op.recordId, op.stamp, op.changes, op.deleted};
        benchmark::DoNotOptimize(
            toBytes(json::dumpJson(change.toJson(models::JsonDefaults::Write), "SharedRecordChange")));
      });
}
BENCHMARK(BM_OpTextVsTree)->Arg(24)->Arg(4096)->Unit(benchmark::kMicrosecond);

// Ingest of 10,000 calendar-sealed envelopes of about 1 KiB into an in-memory store (subject)
// against their crypto floor: the Cascade open and the calendar-seal open of each envelope,
// measured alone (baseline). Per-envelope figures.
void BM_IngestTenThousandVsCryptoFloor(benchmark::State& state) {
  constexpr int kCount = 10000;
  const std::string author = idOf(0);
  auto writer = engineFor(0, CalendarKeyring(author, EpochKeys({{0, key(9)}})));
  const std::string body(880, 'n');
  for (int i = 0; i < kCount; ++i)
    writer->edit("note:e:" + std::to_string(i), {{SharedField::NOTE_BODY, text(body)}});
  const std::vector<LaneEnvelope> envelopes = writer->opsSince({});
  const SecretBytes envelopeKey = key(1);
  const SecretBytes calendarKey = key(9);
  const auto receivedRing =
      CalendarKeyring(idOf(1), EpochKeys({{0, key(3)}})).withReceived(author, 0, calendarKey);
  std::vector<std::unique_ptr<SyncEngine>> readers;  // dropped after the loop, untimed
  paired(
      state,
      [&] {
        readers.push_back(engineFor(1, receivedRing));  // an empty engine: microseconds
        const auto counts = readers.back()->ingest(envelopes);
        if (counts.fresh != kCount) state.SkipWithError("not every envelope was taken");
      },
      [&] {
        for (const LaneEnvelope& e : envelopes) {
          const Bytes payload =
              kiv::Cascade::open(kiv::provider(), envelopeKey, e.ciphertext(), e.associatedData());
          benchmark::DoNotOptimize(
              CalendarSeal::open(kiv::provider(), calendarKey, "calendar", author, payload));
        }
      });
  state.counters["subject_us"] = state.counters["subject_us"] / kCount;
  state.counters["baseline_us"] = state.counters["baseline_us"] / kCount;
  state.counters["envelope_bytes"] = static_cast<double>(envelopes.front().serialise().size());
}
BENCHMARK(BM_IngestTenThousandVsCryptoFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
