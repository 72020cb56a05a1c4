// The notes sync over a folder of 10,000 notes in 1,000 event folders, all in step:
// - a full check with nothing changed, against reading and hashing every note file once
//   (ratio = full check / read and hash; the aim is at most 2);
// - an incoming pass after one note changed remotely, against one with nothing changed, and
//   against reading and hashing every note once: its cost is that of the one note, not of all.
// A search within a pass for an event's folder that no folder holds, "Events" watched as the
// daemon watches it, against one look at each claim file (ratio = search / looks).
// Also the cleaning of a very long title, against copying it (linear, not quadratic).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "daemon/path_watcher.h"
#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"
#include "paired_timing.h"

namespace {

using namespace vostrelle::notes;
using vostrelle::notes::testing::NotesDevice;
using vostrelle::notes::testing::TreeKind;

constexpr int kEvents = 1000;
constexpr int kNotesPerEvent = 10;

std::string noteText(int event, int note) {
  std::string text = "# Event " + std::to_string(event) + ", note " + std::to_string(note) + "\n";
  for (int line = 0; line < 20; ++line)
    text += "A line of the note that the user wrote, number " + std::to_string(line) + ".\n";
  return text;
}

struct Vault {
  NotesDevice device{0, TreeKind::Disk};
  NotesDevice peer{1, TreeKind::Memory};
  std::vector<std::string> paths;

  Vault() {
    for (int e = 0; e < kEvents; ++e) {
      device.event("e" + std::to_string(e), "Event " + std::to_string(e));
      for (int n = 0; n < kNotesPerEvent; ++n) {
        std::string path = "Events/Event " + std::to_string(e) + "/note " + std::to_string(n) + ".md";
        device.tree.put(path, noteText(e, n));
        paths.push_back(device.tree.rootPath() + "/" + path);
      }
    }
    device.full();  // publishes everything: all in step from here on
    peer.pullFrom(device);
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

void readAndHashEveryNote(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(vostrelle::notes::testing::fingerprint(text.str()));
  }
}

void BM_FullCheckNothingChanged(benchmark::State& state) {
  auto& v = vault();
  vostrelle::bench::paired(
      state, [&] { benchmark::DoNotOptimize(v.device.full()); }, [&] { readAndHashEveryNote(v.paths); });
}
BENCHMARK(BM_FullCheckNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IncomingPassOneChangedNote(benchmark::State& state) {
  auto& v = vault();
  int round = 0;
  std::string last = noteText(7, 3);
  vostrelle::bench::pairedPrepared(
      state,
      [&] {
        // One note is edited on the other device and reaches this one: not the pass's work.
        std::string text = "round " + std::to_string(++round);
        v.peer.sync->publish(*v.peer.peer.engine, {"e7", "note 3.md"}, text,
                             vostrelle::notes::testing::fingerprint(last));
        last = std::move(text);
        v.device.pullFrom(v.peer);
      },
      [&] { benchmark::DoNotOptimize(v.device.incoming()); }, [&] { readAndHashEveryNote(v.paths); });
}
BENCHMARK(BM_IncomingPassOneChangedNote)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IncomingPassNothingChanged(benchmark::State& state) {
  auto& v = vault();
  for (auto _ : state) benchmark::DoNotOptimize(v.device.incoming());
}
BENCHMARK(BM_IncomingPassNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

// Within a pass, a search for an event's folder that none of `range(0)` claimed folders holds,
// after one search read every claim: against one look at each claim file by its path, the least
// such a search must do to tell that none changed.
void BM_MissedSearchWithinAPass(benchmark::State& state) {
  const int folders = static_cast<int>(state.range(0));
  // "Events" watched as the daemon watches it: the pass follows that watch between searches.
  auto changes = std::make_shared<vostrelle::files::PathChangeLog>(
      std::set<std::string>{std::string(EventNotesStore::kClaimFile)});
  vostrelle::notes::testing::TestTree tree(TreeKind::Disk, vostrelle::files::NativeFiles::system(), changes);
  auto watcher = vostrelle::daemon::PathWatcher::start(
      tree.rootPath() + "/Events", [] {}, vostrelle::files::kSaveTiming.watcherLatency, changes);
  std::vector<std::string> claims;
  for (int e = 0; e < folders; ++e) {
    const std::string claim =
        "Events/Event " + std::to_string(e) + "/" + std::string(EventNotesStore::kClaimFile);
    tree.put(claim, EventNotesStore::claimText("e" + std::to_string(e)));
    claims.push_back(tree.rootPath() + "/" + claim);
  }
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  if (store.findEventFolder({"nobody", ""})) state.SkipWithError("a folder claims no event's id");
  vostrelle::bench::paired(
      state,
      [&] {
        benchmark::DoNotOptimize(store.findEventFolder({"nobody", ""}));
      },
      [&] {
        for (const auto& claim : claims) {
          struct stat st {};
          benchmark::DoNotOptimize(::lstat(claim.c_str(), &st));
        }
      });
}
BENCHMARK(BM_MissedSearchWithinAPass)->Arg(100)->Arg(1'000);

void BM_SanitiseLongTitle(benchmark::State& state) {
  const std::string title(static_cast<std::size_t>(state.range(0)), 'x');
  vostrelle::bench::paired(
      state, [&] { benchmark::DoNotOptimize(NotesLayout::sanitise(title)); },
      [&] { benchmark::DoNotOptimize(std::string(title)); });
}
BENCHMARK(BM_SanitiseLongTitle)->Arg(1'000)->Arg(1'000'000);

}  // namespace
