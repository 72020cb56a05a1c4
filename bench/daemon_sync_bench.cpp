// The daemon's sync runs: what an idle run costs (relay requests, note files written) against a
// bare relay state request, what one new remote note costs, what one edited note costs (also as
// two notes daemons run it, with the page faults of a round, and where every note has a second
// name outside "Events" against where none has), what the first sync of many notes
// and an edit of every one of them cost against writing the same files plainly, and how much
// memory a vostrelle-notes-sync process holding a vault of 10,000 or 100,000 notes takes per note,
// and at most when it meets ten versions of each of 10,000 notes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/descriptor.h"
#include "base/hex.h"
#include "bench/note_publisher.h"
#include "bench/paired_timing.h"
#include "daemon_process.h"
#include "fs/path_change_log.h"
#include "fs/save_timing.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/headless_notes_sync.h"
#include "linked/native_file_storage.h"
#include "notes/native_notes_document.h"
#include "notes/native_notes_location.h"
#include "notesdaemon/headless_vault.h"
#include "notesdaemon/notes_daemon.h"
#include "notesdaemon/test_support.h"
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

// The notes folders of a pair of devices, empty: a run leaves a missing notes folder alone (it
// may have gone away), while an empty one gets its "Events" folder.
void makeNotesFolders(std::initializer_list<fs::path> folders) {
  for (const auto& folder : folders) fs::create_directories(folder);
}

// Two devices of one calendar, in process, settled on one shared event with one note.
struct Pair {
  Pair() {
    vaults = std::make_unique<SharedVaults>(
        SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl()));
    vaults->putEvent(0, "event-1", "Standup", "2026-12-14");
    makeNotesFolders({notes(0), notes(1)});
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

// A folder beside this program, on the disk the build is on: on a memory file system (/tmp may
// be one) a sync costs nothing and the comparison below would say nothing.
class DiskDirectory {
 public:
  DiskDirectory() {
    std::string pattern = (fs::canonical("/proc/self/exe").parent_path() / "bench-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~DiskDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  DiskDirectory(const DiskDirectory&) = delete;
  DiskDirectory& operator=(const DiskDirectory&) = delete;
  const fs::path& path() const { return path_; }
  bool inMemory() const {
    struct statfs info {};
    return ::statfs(path_.c_str(), &info) == 0 && (info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC);
  }

 private:
  fs::path path_;
};

// Every regular file below `root` with its contents and modification time.
struct FileState {
  fs::file_time_type modified;
  std::string bytes;
};
std::map<fs::path, FileState> filesBelow(const fs::path& root) {
  std::map<fs::path, FileState> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Lexically: the walk follows no link, so every entry's path begins with `root` itself, and
    // resolving each one (a system call per component) would only give the same name again.
    out[entry.path().lexically_relative(root)] = {entry.last_write_time(),
                                                  std::string(std::istreambuf_iterator<char>(in), {})};
  }
  return out;
}

// Two devices that share `notes` notes (100 to an event) on the build's disk, settled: made
// once for each size and kept for every later run of the benchmark.
// Events "event-0", "event-1" and on, titled "Event 0" and on, put on A's calendar.
void putNumberedEvents(const SharedVaults& vaults, int events) {
  std::vector<SharedVaults::Event> put;
  for (int e = 0; e < events; ++e)
    put.push_back({"event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14"});
  vaults.putEvents(0, put);
}

struct Settled {
  explicit Settled(int notes) {
    vaults = std::make_unique<SharedVaults>(
        SharedVaults::create({dir.path() / "vault-a", dir.path() / "vault-b"}, relay.baseUrl()));
    putNumberedEvents(*vaults, (notes + 99) / 100);
    makeNotesFolders({notesFolder(0), notesFolder(1)});
    a = open(0);
    b = open(1);
    a->syncOnce(true);
    b->syncOnce(true);
    for (int n = 0; n < notes; ++n) {
      const fs::path folder = notesFolder(0) / "Events" / ("Event " + std::to_string(n / 100));
      fs::create_directories(folder);
      std::ofstream(folder / ("note-" + std::to_string(n) + ".md")) << "A note of a few words, " << n << "\n";
    }
    a->syncOnce(true);
    b->syncOnce(true);
    a->syncOnce(true);
    b->syncOnce(false);
  }
  fs::path notesFolder(std::size_t device) const {
    return dir.path() / (device == 0 ? "notes-a" : "notes-b");
  }
  std::unique_ptr<HeadlessNotesSync> open(std::size_t device) {
    const auto& vault = vaults->devices()[device];
    const fs::path folder = notesFolder(device);
    return HeadlessNotesSync::open(
        kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
        std::make_shared<sharing::relay::HttpClient>(),
        std::make_shared<notes::NativeNotesLocation>(folder.string()), folder.string(), 0);
  }

