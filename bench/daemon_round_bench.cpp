// What one edited note costs two notes daemons, as processes with their watches of "Events" on,
// against the notes they hold: the user edits a note on A (saved a second before the round
// looks at it, as a note is that a run takes in), A's watch wakes its run, which shares it, and
// B's run asked for takes it in and writes it; the round ends once both daemons are quiet again
// (B's watch sees B's own write and wakes a run of B). Per round: the processor time of both
// daemons, whatever thread spent it, and the time from the edit until B's note holds it; after
// the rounds, the most memory each daemon held at once. The rounds at 10,000 and 100,000 notes
// are reported against those at 1,000 and 10,000 of the same run ("cpu_vs_smaller").
//
// With VOSTRELLE_BENCH_BASELINE_DAEMON naming another build of vostrelle-notes-sync, a round
// and a first sync at 1,000 notes are also timed for it, in turn with this build's, and reported
// as this build's against it. VOSTRELLE_BENCH_ROUND_NOTES caps the notes of the rounds (the
// round at 100,000 notes fills its vault for some minutes).
//
// A first sync and a new note in a calendar of one note to an event, against the same notes a
// hundred to an event.
//
// And the notes ledger saved whole after one change, through the tree and the sealed vault
// record as a run saves it, against its floor: the same saved text sealed and written once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/descriptor.h"
#include "bench/note_publisher.h"
#include "daemon_process.h"
#include "fs/save_timing.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/client_vault.h"
#include "linked/headless_notes_sync.h"
#include "linked/linked_notes.h"
#include "linked/native_file_storage.h"
#include "notes/note_ledger.h"
#include "notes/persisted_notes_tree.h"
#include "notesdaemon/notes_daemon.h"
#include "sharing/relay/http_client.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "testing/relay/test_relay.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using linked::HeadlessNotesSync;
using testing::SharedVaults;
using testing::TestRelay;

