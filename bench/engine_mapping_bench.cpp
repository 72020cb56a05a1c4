// Benchmarks of the sync engine's mappings (note merge). Figures are read as ratios within
// one run: these machines are shared and noisy.
#include <benchmark/benchmark.h>

#include <string>

#include "sharing/sync/note_merge.h"

namespace {

using vostrelle::sharing::sync::NoteMerge;

std::string numberedText(int lines, const std::string& prefix, int every = 0, const std::string& mark = "") {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (every > 0 && i % every == 0) text += mark;
    text += prefix + std::to_string(i) + "\n";
  }
  return text;
}

// Two edits that each change every other line of a 2,000-line note: the full table.
void BM_MergeTwoFullEdits(benchmark::State& state) {
  std::string base = numberedText(2000, "line ");
  std::string ours = numberedText(2000, "line ", 2, "ours ");
  std::string theirs = numberedText(2000, "line ", 3, "theirs ");
  for (auto _ : state) benchmark::DoNotOptimize(NoteMerge::merge(base, ours, theirs));
}
BENCHMARK(BM_MergeTwoFullEdits)->Unit(benchmark::kMillisecond);

// A 20,000-line note with one small edit at each end: the common prefix and suffix keep the
// table tiny.
void BM_MergeLargeNoteSmallEdits(benchmark::State& state) {
  std::string base = numberedText(20000, "line ");
  std::string ours = "first\n" + base;
  std::string theirs = base + "last\n";
  for (auto _ : state) benchmark::DoNotOptimize(NoteMerge::merge(base, ours, theirs));
}
BENCHMARK(BM_MergeLargeNoteSmallEdits)->Unit(benchmark::kMillisecond);

}  // namespace