  DiskDirectory dir;
  TestRelay relay;
  std::unique_ptr<SharedVaults> vaults;
  std::unique_ptr<HeadlessNotesSync> a, b;
};

// The settled pair of each size, made when first asked for and kept for every later benchmark.
Settled& settledWith(int notes) {
  static std::map<int, std::unique_ptr<Settled>> kept;
  auto& settled = kept[notes];
  if (!settled) settled = std::make_unique<Settled>(notes);
  return *settled;
}

// The largest vault the benchmarks below set up. Setting up 100,000 notes takes A's full check
// sealing and storing every note one by one and B taking them all in, about 2 ms of disk syncs
// a note, so the top size is 30,000: the size up to which a one-note round must cost the same.
constexpr int kTopNotes = 30'000;

// The floor of a round that carries one edited note: sealing the note's text, one PUT and one
// GET of the same relay, and one plain write of the note's file.
class OneEditFloor {
 public:
  explicit OneEditFloor(const Settled& settled)
      : bare_(std::make_shared<sharing::relay::HttpClient>(), settled.relay.baseUrl(),
              settled.vaults->slotId()),
        plain_(settled.dir.path() / "plain.md") {}
  void run(const std::string& text) {
    benchmark::DoNotOptimize(kiv::provider().aes256GcmSeal(
        key_, nonce_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ad_));
    bare_.putPushToken("bench-device", "token");
    benchmark::DoNotOptimize(bare_.laneSummaries());
    std::ofstream(plain_) << text;
  }

