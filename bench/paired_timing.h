// Paired timing for benchmarks on shared, noisy machines: the subject and its baseline run
// alternately in the same loop and the benchmark reports both and their ratio
// (ratio = subject time / baseline time).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace vostrelle::bench {

template <typename Subject, typename Baseline>
void paired(benchmark::State& state, Subject subject, Baseline baseline) {
  using Clock = std::chrono::steady_clock;
  Clock::duration subjectTime{};
  Clock::duration baselineTime{};
  bool subjectFirst = false;
  for (auto _ : state) {
    subjectFirst = !subjectFirst;  // alternate, so that neither side always runs on warm caches
    const auto t0 = Clock::now();
    if (subjectFirst)
      subject();
    else
      baseline();
    const auto t1 = Clock::now();
    if (subjectFirst)
      baseline();
    else
      subject();
    const auto t2 = Clock::now();
    subjectTime += subjectFirst ? t1 - t0 : t2 - t1;
    baselineTime += subjectFirst ? t2 - t1 : t1 - t0;
  }
  const double iterations = static_cast<double>(state.iterations());
  const double s = std::chrono::duration<double, std::micro>(subjectTime).count() / iterations;
  const double b = std::chrono::duration<double, std::micro>(baselineTime).count() / iterations;
  state.counters["subject_us"] = s;
  state.counters["baseline_us"] = b;
  state.counters["ratio"] = s / b;
}

}  // namespace vostrelle::bench
