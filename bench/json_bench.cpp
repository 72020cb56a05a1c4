// JSON layer benchmarks, read as ratios within one run (these machines are shared and noisy):
// the parser against nlohmann's own parser into its map-backed tree (n log n in the keys), and
// the record writer's appended members against inserts into that tree. Both sides of a pair
// should grow alike with the number of keys; the ordered tree's own builder would grow with
// its square.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json_parser.h"
#include "base/json/json_writer.h"
#include "paired_timing.h"

namespace {

using vostrelle::json::Json;

std::string key(std::int64_t i) {
  return "field-" + std::to_string(i * 7919 % 1000003);
}

std::string wideObject(std::int64_t keys) {
  std::string text = "{";
  for (std::int64_t i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i);
  return text + "}";
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = wideObject(state.range(0));
  vostrelle::bench::paired(
      state, [&] { benchmark::DoNotOptimize(vostrelle::json::parseJson(text, "Bench")); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_ParseWideObject)->RangeMultiplier(8)->Range(64, 32768);

void BM_WriteWideObject(benchmark::State& state) {
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < state.range(0); ++i) keys.push_back(key(i));
  vostrelle::bench::paired(
      state,
      [&] {
        Json out = Json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) vostrelle::json::appendMember(out, keys[i], Json(i));
        benchmark::DoNotOptimize(out);
      },
      [&] {
        nlohmann::json out = nlohmann::json::object();
        for (std::size_t i = 0; i < keys.size(); ++i) out[keys[i]] = i;
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_WriteWideObject)->RangeMultiplier(8)->Range(64, 32768);

// Nesting at the limit, against a flat array of as many elements.
void BM_ParseDeepestNesting(benchmark::State& state) {
  const std::size_t depth = vostrelle::json::kMaxJsonDepth;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  std::string flat = "[";
  for (std::size_t i = 0; i < depth; ++i) flat += i ? ",[]" : "[]";
  flat += "]";
  vostrelle::bench::paired(
      state, [&] { benchmark::DoNotOptimize(vostrelle::json::parseJson(deep, "Bench")); },
      [&] { benchmark::DoNotOptimize(vostrelle::json::parseJson(flat, "Bench")); });
}
BENCHMARK(BM_ParseDeepestNesting);

}  // namespace