 private:
  sharing::relay::HttpRelayClient bare_;
  fs::path plain_;
  const Bytes key_ = Bytes(32, 1), nonce_ = Bytes(12, 2), ad_ = Bytes(32, 3);
};

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One note edited on A: A's run and then B's run, each as a "run" drives the daemon's sync with
// what the watch of its "Events" folder saw (A: the note; B: nothing). The floor, in the same
// loop: sealing the note's text, one PUT and one GET of the same relay, and one plain write of
// the note's file.
void BM_OneEditedNote(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  auto* settled = &settledWith(notes);
  if (settled->dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
  const int target = notes / 2;
  const std::string below =
      "Event " + std::to_string(target / 100) + "/note-" + std::to_string(target) + ".md";
  const fs::path file = settled->notesFolder(0) / "Events" / below;
  OneEditFloor floor(*settled);
  std::int64_t edit = 0;
  std::string text;
  pairedPrepared(
      state,
      [&] {
        text = "A note of a few words, edited " + std::to_string(++edit) + "\n";
        std::ofstream(file) << text;
      },
      [&] {
        settled->a->syncChanged({below});
        settled->b->syncChanged({});
      },
      [&] { floor.run(text); });
  if (readText(settled->notesFolder(1) / "Events" / below) != text)
    state.SkipWithError("B did not get the edit");
  state.counters["notes"] = notes;
}
BENCHMARK(BM_OneEditedNote)->Arg(1'000)->Arg(kTopNotes)->Unit(benchmark::kMillisecond)->Iterations(10);

// The settled pair of each size whose every note has a second name outside "Events" on both
// devices, as a backup tool's hard links leave them: made once for each size and kept.
Settled& settledNamedTwice(int notes) {
  static std::map<int, std::unique_ptr<Settled>> kept;
  auto& settled = kept[notes];
  if (settled) return *settled;
  settled = std::make_unique<Settled>(notes);
  for (std::size_t device : {0, 1}) {
    const fs::path events = settled->notesFolder(device) / "Events";
    const fs::path backup = settled->dir.path() / ("backup-" + std::to_string(device));
    for (const auto& entry : fs::recursive_directory_iterator(events)) {
      const fs::path copy = backup / entry.path().lexically_relative(events);
      if (entry.is_directory()) {
        fs::create_directories(copy);
      } else if (entry.is_regular_file()) {
        fs::create_hard_link(entry.path(), copy);
      }
    }
  }
  return *settled;
}

// One note edited on A of a pair whose every note has a second name outside "Events", against
// the same on the pair whose notes have one name: A's run and then B's run, each as a "run"
// drives the daemon's sync with what the watch of its "Events" folder saw (A: the note; B:
// nothing). The two alternate in one loop, each edit made untimed before its run.
void BM_OneEditedNoteNamedTwiceVsOnce(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  Settled* sides[] = {&settledNamedTwice(notes), &settledWith(notes)};
  if (sides[0]->dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
  const int target = notes / 2;
  const std::string below =
      "Event " + std::to_string(target / 100) + "/note-" + std::to_string(target) + ".md";
  // Whatever an earlier benchmark left to take in is taken in first.
  for (Settled* side : sides) {
    side->a->syncChanged({});
    side->b->syncChanged({});
  }
  std::int64_t edit = 0;
  std::string texts[2];
  std::chrono::steady_clock::duration took[2]{};
  const auto round = [&](int side) {
    Settled& settled = *sides[side];
    texts[side] = "A note of a few words, edited " + std::to_string(++edit) + "\n";
    std::ofstream(settled.notesFolder(0) / "Events" / below) << texts[side];
    const auto start = std::chrono::steady_clock::now();
    settled.a->syncChanged({below});
    settled.b->syncChanged({});
    took[side] += std::chrono::steady_clock::now() - start;
  };
  bool namedFirst = false;
  for (auto _ : state) {
    namedFirst = !namedFirst;  // alternate, so that neither side always runs on warm caches
    round(namedFirst ? 0 : 1);
    round(namedFirst ? 1 : 0);
  }
  reportPaired(state, took[0], took[1]);
  for (int side : {0, 1}) {
    if (readText(sides[side]->notesFolder(1) / "Events" / below) != texts[side])
      state.SkipWithError("B did not get the edit");
  }
  state.counters["notes"] = notes;
}
BENCHMARK(BM_OneEditedNoteNamedTwiceVsOnce)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

std::int64_t minorFaults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Two notes daemons over the vaults of a settled pair, which gives them up (the daemons open
// the vaults themselves), each run at start and once more after the notes the setting up wrote
// have settled (a run leaves notes saved a moment ago as saves that may go on), before anything
// is timed. `watch` is what A's watch of its "Events" folder would log: it is on from the start
// and is told of each edit. B's watch is on too and sees nothing: its scheduled runs check
// nothing, as B's daemon's do.
struct DaemonPair {
  explicit DaemonPair(Settled& settled) {
    settled.a.reset();
    settled.b.reset();
    auto makeDaemon = [&](std::size_t device) {
      const auto& vault = settled.vaults->devices()[device];
      auto made = std::make_unique<notesdaemon::NotesDaemon>(
          linked::NotesDaemonConfig{vault.directory, settled.notesFolder(device).string(), false},
          "app.vostrelle.notes-sync", notesdaemon::headlessVaultOpener());
      made->setKey(R"({"rootKey":")" + encodeBase64(vault.rootKey) + R"(","keepInKeychain":false})");
      return made;
    };
    a = makeDaemon(0);
    b = makeDaemon(1);
    watch = std::get<daemon::Trigger::PathChanged>(a->job()->triggers().back().value()).changes;
    watch->armed(true, false);
    std::get<daemon::Trigger::PathChanged>(b->job()->triggers().back().value()).changes->armed(true, false);
    a->sync(daemon::RunReason::Start);
    b->sync(daemon::RunReason::Start);
    std::this_thread::sleep_for(files::kSaveTiming.saveSettle);
    a->sync(daemon::RunReason::PathChanged);
    b->sync(daemon::RunReason::PathChanged);
  }
  // The note the benchmarks edit, below "Events", of a settled pair of `notes` notes.
  static std::string editedNote(int notes) {
    const int target = notes / 2;
    return "Event " + std::to_string(target / 100) + "/note-" + std::to_string(target) + ".md";
  }

  std::unique_ptr<notesdaemon::NotesDaemon> a, b;
  std::shared_ptr<files::PathChangeLog> watch;
};

// One note edited on A, as two notes daemons (in this process, over the pair above) run it
// while a user edits: A's run with what the watch of its "Events" folder saw (the note), then
// B's scheduled run that takes the edit in. Beside the time against the floor of
// BM_OneEditedNote, the page faults of a round: heap that a run gives back to the system is
// faulted in again by the next one's writes.
void BM_OneEditedNoteByDaemons(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  vostrelle::test::useSessionBus(vostrelle::test::unreachableSessionBus());  // no keyring here
  Settled settled(notes);
  if (settled.dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
  DaemonPair daemons(settled);
  auto& a = daemons.a;
  auto& b = daemons.b;
  const auto watch = daemons.watch;
  const std::string below = DaemonPair::editedNote(notes);
  const fs::path events = settled.notesFolder(0) / "Events";
  OneEditFloor floor(settled);
  std::int64_t edit = 0, faults = 0;
  std::chrono::steady_clock::duration aTime{};
  std::string text;
  pairedPrepared(
      state,
      [&] {
        text = "A note of a few words, edited " + std::to_string(++edit) + "\n";
        std::ofstream(events / below) << text;
        watch->changed((events / below).string());
        // A run leaves a note saved less than a second ago for a later one: the round measured
        // is the one that takes the note in.
        std::this_thread::sleep_for(files::kSaveTiming.saveSettle);
      },
      [&] {
        const std::int64_t before = minorFaults();
        const auto start = std::chrono::steady_clock::now();
        a->sync(daemon::RunReason::PathChanged);
        aTime += std::chrono::steady_clock::now() - start;
        b->sync(daemon::RunReason::Schedule);
        faults += minorFaults() - before;
      },
      [&] { floor.run(text); });
  if (readText(settled.notesFolder(1) / "Events" / below) != text || a->status().lastOutcome != "shared 1" ||
      b->status().lastOutcome != "wrote 1")
    state.SkipWithError("B did not get the edit as an edit");
  state.counters["notes"] = notes;
  state.counters["faults_per_round"] = static_cast<double>(faults) / static_cast<double>(state.iterations());
  state.counters["a_us"] =
      std::chrono::duration<double, std::micro>(aTime).count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OneEditedNoteByDaemons)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);

// One note saved on A and a "run" asked for right after the save, as two notes daemons run it
// (in this process): the run returns at once, leaving the note while it settles, and the run
// the daemon asks for once it has (untimed here, as the note's second passes) shares it. The
// baseline is the run as it was before a run left such notes: the same run, waiting first
// until the note is a second old. Also reported: the run that shares the settled note.
void BM_RoundWithOneSavedNote(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int notes = static_cast<int>(state.range(0));
  vostrelle::test::useSessionBus(vostrelle::test::unreachableSessionBus());  // no keyring here
  Settled settled(notes);
  if (settled.dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
  DaemonPair daemons(settled);
  auto& a = daemons.a;
  auto& b = daemons.b;
  const auto watch = daemons.watch;
  const std::string below = DaemonPair::editedNote(notes);
  const fs::path events = settled.notesFolder(0) / "Events";
  std::int64_t edit = 0;
  bool carried = true;
  const auto save = [&] {
    const std::string text = "A note of a few words, edited " + std::to_string(++edit) + "\n";
    std::ofstream(events / below) << text;
    watch->changed((events / below).string());
    return text;
  };
  const auto timed = [](auto&& body) {
    const auto start = Clock::now();
    body();
    return Clock::now() - start;
  };
  Clock::duration subjectTime{}, baselineTime{}, followUpTime{};
  for (auto _ : state) {
    // Now: the run right after the save, then the one it asks for once the note has settled.
    std::string text = save();
    std::optional<std::chrono::nanoseconds> again;
    subjectTime += timed([&] { again = a->sync(daemon::RunReason::Requested); });
    carried = carried && again.has_value();
    std::this_thread::sleep_for(again.value_or(files::kSaveTiming.saveSettle));
    followUpTime += timed([&] { a->sync(daemon::RunReason::PathChanged); });
    carried = carried && a->status().lastOutcome == "shared 1";
    b->sync(daemon::RunReason::Schedule);
    carried = carried && readText(settled.notesFolder(1) / "Events" / below) == text;
    // Before: the same run, waiting for the note's second first.
    text = save();
    baselineTime += timed([&] {
      std::this_thread::sleep_for(files::kSaveTiming.saveSettle);
      a->sync(daemon::RunReason::Requested);
    });
    carried = carried && a->status().lastOutcome == "shared 1";
    b->sync(daemon::RunReason::Schedule);
  }
  if (!carried)
    state.SkipWithError("the saved note did not go as a run that leaves it and one that shares it");
  reportPaired(state, subjectTime, baselineTime);
  state.counters["follow_up_us"] = std::chrono::duration<double, std::micro>(followUpTime).count() /
                                   static_cast<double>(state.iterations());
  state.counters["notes"] = notes;
}
BENCHMARK(BM_RoundWithOneSavedNote)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A scheduled run with nothing changed anywhere, of the settled pair above: B's run as the watch
// drives it having seen nothing (mode 0) and as the timer drives it (mode 1). The floor, in the
// same loop: one state request to the same relay.
void BM_IdleScheduledRun(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const bool timer = state.range(1) == 1;
  Settled& settled = settledWith(notes);
  if (settled.dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
  // Whatever an earlier benchmark left to take in is taken in first.
  settled.a->syncChanged({});
  settled.b->syncChanged({});
  settled.a->syncChanged({});
  sharing::relay::HttpRelayClient bare(std::make_shared<sharing::relay::HttpClient>(),
                                       settled.relay.baseUrl(), settled.vaults->slotId());
  std::int64_t runs = 0, requests = 0;
  paired(
      state,
      [&] {
        settled.relay.clearRequests();
        if (timer) {
          settled.b->syncOnce(false);
        } else {
          settled.b->syncChanged({});
        }
        requests += static_cast<std::int64_t>(settled.relay.requests().size());
        ++runs;
      },
      [&] { benchmark::DoNotOptimize(bare.state()); });
  state.counters["relay_requests_per_run"] = static_cast<double>(requests) / static_cast<double>(runs);
  state.counters["notes"] = notes;
}
BENCHMARK(BM_IdleScheduledRun)
    ->ArgsProduct({{1'000, kTopNotes}, {0, 1}})
    ->ArgNames({"notes", "timer"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// Two devices of one calendar on the build's disk, each with its notes folder, before any note:
// `events` events ("Event 0" and on) shared, and each device's first run made.
struct FreshPair {
  explicit FreshPair(int events)
      : vaults(SharedVaults::create({dir.path() / "vault-a", dir.path() / "vault-b"}, relay.baseUrl())) {
    putNumberedEvents(vaults, events);
    makeNotesFolders({notesA, notesB});
    a = open(0, notesA);
    b = open(1, notesB);
    a->syncOnce(true);
    b->syncOnce(true);
  }
  std::unique_ptr<HeadlessNotesSync> open(std::size_t device, const fs::path& folder) {
    const auto& vault = vaults.devices()[device];
    return HeadlessNotesSync::open(
        kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
        std::make_shared<sharing::relay::HttpClient>(),
        std::make_shared<notes::NativeNotesLocation>(folder.string()), folder.string(), 0);
  }
  // Note `n` in A's notes folder, `perEvent` to an event.
  fs::path noteA(int n, int perEvent) const {
    return notesA / "Events" / ("Event " + std::to_string(n / perEvent)) /
           ("note-" + std::to_string(n) + ".md");
  }
  // Writes notes 0 to `notes` - 1 in A's notes folder, each "A note of a few words, <edit><n>".
  void writeNotesA(int notes, int perEvent, const std::string& edit) const {
    for (int n = 0; n < notes; ++n) {
      fs::create_directories(noteA(n, perEvent).parent_path());
      std::ofstream(noteA(n, perEvent)) << "A note of a few words, " << edit << n << "\n";
    }
  }

  DiskDirectory dir;
  TestRelay relay;
  SharedVaults vaults;
  const fs::path notesA = dir.path() / "notes-a", notesB = dir.path() / "notes-b";
  std::unique_ptr<HeadlessNotesSync> a, b;
};

// The floor of a sync that A's run and then B's run made in `dir`: every file those two runs
// left new or changed since `before` (vault records and note files), written plainly with its
// folders below "plain" on the same disk, and one sync of the file system per mailbox round the
// runs made (A: the main round and the one that uploads; B: one). Answers its seconds; `files`
// gets the count of files written.
double plainFloorSeconds(benchmark::State& state, const fs::path& dir,
                         const std::map<fs::path, FileState>& before, std::int64_t& files) {
  constexpr int kRounds = 3;
  std::vector<std::pair<fs::path, std::string>> written;
  for (auto& [path, file] : filesBelow(dir)) {
    const auto it = before.find(path);
    if (it == before.end() || it->second.modified != file.modified)
      written.emplace_back(path, std::move(file.bytes));
  }
  files += static_cast<std::int64_t>(written.size());
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);

  // A's files first, then a sync for each of its two rounds; then B's, and a sync.
  std::stable_partition(written.begin(), written.end(), [](const auto& file) {
    const std::string top = file.first.begin()->string();
    return top == "vault-a" || top == "notes-a";
  });
  const auto t1 = std::chrono::steady_clock::now();
  const Descriptor root(::open(plain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  bool syncedA = false;
  for (const auto& [path, bytes] : written) {
    const std::string top = path.begin()->string();
    if (!syncedA && top != "vault-a" && top != "notes-a") {
      for (int round = 1; round < kRounds; ++round) ::syncfs(root.get());
      syncedA = true;
    }
    const fs::path target = plain / path;
    fs::create_directories(target.parent_path());
    const Descriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("a plain write failed");
  }
  ::syncfs(root.get());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
}

// A's run and then B's run, timed as the benchmark's manual time and against the plain floor
// of what they wrote; their seconds are added to `subject` and the floor's to `floor`.
void timeBothRuns(benchmark::State& state, FreshPair& pair, double& subject, double& floor,
                  std::int64_t& files) {
  const auto before = filesBelow(pair.dir.path());
  const auto t0 = std::chrono::steady_clock::now();
  pair.a->syncOnce(true);
  pair.b->syncOnce(true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  subject += seconds;
  state.SetIterationTime(seconds);
  floor += plainFloorSeconds(state, pair.dir.path(), before, files);
}

void reportAgainstFloor(benchmark::State& state, int notes, double subject, double floor,
                        std::int64_t files) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["notes"] = notes;
  state.counters["files_written"] = static_cast<double>(files) / iterations;
  state.counters["subject_s"] = subject / iterations;
  state.counters["floor_s"] = floor / iterations;
  state.counters["ratio"] = subject / floor;
}

// The first sync of `notes` notes (`per_event` to an event: one each is a calendar with a note
// on many events, where B makes a folder for each) from one device to another through the test
// relay: A's run finds them in its notes folder, seals and stores one op each and uploads them;
// B's run pulls them, stores them and writes each into its notes folder. The floor, in the same
// run and on the same disk: `plainFloorSeconds`.
void BM_FirstSync(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int perEvent = static_cast<int>(state.range(1));
  double subject = 0, floor = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    FreshPair pair((notes + perEvent - 1) / perEvent);
    if (pair.dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
    pair.writeNotesA(notes, perEvent, "");
    timeBothRuns(state, pair, subject, floor, files);
  }
  reportAgainstFloor(state, notes, subject, floor, files);
}
// The reported time is A's run and B's run.
BENCHMARK(BM_FirstSync)
    ->ArgsProduct({{1'000, 10'000}, {100, 1}})
    ->ArgNames({"notes", "per_event"})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

// Every one of `notes` notes in step on both devices edited on A (as a tool that rewrites a
// whole notes folder would): A's run publishes each, B's run pulls them and writes each over
// its copy. The floor, in the same run and on the same disk: `plainFloorSeconds`.
void BM_EveryNoteEdited(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int perEvent = static_cast<int>(state.range(1));
  double subject = 0, floor = 0;
  std::int64_t files = 0;
  for (auto _ : state) {
    FreshPair pair((notes + perEvent - 1) / perEvent);
    if (pair.dir.inMemory()) state.SkipWithError("the build's folder is on a memory file system");
    pair.writeNotesA(notes, perEvent, "");
    pair.a->syncOnce(true);
    pair.b->syncOnce(true);
    pair.a->syncOnce(true);
    pair.writeNotesA(notes, perEvent, "edited ");
    timeBothRuns(state, pair, subject, floor, files);
    std::ifstream last(pair.notesB / pair.noteA(notes - 1, perEvent).lexically_relative(pair.notesA));
    if (std::string(std::istreambuf_iterator<char>(last), {}) !=
        "A note of a few words, edited " + std::to_string(notes - 1) + "\n")
      state.SkipWithError("B did not get the edits");
  }
  reportAgainstFloor(state, notes, subject, floor, files);
}
// The reported time is A's run and B's run.
BENCHMARK(BM_EveryNoteEdited)
    ->ArgsProduct({{1'000, 10'000}, {100, 1}})
    ->ArgNames({"notes", "per_event"})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

std::int64_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The start of the last run a notes-status reply tells of; none before a run finished.
std::optional<std::int64_t> lastSyncAt(const std::string& reply) {
  const auto at = reply.find("lastSyncAtMillis");
  if (at == std::string::npos) return std::nullopt;
  const auto value = reply.find_first_not_of("\\\": ", at + std::string_view("lastSyncAtMillis").size());
  if (value == std::string::npos || reply.compare(value, 4, "null") == 0) return std::nullopt;
  return std::stoll(reply.substr(value, reply.find_first_not_of("0123456789", value) - value));
}

// A daemon process whose vault holds `notes` notes (events of 100 notes), after a whole run that
// uploaded them and wrote every one into its notes folder: the memory it holds once idle (the
// heap a run that changed notes freed is given back by the first run the idle time after it)
// and the most it held at once, per note; also what it held right after that run. The floor, in
// the same run: a daemon over a vault with no note, after the same run (which changes no note,
// so it gives back at once).
void BM_DaemonHoldingNotes(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  constexpr int kNotesPerEvent = 100;
  const int events = (notes + kNotesPerEvent - 1) / kNotesPerEvent;
  struct Held {
    double rssKb = 0, peakKb = 0, changedRssKb = 0;
  };
  // A vault of `count` notes, a daemon over it, and what it held after its first run.
  auto daemonHolding = [&](int count) -> std::optional<Held> {
    vostrelle::test::ScratchDirectory dir;
    TestRelay relay;
    auto vaults = SharedVaults::create({dir / "vault"}, relay.baseUrl());
    {
      for (int e = 0; e < events; ++e)
        vaults.putEvent(0, "event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14");
      const auto& vault = vaults.devices()[0];
      auto writer = HeadlessNotesSync::open(
          kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
          std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
      NotePublisher publisher(writer->engine());
      // Stored together, a thousand at a time, so that filling a large vault takes seconds.
      for (int n = 0; n < count;) {
        writer->engine().deferOwnChanges();
        for (const int end = std::min(count, n + 1000); n < end; ++n) {
          publisher.publish({"event-" + std::to_string(n / kNotesPerEvent),
                             "note-" + std::to_string(n % kNotesPerEvent) + ".md"},
                            "A note of a few words, " + std::to_string(n) + "\n", "");
        }
        writer->engine().commitOwnChanges();
      }
    }
    const std::string stateDir = dir / "state";
    const std::string socket = dir / "daemon.sock";
    fs::create_directories(stateDir);
    makeNotesFolders({dir / "notes"});
    std::ofstream(stateDir + "/notes-sync.json")
        << R"({"vaultDirectory":")" << vaults.devices()[0].directory << R"(","notesFolder":")"
        << (dir / "notes") << R"(","developerMode":false})";
    testing::ChildProcess daemon(NOTES_SYNC_PROGRAM, {"--state", stateDir, "--socket", socket}, dir.path());
    testing::eventually([&] { return testing::socketAccepts(socket); });
    testing::ControlClient(socket).request(R"({"op":"set-key","payload":"{\"rootKey\":\")" +
                                           encodeBase64(vaults.devices()[0].rootKey) +
                                           R"(\",\"keepInKeychain\":false}"})");
    auto status = [&] { return testing::ControlClient(socket).request(R"({"op":"notes-status"})"); };
    // The run with the key uploads every note and writes each into the notes folder.
    const bool synced = testing::eventually(
        [&] {
          const auto reply = status();
          return count == 0 ? lastSyncAt(reply).has_value() : reply.find("wrote") != std::string::npos;
        },
        std::chrono::seconds(900));
    std::optional<Held> held;
    if (synced) {
      const auto changedRssKb = static_cast<double>(statusKb(daemon.pid(), "VmRSS"));
      // Scheduled runs come each minute; the first one the idle time after the run that wrote
      // the notes gives back what that run freed. A reply waits for a run under way to settle.
      const std::int64_t idleMillis =
          std::chrono::milliseconds(notesdaemon::NotesDaemon::IDLE_BEFORE_GIVING_BACK).count();
      const std::int64_t changedAt = lastSyncAt(status()).value_or(0);
      const auto deadline = std::chrono::steady_clock::now() +
                            notesdaemon::NotesDaemon::IDLE_BEFORE_GIVING_BACK +
                            2 * notesdaemon::NotesDaemon::SCHEDULE_INTERVAL;
      bool idle = count == 0;
      while (!idle && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idle = lastSyncAt(status()).value_or(0) >= changedAt + idleMillis;
      }
      if (idle) {
        held = Held{static_cast<double>(statusKb(daemon.pid(), "VmRSS")),
                    static_cast<double>(statusKb(daemon.pid(), "VmHWM")), changedRssKb};
      }
    }
    daemon.signal(SIGTERM);
    daemon.waitExit();
    return held;
  };
  for (auto _ : state) {
    const auto floor = daemonHolding(0);
    const auto subject = daemonHolding(notes);
    if (!floor || !subject) {
      state.SkipWithError("the daemon did not finish its run");
      return;
    }
    const double n = notes;
    state.counters["notes"] = n;
    state.counters["rss_mb"] = subject->rssKb / 1024.0;
    state.counters["peak_rss_mb"] = subject->peakKb / 1024.0;
    state.counters["floor_rss_mb"] = floor->rssKb / 1024.0;
    state.counters["rss_after_change_mb"] = subject->changedRssKb / 1024.0;
    state.counters["rss_kb_per_note"] = subject->rssKb / n;
    state.counters["peak_kb_per_note"] = subject->peakKb / n;
    // What the notes add over a daemon that holds none.
    state.counters["added_rss_kb_per_note"] = (subject->rssKb - floor->rssKb) / n;
    state.counters["added_peak_kb_per_note"] = (subject->peakKb - floor->peakKb) / n;
  }
}
BENCHMARK(BM_DaemonHoldingNotes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kSecond)->Iterations(1);

// A daemon process over a vault of `notes` notes (events of 100 notes) that it wrote into its
// notes folder once, started again after `edits` more versions of every note were written on
// the vault, each made from the one before, as another app of the device does while the daemon
// is away: the engine opens every op (about notes x (edits + 1)), and the run weighs each note's
// new version against the one in step through the note's versions, and writes it. The most the
// process held at once, and what it holds once that run is done; the floor, in the same run: the
// same with one edit.
void BM_DaemonHoldingLongHistory(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  const int edits = static_cast<int>(state.range(1));
  constexpr int kNotesPerEvent = 100;
  struct Held {
    double rssKb = 0, peakKb = 0;
  };
  auto daemonHolding = [&](int versions) -> std::optional<Held> {
    vostrelle::test::ScratchDirectory dir;
    TestRelay relay;
    auto vaults = SharedVaults::create({dir / "vault"}, relay.baseUrl());
    for (int e = 0; e < (notes + kNotesPerEvent - 1) / kNotesPerEvent; ++e)
      vaults.putEvent(0, "event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14");
    const auto& vault = vaults.devices()[0];
    std::vector<std::string> madeFrom(static_cast<std::size_t>(notes));
    auto write = [&](int from, int to) {
      auto writer = HeadlessNotesSync::open(
          kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
          std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
      NotePublisher publisher(writer->engine());
      for (int version = from; version < to; ++version) {
        // Stored together, a thousand at a time, so that filling a large vault takes seconds.
        for (int n = 0; n < notes;) {
          writer->engine().deferOwnChanges();
          for (const int end = std::min(notes, n + 1000); n < end; ++n) {
            const std::string text = "A note of a few words, " + std::to_string(n) + ", edited " +
                                     std::to_string(version) + " times since it was written\n";
            publisher.publish({"event-" + std::to_string(n / kNotesPerEvent),
                               "note-" + std::to_string(n % kNotesPerEvent) + ".md"},
                              text, madeFrom[static_cast<std::size_t>(n)]);
            madeFrom[static_cast<std::size_t>(n)] = toHex(kiv::provider().sha256(asBytes(text)));
          }
          writer->engine().commitOwnChanges();
        }
      }
    };
    const std::string stateDir = dir / "state";
    const std::string socket = dir / "daemon.sock";
    fs::create_directories(stateDir);
    makeNotesFolders({dir / "notes"});
    std::ofstream(stateDir + "/notes-sync.json")
        << R"({"vaultDirectory":")" << vault.directory << R"(","notesFolder":")" << (dir / "notes")
        << R"(","developerMode":false})";
    // A daemon's run with the key, until it wrote notes; then what it holds, and it stops.
    auto run = [&]() -> std::optional<Held> {
      testing::ChildProcess daemon(NOTES_SYNC_PROGRAM, {"--state", stateDir, "--socket", socket}, dir.path());
      testing::eventually([&] { return testing::socketAccepts(socket); });
      testing::ControlClient(socket).request(R"({"op":"set-key","payload":"{\"rootKey\":\")" +
                                             encodeBase64(vault.rootKey) +
                                             R"(\",\"keepInKeychain\":false}"})");
      const bool wrote = testing::eventually(
          [&] {
            return testing::ControlClient(socket).request(R"({"op":"notes-status"})").find("wrote") !=
                   std::string::npos;
          },
          std::chrono::seconds(900));
      std::optional<Held> held;
      if (wrote)
        held = Held{static_cast<double>(statusKb(daemon.pid(), "VmRSS")),
                    static_cast<double>(statusKb(daemon.pid(), "VmHWM"))};
      daemon.signal(SIGTERM);
      daemon.waitExit();
      return held;
    };
    write(0, 1);
    if (!run()) return std::nullopt;
    write(1, 1 + versions);
    return run();
  };
  for (auto _ : state) {
    const auto floor = daemonHolding(1);
    const auto subject = daemonHolding(edits);
    if (!floor || !subject) {
      state.SkipWithError("the daemon did not finish its run");
      return;
    }
    state.counters["notes"] = notes;
    state.counters["ops"] = static_cast<double>(notes) * (edits + 1);
    state.counters["rss_mb"] = subject->rssKb / 1024.0;
    state.counters["peak_rss_mb"] = subject->peakKb / 1024.0;
    state.counters["floor_rss_mb"] = floor->rssKb / 1024.0;
    state.counters["floor_peak_rss_mb"] = floor->peakKb / 1024.0;
    // What each version beyond the floor's adds to the most held at once.
    state.counters["added_peak_kb_per_op"] =
        (subject->peakKb - floor->peakKb) / (static_cast<double>(notes) * (edits - 1));
  }
}
BENCHMARK(BM_DaemonHoldingLongHistory)
    ->Args({10'000, 9})
    ->ArgNames({"notes", "edits"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
}  // namespace vostrelle::bench
