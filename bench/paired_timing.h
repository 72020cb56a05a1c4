// Paired timing for benchmarks on shared, noisy machines: the subject and its baseline run
// alternately in the same loop and the benchmark reports both and their ratio
// (ratio = subject time / baseline time).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace vostrelle::bench {

// The counters a paired benchmark reports from the time each side took over all iterations.
inline void reportPaired(benchmark::State& state, std::chrono::steady_clock::duration subjectTime,
                         std::chrono::steady_clock::duration baselineTime) {
  const double iterations = static_cast<double>(state.iterations());
  const double s = std::chrono::duration<double, std::micro>(subjectTime).count() / iterations;
  const double b = std::chrono::duration<double, std::micro>(baselineTime).count() / iterations;
  state.counters["subject_us"] = s;
  state.counters["baseline_us"] = b;
  state.counters["ratio"] = s / b;
}

// As `paired`, with `prepare` run untimed before each run of the subject: the work that sets the
// subject's scene and is no part of what it measures.
template <typename Prepare, typename Subject, typename Baseline>
void pairedPrepared(benchmark::State& state, Prepare prepare, Subject subject, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration subjectTime{};
  Clock::duration baselineTime{};
  bool subjectFirst = false;
  const auto timed = [](auto& body) {
    const auto start = Clock::now();
    body();
    return Clock::now() - start;
  };
  for (auto _ : state) {
    subjectFirst = !subjectFirst;  // alternate, so that neither side always runs on warm caches
    if (subjectFirst) {
      prepare();
      subjectTime += timed(subject);
      baselineTime += timed(baseline);
    } else {
      baselineTime += timed(baseline);
      prepare();
      subjectTime += timed(subject);
    }
  }
  reportPaired(state, subjectTime, baselineTime);
}

template <typename Subject, typename Baseline>
void paired(benchmark::State& state, Subject subject, Baseline baseline) {
  pairedPrepared(
      state, [] {}, subject, baseline);
}

}  // namespace vostrelle::bench