constexpr int kNotesPerEvent = 100;

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The processor time a process spent so far, its every thread counted, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(in), {});
  // The fields after the command's name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n) {
    if (n == 14 || n == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::int64_t statusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The daemon program to compare with, when one is named; otherwise `state` is skipped (its loop
// run empty, as the library wants of a skipped benchmark).
std::optional<std::string> baselineProgram(benchmark::State& state) {
  const char* named = std::getenv("VOSTRELLE_BENCH_BASELINE_DAEMON");
  if (named && *named) return std::string(named);
  state.SkipWithError("no VOSTRELLE_BENCH_BASELINE_DAEMON named");
  for (auto _ : state) {
  }
  return std::nullopt;
}

// The most notes a round is measured at.
long roundNotesCap() {
  const char* named = std::getenv("VOSTRELLE_BENCH_ROUND_NOTES");
  return named && *named ? std::atol(named) : 100'000;
}

// Writes `text` as a note saved a second ago, as its user left it.
void writeNote(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
  const timespec second{1, 0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{now.tv_sec - second.tv_sec, now.tv_nsec},
                             {now.tv_sec - second.tv_sec, now.tv_nsec}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether `condition` holds within `deadline`, asked every tenth of a second: each ask of a
// daemon costs it a request, which a round's figures should not be made of.
bool within(const std::function<bool()>& condition, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The start of the last run a notes-status reply tells of; none before a run finished.
std::optional<std::int64_t> lastSyncAt(const std::string& reply) {
  const auto at = reply.find("lastSyncAtMillis");
  if (at == std::string::npos) return std::nullopt;
  const auto value = reply.find_first_not_of("\\\": ", at + std::string_view("lastSyncAtMillis").size());
  if (value == std::string::npos || reply.compare(value, 4, "null") == 0) return std::nullopt;
  return std::stoll(reply.substr(value, reply.find_first_not_of("0123456789", value) - value));
}

// One notes daemon process over a vault of the pair and its own notes folder.
class Daemon {
 public:
  Daemon(const fs::path& dir, const testing::DeviceVault& vault, const std::string& name,
         const std::string& program = NOTES_SYNC_PROGRAM)
      : notes_(dir / ("notes-" + name)), socket_((dir / (name + ".sock")).string()) {
    const fs::path state = dir / ("state-" + name);
    fs::create_directories(state);
    fs::create_directories(notes_);
    std::ofstream(state / "notes-sync.json")
        << R"({"vaultDirectory":")" << vault.directory << R"(","notesFolder":")" << notes_.string()
        << R"(","developerMode":false})";
    process_ = std::make_unique<testing::ChildProcess>(
        program, std::vector<std::string>{"--state", state.string(), "--socket", socket_}, dir);
    testing::eventually([&] { return testing::socketAccepts(socket_); });
    request(R"({"op":"set-key","payload":"{\"rootKey\":\")" + encodeBase64(vault.rootKey) +
            R"(\",\"keepInKeychain\":false}"})");
  }
  ~Daemon() {
    process_->signal(SIGTERM);
    process_->waitExit();
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string request(const std::string& line) { return testing::ControlClient(socket_).request(line); }
  std::string status() { return request(R"({"op":"notes-status"})"); }
  // Asks for a run and waits until one that began after the ask has ended.
  void runOnce() {
    const std::int64_t asked = nowMillis();
    request(R"({"op":"run","job":"sync"})");
    within([&] { return lastSyncAt(status()).value_or(asked - 1) >= asked; }, std::chrono::seconds(900));
  }
  // Waits until no run has begun for `quiet`.
  void waitQuiet(std::chrono::milliseconds quiet) {
    auto last = lastSyncAt(status());
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto now = lastSyncAt(status());
      if (now != last) {
        last = now;
        since = Clock::now();
      }
    }
  }
  pid_t pid() const { return process_->pid(); }
  const fs::path& notes() const { return notes_; }

 private:
  fs::path notes_;
  std::string socket_;
  std::unique_ptr<testing::ChildProcess> process_;
};

// Two devices of one calendar that share `notes` notes (`kNotesPerEvent` to an event), each
// note in both notes folders, with a daemon running for each.
struct DaemonsHolding {
  explicit DaemonsHolding(int notes, const std::string& program = NOTES_SYNC_PROGRAM,
                          int notesPerEvent = kNotesPerEvent)
      : perEvent(notesPerEvent),
        vaults(SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl())) {
    const int events = (notes + perEvent - 1) / perEvent;
    std::vector<SharedVaults::Event> put;
    for (int e = 0; e < events; ++e)
      put.push_back({"event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14"});
    vaults.putEvents(0, put);
    {
      const auto& vault = vaults.devices()[0];
      auto writer = HeadlessNotesSync::open(
          kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
          std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
      NotePublisher publisher(writer->engine());
      // Stored together, a thousand at a time, so that filling a large vault takes seconds.
      for (int n = 0; n < notes;) {
        writer->engine().deferOwnChanges();
        for (const int end = std::min(notes, n + 1000); n < end; ++n) {
          publisher.publish({"event-" + std::to_string(n / perEvent), noteName(n, perEvent)},
                            "A note of a few words, " + std::to_string(n) + "\n", "");
        }
        writer->engine().commitOwnChanges();
      }
    }
    a = std::make_unique<Daemon>(dir.path(), vaults.devices()[0], "a", program);
    b = std::make_unique<Daemon>(dir.path(), vaults.devices()[1], "b", program);
    // A uploads every note and writes each into its notes folder; B takes them all in.
    const fs::path last = edited(b->notes(), notes - 1, perEvent);
    for (int round = 0; round < 200 && !fs::exists(last); ++round) {
      a->runOnce();
      b->runOnce();
    }
    ready = fs::exists(last) && fs::exists(edited(a->notes(), notes - 1, perEvent));
    a->waitQuiet(std::chrono::seconds(5));
    b->waitQuiet(std::chrono::seconds(5));
  }
  static std::string noteName(int n, int perEvent = kNotesPerEvent) {
    return "note-" + std::to_string(n % perEvent) + ".md";
  }
  static fs::path edited(const fs::path& notes, int n, int perEvent = kNotesPerEvent) {
    return notes / "Events" / ("Event " + std::to_string(n / perEvent)) / noteName(n, perEvent);
  }

  int perEvent;
  vostrelle::test::ScratchDirectory dir;
  TestRelay relay;
  SharedVaults vaults;
  std::unique_ptr<Daemon> a, b;
  bool ready = false;
};

// The records every lane of the relay holds, all told.
std::int64_t relayRecords(const TestRelay& relay) {
  std::int64_t total = 0;
  for (const auto& [lane, count] : relay.laneCounts()) total += count;
  return total;
}

// One round on `pair`: note `target` edited on A, until B's copy holds it and both are quiet.
// Nothing asks either daemon how it goes meanwhile, as each ask costs it a request that the
// round does not make: A's upload is seen at the relay, B's write in its notes folder, and the
// end of the round as neither daemon spending processor time for longer than the wait its
// watch makes before a run.
struct Round {
  double cpu = 0;   // seconds of both daemons
  double wall = 0;  // seconds from the edit until B's note holds it
  bool carried = false;
};
Round oneRound(DaemonsHolding& pair, const fs::path& below, const std::string& text);
Round oneRound(DaemonsHolding& pair, int target, std::int64_t edit) {
  return oneRound(pair, DaemonsHolding::edited("", target, pair.perEvent),
                  "A note of a few words, edited " + std::to_string(edit) + "\n");
}
// The same for the note at `below` in both notes folders, written on A with `text`: an edit, or
// a new note where there is none.
Round oneRound(DaemonsHolding& pair, const fs::path& below, const std::string& text) {
  const fs::path atA = pair.a->notes() / below;
  const fs::path atB = pair.b->notes() / below;
  const auto both = [&] { return cpuSeconds(pair.a->pid()) + cpuSeconds(pair.b->pid()); };
  Round round;
  const double before = both();
  const std::int64_t held = relayRecords(pair.relay);
  const auto start = Clock::now();
  writeNote(atA, text);
  // A's run that the watch woke shares it; then B's run asked for takes it in.
  round.carried =
      testing::eventually([&] { return relayRecords(pair.relay) > held; }, std::chrono::seconds(120));
  pair.b->request(R"({"op":"run","job":"sync"})");
  const auto asked = Clock::now();
  while (readText(atB) != text && Clock::now() - asked < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  round.wall = std::chrono::duration<double>(Clock::now() - start).count();
  round.carried = round.carried && readText(atB) == text;
  // B's watch saw B's write: the run it wakes belongs to the round.
  const auto quiet = files::kSaveTiming.quietPeriod + std::chrono::seconds(1);
  double last = both();
  auto since = Clock::now();
  while (Clock::now() - since < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = both();
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  round.cpu = last - before;
  return round;
}

// The median of `values`.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median and the mean round's processor time at each count of notes measured so far in
// this run.
std::map<int, std::pair<double, double>>& roundCpuByNotes() {
  static std::map<int, std::pair<double, double>> measured;
  return measured;
}

void BM_RoundOfOneEditedNoteWatched(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  if (notes > roundNotesCap()) {
    state.SkipWithError("more notes than VOSTRELLE_BENCH_ROUND_NOTES allows");
    for (auto _ : state) {
    }
    return;
  }
  DaemonsHolding pair(notes);
  if (!pair.ready) {
    state.SkipWithError("the daemons did not take the notes in");
    return;
  }
  std::vector<double> cpu, wall;
  std::int64_t edit = 0;
  // One round first, not measured: the first run after a daemon starts does once what the next
  // ones do not (its narrow check looks over every folder of "Events" for links and other file
  // systems, and its ledger flush has no buffer of an earlier one to make the text in).
  bool carried = oneRound(pair, notes / 2, ++edit).carried;
  for (auto _ : state) {
    const Round round = oneRound(pair, notes / 2, ++edit);
    carried = carried && round.carried;
    cpu.push_back(round.cpu);
    wall.push_back(round.wall);
    state.SetIterationTime(round.wall);
  }
  if (!carried) state.SkipWithError("the edit did not reach B as a round of A's run and B's");
  const double cpuMedian = median(cpu);
  // The kernel tells a process's processor time in ticks of 10 ms, so one round's figure is
  // rounded to them; the mean of the rounds is the finer figure.
  double cpuMean = 0;
  for (const double each : cpu) cpuMean += each / static_cast<double>(cpu.size());
  auto& measured = roundCpuByNotes();
  state.counters["notes"] = notes;
  state.counters["cpu_ms_per_round"] = cpuMedian * 1000;
  state.counters["cpu_ms_mean"] = cpuMean * 1000;
  state.counters["wall_ms_per_round"] = median(wall) * 1000;
  // Against the round at a tenth of the notes, measured before in this run.
  if (const auto smaller = measured.find(notes / 10); smaller != measured.end()) {
    if (smaller->second.first > 0) state.counters["cpu_vs_smaller"] = cpuMedian / smaller->second.first;
    if (smaller->second.second > 0) state.counters["cpu_mean_vs_smaller"] = cpuMean / smaller->second.second;
  }
  measured[notes] = {cpuMedian, cpuMean};
  state.counters["peak_rss_mb_a"] = static_cast<double>(statusKb(pair.a->pid(), "VmHWM")) / 1024.0;
  state.counters["peak_rss_mb_b"] = static_cast<double>(statusKb(pair.b->pid(), "VmHWM")) / 1024.0;
}
// The reported time is from the edit until B's note holds it, the wait for the edit to be
// quiet included; the counters are medians of the rounds.
BENCHMARK(BM_RoundOfOneEditedNoteWatched)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// A round at `notes` notes of this build and of the baseline daemon, in turn, each pair of
// daemons holding the same notes: this build's median wall and processor time against the
// baseline's.
void BM_RoundAgainstBaseline(benchmark::State& state) {
  const auto baseline = baselineProgram(state);
  if (!baseline) return;
  const int notes = static_cast<int>(state.range(0));
  DaemonsHolding ours(notes);
  DaemonsHolding theirs(notes, *baseline);
  if (!ours.ready || !theirs.ready) {
    state.SkipWithError("the daemons did not take the notes in");
    return;
  }
  std::vector<double> wall[2], cpu[2];
  std::int64_t edit = 0;
  bool carried = true;
  for (auto _ : state) {
    ++edit;
    // In turn, the baseline first in every other round.
    for (int k = 0; k < 2; ++k) {
      const int which = (k + static_cast<int>(edit)) % 2;
      const Round round = oneRound(which == 0 ? ours : theirs, notes / 2, edit);
      carried = carried && round.carried;
      wall[which].push_back(round.wall);
      cpu[which].push_back(round.cpu);
    }
    state.SetIterationTime(wall[0].back());
  }
  if (!carried) state.SkipWithError("an edit did not reach B");
  state.counters["notes"] = notes;
  state.counters["wall_ms"] = median(wall[0]) * 1000;
  state.counters["baseline_wall_ms"] = median(wall[1]) * 1000;
  state.counters["wall_vs_baseline"] = median(wall[0]) / median(wall[1]);
  state.counters["cpu_vs_baseline"] = median(cpu[0]) / median(cpu[1]);
}
BENCHMARK(BM_RoundAgainstBaseline)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The first sync of `notes` notes written into A's notes folder (`perEvent` to an event, each
// saved a second before), by daemons of `program` that hold only their events: the seconds from
// asking A for a run until B's folder holds the last note, A's run and B's runs asked for in
// turn, and the processor time both daemons spent from the first note written until both are
// quiet again (A's watch of the notes as they are written included).
struct FirstSync {
  double seconds = 0;
  double cpu = 0;
};
FirstSync firstSync(int notes, int perEvent, const std::string& program, bool& carried) {
  vostrelle::test::ScratchDirectory dir;
  TestRelay relay;
  const fs::path root = dir.path();
  SharedVaults vaults = SharedVaults::create({root / "vault-a", root / "vault-b"}, relay.baseUrl());
  std::vector<SharedVaults::Event> put;
  for (int e = 0; e < (notes + perEvent - 1) / perEvent; ++e)
    put.push_back({"event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14"});
  vaults.putEvents(0, put);
  // There before the daemons start, so that their watches tell of every note written in them.
  fs::create_directories(root / "notes-a" / "Events");
  fs::create_directories(root / "notes-b" / "Events");
  Daemon a(root, vaults.devices()[0], "a", program);
  Daemon b(root, vaults.devices()[1], "b", program);
  a.runOnce();
  b.runOnce();
  const auto both = [&] { return cpuSeconds(a.pid()) + cpuSeconds(b.pid()); };
  const double before = both();
  for (int n = 0; n < notes; ++n) {
    const fs::path file = DaemonsHolding::edited(a.notes(), n, perEvent);
    fs::create_directories(file.parent_path());
    writeNote(file, "A note of a few words, " + std::to_string(n) + "\n");
  }
  const fs::path last = DaemonsHolding::edited(b.notes(), notes - 1, perEvent);
  const auto start = Clock::now();
  while (!fs::exists(last) && Clock::now() - start < std::chrono::seconds(600)) {
    a.runOnce();
    b.runOnce();
  }
  FirstSync sync;
  sync.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  carried = carried && fs::exists(last);
  a.waitQuiet(std::chrono::seconds(2));
  b.waitQuiet(std::chrono::seconds(2));
  sync.cpu = both() - before;
  return sync;
}

void BM_FirstSyncAgainstBaseline(benchmark::State& state) {
  const auto baseline = baselineProgram(state);
  if (!baseline) return;
  const int notes = static_cast<int>(state.range(0));
  std::vector<double> ours, theirs;
  bool carried = true;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k + turn) % 2 == 0) {
        ours.push_back(firstSync(notes, kNotesPerEvent, NOTES_SYNC_PROGRAM, carried).seconds);
      } else {
        theirs.push_back(firstSync(notes, kNotesPerEvent, *baseline, carried).seconds);
      }
    }
    ++turn;
    state.SetIterationTime(ours.back());
  }
  if (!carried) state.SkipWithError("B did not get every note");
  state.counters["notes"] = notes;
  state.counters["ms_per_note"] = median(ours) * 1000 / notes;
  state.counters["baseline_ms_per_note"] = median(theirs) * 1000 / notes;
  state.counters["per_note_vs_baseline"] = median(ours) / median(theirs);
}
BENCHMARK(BM_FirstSyncAgainstBaseline)
    ->Arg(1'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// A calendar of one note to an event against one of a hundred: the first sync (as
// `firstSync`) of 1,000 notes in 10 events, and of 1,000, 3,000 and 10,000 one-note events, in
// one run; reported as each one-note sync against the one before it in that list, by the
// seconds of the runs and by the processor time of both daemons.
void BM_FirstSyncOneNoteEvents(benchmark::State& state) {
  struct Case {
    int notes;
    int perEvent;
    const char* name;
  };
  static constexpr Case kCases[] = {{1'000, kNotesPerEvent, "1k_in_10"},
                                    {1'000, 1, "1k_in_1k"},
                                    {3'000, 1, "3k_in_3k"},
                                    {10'000, 1, "10k_in_10k"}};
  bool carried = true;
  for (auto _ : state) {
    FirstSync previous;
    const char* previousName = nullptr;
    double total = 0;
    for (const auto& c : kCases) {
      const FirstSync sync = firstSync(c.notes, c.perEvent, NOTES_SYNC_PROGRAM, carried);
      total += sync.seconds;
      const std::string name = c.name;
      state.counters[name + "_s"] = sync.seconds;
      state.counters[name + "_cpu_s"] = sync.cpu;
      if (previousName) {
        const std::string vs = name + "_vs_" + previousName;
        state.counters[vs] = sync.seconds / previous.seconds;
        state.counters[vs + "_cpu"] = sync.cpu / previous.cpu;
      }
      previous = sync;
      previousName = c.name;
    }
    state.SetIterationTime(total);
  }
  if (!carried) state.SkipWithError("B did not get every note");
}
// The reported time is that of every first sync of the run.
BENCHMARK(BM_FirstSyncOneNoteEvents)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// One new note written on A, in a calendar of `notes` notes one to an event, against the same in
// one of `notes` notes a hundred to an event: a round as `oneRound` (A's watch wakes its run,
// which shares it; B's run takes it in and writes it), in turn on the two pairs. Reported: the
// median processor time of both daemons a round, and its ratio.
void BM_RoundOfOneNewNoteOneNoteEvents(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  DaemonsHolding one(notes, NOTES_SYNC_PROGRAM, 1);
  DaemonsHolding hundred(notes, NOTES_SYNC_PROGRAM, kNotesPerEvent);
  if (!one.ready || !hundred.ready) {
    state.SkipWithError("the daemons did not take the notes in");
    return;
  }
  DaemonsHolding* pairs[] = {&one, &hundred};
  std::vector<double> cpu[2], wall[2];
  bool carried = true;
  std::int64_t made = 0;
  const auto round = [&](int which, bool measured) {
    DaemonsHolding& pair = *pairs[which];
    const fs::path event = DaemonsHolding::edited("", notes / 2, pair.perEvent).parent_path();
    const std::string name = "new-" + std::to_string(++made) + ".md";
    const Round r = oneRound(pair, event / name, "A new note, " + std::to_string(made) + "\n");
    carried = carried && r.carried;
    if (!measured) return;
    cpu[which].push_back(r.cpu);
    wall[which].push_back(r.wall);
  };
  // One round on each first, not measured (see `BM_RoundOfOneEditedNoteWatched`).
  round(0, false);
  round(1, false);
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) round((k + turn) % 2, true);
    ++turn;
    state.SetIterationTime(wall[0].back());
  }
  if (!carried) state.SkipWithError("a new note did not reach B");
  state.counters["notes"] = notes;
  state.counters["cpu_ms_one_per_event"] = median(cpu[0]) * 1000;
  state.counters["cpu_ms_100_per_event"] = median(cpu[1]) * 1000;
  state.counters["cpu_one_vs_100_per_event"] = median(cpu[0]) / median(cpu[1]);
  state.counters["wall_one_vs_100_per_event"] = median(wall[0]) / median(wall[1]);
}
// The reported time is the one-note-per-event round's, from the write until B's note holds it.
BENCHMARK(BM_RoundOfOneNewNoteOneNoteEvents)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(6);

// The notes ledger saved whole, as a run that changes one note of `notes` saves it: one entry
// set in a ledger of `notes` entries (a text of a few words each) and flushed, which saves the
// persisted tree that holds it into the sealed vault record on disk. Against its floor: the
// text that save wrote, sealed and written once as the same record, as one piece. Reported: the time of a
// save, the floor's, their ratio and the bytes written.
void BM_WholeLedgerSave(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  vostrelle::test::ScratchDirectory dir;
  auto storage = std::make_shared<linked::NativeFileStorage>(dir / "vault");
  linked::ClientVault vault(kiv::provider(), storage, nullptr, nullptr);
  const Bytes rootKey(32, 7);
  vault.setRootKey(rootKey);
  auto tree = std::make_shared<notes::PersistedNotesTree>(vault.notesBlob());
  const auto root = tree->root();
  notes::FolderNoteLedger ledger(
      [root]() -> std::shared_ptr<notes::NotesFolder> { return root->makeFolder("Ledgers"); },
      "Event notes.json");
  const auto version = [](int n, std::int64_t edit) {
    const std::string text =
        "A note of a few words, " + std::to_string(n) + " " + std::to_string(edit) + "\n";
    return notes::NoteVersion{linked::LinkedNotes::fingerprint(kiv::provider(), text), text};
  };
  for (int n = 0; n < notes; ++n)
    ledger.set("note:event-" + std::to_string(n / kNotesPerEvent) + ":" + DaemonsHolding::noteName(n),
               version(n, 0));
  ledger.flush();
  const sharing::storage::sealed::SealedStore store(kiv::provider(), rootKey, storage);
  const std::string record(linked::ClientVault::kNotesRecord);
  std::int64_t edit = 0;
  double saves = 0, floors = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int n = (notes / 2 + static_cast<int>(edit) * 37) % notes;
    ledger.set("note:event-" + std::to_string(n / kNotesPerEvent) + ":" + DaemonsHolding::noteName(n),
               version(n, ++edit));
    const auto t0 = Clock::now();
    ledger.flush();
    const auto t1 = Clock::now();
    state.PauseTiming();
    const auto saved = store.get(record);
    if (!saved) state.SkipWithError("the save was not written");
    const Bytes text = saved ? Bytes(saved->begin(), saved->end()) : Bytes();
    bytes = text.size();
    state.ResumeTiming();
    const auto t2 = Clock::now();
    const ByteView whole(text);
    if (!store.putPieces(record, std::span(&whole, 1))) state.SkipWithError("the floor's write failed");
    const auto t3 = Clock::now();
    saves += std::chrono::duration<double>(t1 - t0).count();
    floors += std::chrono::duration<double>(t3 - t2).count();
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["notes"] = notes;
  state.counters["save_ms"] = saves * 1000 / rounds;
  state.counters["floor_ms"] = floors * 1000 / rounds;
  state.counters["save_vs_floor"] = saves / floors;
  state.counters["bytes_saved"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WholeLedgerSave)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace vostrelle::bench
