// Calendar model benchmarks. Figures are read as ratios within one run (these machines are
// shared and noisy): the tree set against std::set filling the same alerts, and the rule
// rewrite against a plain copy of the same text.
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "models/event_alert.h"
#include "models/rule_spelling.h"

namespace {

using namespace vostrelle::models;

std::vector<EventAlert> alerts(int count) {
  std::vector<EventAlert> out;
  for (int i = 0; i < count; ++i) {
    int minute = (i * 7919) % 1440;
    out.emplace_back(EventAlertFields{.id = "alert-" + std::to_string(i),
                                      .time = TimeWithDays{LocalTime(minute / 60, minute % 60), i % 3, {}}});
  }
  return out;
}

void BM_TreeSetAddAlerts(benchmark::State& state) {
  auto input = alerts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    AlertSet set = makeAlertSet();
    for (const EventAlert& a : input) set.add(a);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TreeSetAddAlerts)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

// Baseline: the same alerts into std::set under the same order.
void BM_StdSetAddAlerts(benchmark::State& state) {
  auto input = alerts(static_cast<int>(state.range(0)));
  auto less = [](const EventAlert& a, const EventAlert& b) { return alertOrder(a, b) < 0; };
  for (auto _ : state) {
    std::set<EventAlert, decltype(less)> set(less);
    for (const EventAlert& a : input) set.insert(a);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StdSetAddAlerts)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

std::string ruleText() {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "DAY(EASTER(GoodFriday,Orthodox)) WEEK(MO) Dawn MOON(FULL) FOO(Dusk) ";
  return text;
}

void BM_RuleRewrite(benchmark::State& state) {
  std::string text = ruleText();
  for (auto _ : state) benchmark::DoNotOptimize(vostrelle::models::rules::RuleSpelling::rewrite(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RuleRewrite);

// Baseline: copying the same text.
void BM_RuleCopy(benchmark::State& state) {
  std::string text = ruleText();
  for (auto _ : state) benchmark::DoNotOptimize(std::string(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RuleCopy);

}  // namespace
