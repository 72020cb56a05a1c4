// The bridge's notification list: replacing it with 50,000 requests against replacing it with
// 5,000, alternately in the same run (ratio = 50,000 / 5,000; the work per request is the same,
// so the aim is about 10).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bridge/notifications.h"
#include "paired_timing.h"

namespace {

using namespace vostrelle::bridge;

// Due in 2100, so that nothing is sent while the benchmark runs; one id in ten comes again and
// takes the place of the earlier request.
std::string requestList(int count) {
  std::string json = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) json += ',';
    const int id = i % 10 == 9 ? i - 9 : i;
    json += R"({"id":"reminder-)" + std::to_string(id) + R"(","title":"Reminder )" + std::to_string(i) +
            R"(","body":"A short body","at":)" + std::to_string(4102444800 + i) + "}";
  }
  return json + "]";
}

std::chrono::steady_clock::duration timedReplace(const std::string& json) {
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t count = replaceNotifications(json.c_str());
  const auto took = std::chrono::steady_clock::now() - start;
  if (count < 0) std::abort();
  // The scheduler looks at the new list on its own thread and holds the list meanwhile; that
  // look is left out of the next timing.
  checkNotificationsNow();
  return took;
}

void BM_ReplaceNotifications(benchmark::State& state) {
  // Only an application started from its desktop entry may schedule.
  ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/app.vostrelle.Bench.desktop", 1);
  ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
  const std::string large = requestList(50'000);
  const std::string small = requestList(5'000);
  std::chrono::steady_clock::duration largeTime{};
  std::chrono::steady_clock::duration smallTime{};
  for (auto _ : state) {
    largeTime += timedReplace(large);
    smallTime += timedReplace(small);
  }
  timedReplace("[]");
  vostrelle::bench::reportPaired(state, largeTime, smallTime);
}
BENCHMARK(BM_ReplaceNotifications)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
