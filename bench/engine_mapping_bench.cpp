// Benchmarks of the sync engine's mappings: the three-way note merge and the mapping of the
// replicated state to event series. These machines are shared and noisy, so each benchmark
// times its subject and a baseline alternately in the same loop and reports
//   ratio = subject time / baseline time.
// Merges also report their peak heap use (bytes live at once during one merge, counted by the
// allocation hooks below), which the line table's cell limit keeps bounded.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "sharing/sync/event_series_mapping.h"
#include "sharing/sync/note_merge.h"
#include "sharing/sync/sync_state.h"

namespace {

using vostrelle::bench::paired;

std::atomic<bool> gTracking{false};
std::atomic<std::int64_t> gLive{0};
std::atomic<std::int64_t> gPeak{0};

void trackAllocation(void* p) noexcept {
  if (!gTracking.load(std::memory_order_relaxed)) return;
  const auto live =
      gLive.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void trackRelease(void* p) noexcept {
  if (p != nullptr && gTracking.load(std::memory_order_relaxed)) {
    gLive.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  trackAllocation(p);
  return p;
}

void release(void* p) noexcept {
  trackRelease(p);
  std::free(p);
}

}  // namespace

// Every plain allocation of the whole engine_bench program goes through these hooks; outside a
// peak measurement they cost one relaxed load. Aligned allocations keep the library's own pair,
// which these benchmarks do not use.
void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}

namespace {

using vostrelle::sharing::sync::EventSeriesMapping;
using vostrelle::sharing::sync::FieldChanges;
using vostrelle::sharing::sync::NoteMerge;
using vostrelle::sharing::sync::SharedField;
using vostrelle::sharing::sync::SharedRelation;
using vostrelle::sharing::sync::SharedStamp;
using vostrelle::sharing::sync::SharedValue;
using vostrelle::sharing::sync::SyncOp;
using vostrelle::sharing::sync::SyncState;

// The most bytes live at once while `run` runs, counting only what it allocates.
template <typename Run>
std::int64_t peakBytes(Run run) {
  gLive.store(0);
  gPeak.store(0);
  gTracking.store(true);
  run();
  gTracking.store(false);
  return gPeak.load();
}

std::string numberedText(int lines, const std::string& prefix, int every = 0, const std::string& mark = "") {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (every > 0 && i % every == 0) text += mark;
    text += prefix + std::to_string(i) + "\n";
  }
  return text;
}

// A merge against its floor: cutting the three texts into lines and writing one of them out,
// which any line merge must do. Also reports the merge's peak heap use, in all and per byte of
// input.
void mergeAgainstFloor(benchmark::State& state, const std::string& base, const std::string& ours,
                       const std::string& theirs) {
  const std::int64_t peak =
      peakBytes([&] { benchmark::DoNotOptimize(NoteMerge::merge(base, ours, theirs)); });
  paired(
      state, [&] { benchmark::DoNotOptimize(NoteMerge::merge(base, ours, theirs)); },
      [&] {
        auto a = NoteMerge::lines(base), b = NoteMerge::lines(ours), c = NoteMerge::lines(theirs);
        std::string out;
        out.reserve(base.size());
        for (auto line : a) out += line;
        benchmark::DoNotOptimize(b.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::DoNotOptimize(out.data());
      });
  const double input = static_cast<double>(base.size() + ours.size() + theirs.size());
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_input_byte"] = static_cast<double>(peak) / input;
}

// Two edits that each change every other or every third line of a 2,000-line note: a middle
// just under the cell limit, so the full line table is built.
void BM_MergeTwoFullEdits(benchmark::State& state) {
  mergeAgainstFloor(state, numberedText(2000, "line "), numberedText(2000, "line ", 2, "ours "),
                    numberedText(2000, "line ", 3, "theirs "));
}
BENCHMARK(BM_MergeTwoFullEdits)->Unit(benchmark::kMillisecond);

// Two rewrites of every line, with middles of 2,000 lines against 2,000 (at the cell limit: the
// table is built) and of 2,001 against 2,000 (over it: each middle is one replacement, no table
// is built, and the peak stays near the size of the texts). Argument: extra base lines.
void BM_MergeAtAndOverTheTableLimit(benchmark::State& state) {
  std::string base = numberedText(2000 + static_cast<int>(state.range(0)), "line ");
  std::string ours = numberedText(2000, "line ", 1, "ours ");
  std::string theirs = numberedText(2000, "line ", 1, "theirs ");
  mergeAgainstFloor(state, base, ours, theirs);
}
BENCHMARK(BM_MergeAtAndOverTheTableLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A 20,000-line note with small edits at both ends and in the middle: the common prefix and
// suffix keep the table to the changed lines.
void BM_MergeLargeNoteSmallEdits(benchmark::State& state) {
  std::string base = numberedText(20000, "line ");
  std::string ours = "first\n" + base;
  std::string theirs = base + "last\n";
  mergeAgainstFloor(state, base, ours, theirs);
}
BENCHMARK(BM_MergeLargeNoteSmallEdits)->Unit(benchmark::kMillisecond);

// A state of `series` event series with nine children each (four inner events, four
// variants, one note): ten records per series, every child naming its parent.
SyncState stateOf(int series) {
  std::vector<SyncOp> ops;
  std::int64_t counter = 0;
  auto put = [&](std::string id, std::vector<std::pair<SharedField, SharedValue>> values) {
    FieldChanges changes;
    for (auto& [field, value] : values) changes.put(field, std::move(value));
    ops.push_back(SyncOp{std::move(id), SharedStamp{++counter, "bench"}, std::move(changes), false});
  };
  auto text = [](std::string v) { return SharedValue(SharedValue::Text{std::move(v)}); };
  auto event = [&](const std::string& title) {
    return std::vector<std::pair<SharedField, SharedValue>>{
        {SharedField::TITLE, text(title)},
        {SharedField::START_DATE, SharedValue(SharedValue::Date{"2026-03-10"})},
        {SharedField::TIME, SharedValue(SharedValue::Time{"09:30"})},
        {SharedField::DURATION_MINUTES, SharedValue(SharedValue::Number{45})},
        {SharedField::COLOUR_LIGHT, text("#336699")}};
  };
  for (int s = 0; s < series; ++s) {
    const std::string id = "event-" + std::to_string(s);
    put(id, event("Event " + std::to_string(s)));
    for (int c = 0; c < 8; ++c) {
      auto values = event("Child " + std::to_string(c));
      values.emplace_back(SharedField::RELATION, text(c < 4 ? "INNER" : "VARIANT"));
      values.emplace_back(SharedField::PARENT_ID, text(id));
      put(id + "/child-" + std::to_string(c), std::move(values));
    }
    put("note:" + id + ":Description.md", {{SharedField::RELATION, text("NOTE")},
                                           {SharedField::PARENT_ID, text(id)},
                                           {SharedField::NOTE_BODY, text("notes")}});
  }
  return SyncState::empty().applyAll(ops);
}

// The mapping against the same mapping done by asking the state for the children of each
// series, a scan of every record per series. Argument: the number of series (ten records each).
void BM_MapSharedEventSeries(benchmark::State& state) {
  const SyncState syncState = stateOf(static_cast<int>(state.range(0)));
  paired(
      state, [&] { benchmark::DoNotOptimize(EventSeriesMapping::sharedEventSeries(syncState)); },
      [&] {
        EventSeriesMapping::SeriesList out;
        for (const auto& record : syncState.records()) {
          if (record->relation() != SharedRelation::BASE) continue;
          auto series = EventSeriesMapping::rebuildEventSeries(
              *record, syncState.children(record->id(), SharedRelation::INNER),
              syncState.children(record->id(), SharedRelation::VARIANT));
          if (series) out.push_back(std::move(series));
        }
        benchmark::DoNotOptimize(out.data());
      });
  state.counters["records"] = static_cast<double>(syncState.size());
  state.counters["subject_ns_per_record"] =
      state.counters["subject_us"] * 1000.0 / static_cast<double>(syncState.size());
}
BENCHMARK(BM_MapSharedEventSeries)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
