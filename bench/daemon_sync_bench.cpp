// The daemon's sync runs: what an idle run costs (relay requests, note files written) against a
// bare relay state request, what one new remote note costs, and how much memory a
// vostrelle-notes-sync process holding a vault of 10,000 notes takes.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/base64.h"
#include "bench/paired_timing.h"
#include "daemon_process.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/headless_notes_sync.h"
#include "linked/native_file_storage.h"
#include "notes/native_notes_tree.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/http_relay_client.h"
#include "testing/relay/test_relay.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::bench {
namespace {

namespace fs = std::filesystem;
using linked::HeadlessNotesSync;
using testing::SharedVaults;
using testing::TestRelay;

// Note files below a folder, with their modification times: what a run wrote.
std::map<std::string, fs::file_time_type> noteFiles(const fs::path& root) {
  std::map<std::string, fs::file_time_type> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[entry.path().string()] = entry.last_write_time();
  }
  return out;
}

std::int64_t filesWritten(const std::map<std::string, fs::file_time_type>& before,
                          const std::map<std::string, fs::file_time_type>& after) {
  std::int64_t count = 0;
  for (const auto& [path, time] : after) {
    const auto it = before.find(path);
    if (it == before.end() || it->second != time) ++count;
  }
  return count;
}

// Two devices of one calendar, in process, settled on one shared event with one note.
struct Pair {
  Pair() {
    vaults = std::make_unique<SharedVaults>(
        SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl()));
    vaults->putEvent(0, "event-1", "Standup", "2026-12-14");
    a = open(0);
    b = open(1);
    a->syncOnce(true);
    std::filesystem::create_directories(event(0));
    std::ofstream(event(0) / "notes.md") << "first\n";
    a->syncOnce(true);
    b->syncOnce(true);
    b->syncOnce(false);  // nothing left to fetch or post
  }
  fs::path notes(std::size_t device) const {
    return fs::path(dir.path()) / (device == 0 ? "notes-a" : "notes-b");
  }
  fs::path event(std::size_t device) const { return notes(device) / "Events" / "Standup"; }
  std::unique_ptr<HeadlessNotesSync> open(std::size_t device) {
    const auto& vault = vaults->devices()[device];
    return HeadlessNotesSync::open(
        kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
        std::make_shared<sharing::relay::HttpClient>(),
        std::make_shared<notes::NativeNotesLocation>(notes(device).string()), notes(device).string(), 0);
  }

  vostrelle::test::ScratchDirectory dir;
  TestRelay relay;
  std::unique_ptr<SharedVaults> vaults;
  std::unique_ptr<HeadlessNotesSync> a, b;
};

// An idle run against one bare state request of the same relay.
void BM_IdleRun(benchmark::State& state) {
  Pair pair;
  sharing::relay::HttpRelayClient bare(std::make_shared<sharing::relay::HttpClient>(), pair.relay.baseUrl(),
                                       pair.vaults->slotId());
  std::int64_t runs = 0, requests = 0, written = 0;
  paired(
      state,
      [&] {
        pair.relay.clearRequests();
        const auto before = noteFiles(pair.notes(1));
        pair.b->syncOnce(false);
        written += filesWritten(before, noteFiles(pair.notes(1)));
        requests += static_cast<std::int64_t>(pair.relay.requests().size());
        ++runs;
      },
      [&] { benchmark::DoNotOptimize(bare.state()); });
  state.counters["relay_requests_per_run"] = static_cast<double>(requests) / static_cast<double>(runs);
  state.counters["files_written_per_run"] = static_cast<double>(written) / static_cast<double>(runs);
}
BENCHMARK(BM_IdleRun)->Unit(benchmark::kMillisecond)->Iterations(20);

// A run that brings one new note from the other device.
void BM_OneNewRemoteNote(benchmark::State& state) {
  Pair pair;
  std::int64_t runs = 0, written = 0, note = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(pair.event(0) / ("note-" + std::to_string(note++) + ".md")) << "text " << note << "\n";
    pair.a->syncOnce(true);
    const auto before = noteFiles(pair.notes(1));
    state.ResumeTiming();
    pair.b->syncOnce(false);
    state.PauseTiming();
    written += filesWritten(before, noteFiles(pair.notes(1)));
    ++runs;
    state.ResumeTiming();
  }
  state.counters["files_written_per_run"] = static_cast<double>(written) / static_cast<double>(runs);
}
BENCHMARK(BM_OneNewRemoteNote)->Unit(benchmark::kMillisecond)->Iterations(10);

std::int64_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// A daemon process whose vault holds 10,000 notes (100 events of 100 notes), after a whole run
// that uploaded them and wrote every one into its notes folder.
void BM_DaemonHoldingTenThousandNotes(benchmark::State& state) {
  constexpr int kEvents = 100, kNotesPerEvent = 100;
  vostrelle::test::ScratchDirectory dir;
  TestRelay relay;
  auto vaults = SharedVaults::create({dir / "vault"}, relay.baseUrl());
  {
    for (int e = 0; e < kEvents; ++e)
      vaults.putEvent(0, "event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14");
    const auto& vault = vaults.devices()[0];
    auto writer = HeadlessNotesSync::open(
        kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
        std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
    for (int e = 0; e < kEvents; ++e) {
      for (int n = 0; n < kNotesPerEvent; ++n) {
        writer->noteSync().publish(writer->engine(),
                                   {"event-" + std::to_string(e), "note-" + std::to_string(n) + ".md"},
                                   "A note of a few words, " + std::to_string(n) + "\n", "");
      }
    }
  }
  const std::string state_ = dir / "state";
  const std::string socket = dir / "daemon.sock";
  fs::create_directories(state_);
  std::ofstream(state_ + "/notes-sync.json")
      << R"({"vaultDirectory":")" << vaults.devices()[0].directory << R"(","notesFolder":")"
      << (dir / "notes") << R"(","developerMode":false})";
  for (auto _ : state) {
    testing::ChildProcess daemon(NOTES_SYNC_PROGRAM, {"--state", state_, "--socket", socket}, dir.path());
    testing::eventually([&] { return testing::socketAccepts(socket); });
    testing::ControlClient(socket).request(R"({"op":"set-key","payload":"{\"rootKey\":\")" +
                                           encodeBase64(vaults.devices()[0].rootKey) +
                                           R"(\",\"keepInKeychain\":false}"})");
    // The run with the key uploads every note and writes each into the notes folder.
    const bool synced = testing::eventually(
        [&] {
          const auto reply = testing::ControlClient(socket).request(R"({"op":"notes-status"})");
          return reply.find("wrote") != std::string::npos;
        },
        std::chrono::seconds(300));
    if (!synced) state.SkipWithError("the daemon did not finish its run");
    state.counters["rss_mb"] = static_cast<double>(statusKb(daemon.pid(), "VmRSS")) / 1024.0;
    state.counters["peak_rss_mb"] = static_cast<double>(statusKb(daemon.pid(), "VmHWM")) / 1024.0;
    daemon.signal(SIGTERM);
    daemon.waitExit();
  }
}
BENCHMARK(BM_DaemonHoldingTenThousandNotes)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vostrelle::bench
