// What one edited note costs two notes daemons, as processes with their watches of "Events" on,
// against the notes they hold: the user edits a note on A, A's watch wakes its run, which
// shares it, and B's run asked for takes it in and writes it; the round ends once both daemons
// are quiet again (B's watch sees B's own write and wakes a run of B). Per round: the processor
// time of both daemons, whatever thread spent it, and the time from the edit until B's note
// holds it; after the rounds, the most memory each daemon held at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/descriptor.h"
#include "daemon_process.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/headless_notes_sync.h"
#include "linked/linked_notes.h"
#include "linked/native_file_storage.h"
#include "notes/note_ledger.h"
#include "notes/persisted_notes_tree.h"
#include "notesdaemon/notes_daemon.h"
#include "sharing/relay/http_client.h"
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
  Daemon(const fs::path& dir, const testing::DeviceVault& vault, const std::string& name)
      : notes_(dir / ("notes-" + name)), socket_((dir / (name + ".sock")).string()) {
    const fs::path state = dir / ("state-" + name);
    fs::create_directories(state);
    fs::create_directories(notes_);
    std::ofstream(state / "notes-sync.json")
        << R"({"vaultDirectory":")" << vault.directory << R"(","notesFolder":")" << notes_.string()
        << R"(","developerMode":false})";
    process_ = std::make_unique<testing::ChildProcess>(
        NOTES_SYNC_PROGRAM, std::vector<std::string>{"--state", state.string(), "--socket", socket_}, dir);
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
  explicit DaemonsHolding(int notes)
      : vaults(SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl())) {
    const int events = (notes + kNotesPerEvent - 1) / kNotesPerEvent;
    std::vector<SharedVaults::Event> put;
    for (int e = 0; e < events; ++e)
      put.push_back({"event-" + std::to_string(e), "Event " + std::to_string(e), "2026-12-14"});
    vaults.putEvents(0, put);
    {
      const auto& vault = vaults.devices()[0];
      auto writer = HeadlessNotesSync::open(
          kiv::provider(), std::make_shared<linked::NativeFileStorage>(vault.directory), vault.rootKey,
          std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
      // Stored together, a thousand at a time, so that filling a large vault takes seconds.
      for (int n = 0; n < notes;) {
        writer->engine().deferOwnChanges();
        for (const int end = std::min(notes, n + 1000); n < end; ++n) {
          writer->noteSync().publish(writer->engine(),
                                     {"event-" + std::to_string(n / kNotesPerEvent), noteName(n)},
                                     "A note of a few words, " + std::to_string(n) + "\n", "");
        }
        writer->engine().commitOwnChanges();
      }
    }
    a = std::make_unique<Daemon>(dir.path(), vaults.devices()[0], "a");
    b = std::make_unique<Daemon>(dir.path(), vaults.devices()[1], "b");
    // A uploads every note and writes each into its notes folder; B takes them all in.
    const fs::path last = edited(b->notes(), notes - 1);
    for (int round = 0; round < 200 && !fs::exists(last); ++round) {
      a->runOnce();
      b->runOnce();
    }
    ready = fs::exists(last) && fs::exists(edited(a->notes(), notes - 1));
    a->waitQuiet(std::chrono::seconds(5));
    b->waitQuiet(std::chrono::seconds(5));
  }
  static std::string noteName(int n) { return "note-" + std::to_string(n % kNotesPerEvent) + ".md"; }
  static fs::path edited(const fs::path& notes, int n) {
    return notes / "Events" / ("Event " + std::to_string(n / kNotesPerEvent)) / noteName(n);
  }

  vostrelle::test::ScratchDirectory dir;
  TestRelay relay;
  SharedVaults vaults;
  std::unique_ptr<Daemon> a, b;
  bool ready = false;
};

void BM_RoundOfOneEditedNoteWatched(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  DaemonsHolding pair(notes);
  if (!pair.ready) {
    state.SkipWithError("the daemons did not take the notes in");
    return;
  }
  const int target = notes / 2;
  const fs::path atA = DaemonsHolding::edited(pair.a->notes(), target);
  const fs::path atB = DaemonsHolding::edited(pair.b->notes(), target);
  double cpu = 0, wall = 0;
  std::int64_t edit = 0;
  bool carried = true;
  for (auto _ : state) {
    const double before = cpuSeconds(pair.a->pid()) + cpuSeconds(pair.b->pid());
    const std::string text = "A note of a few words, edited " + std::to_string(++edit) + "\n";
    const auto start = Clock::now();
    const std::int64_t editedAt = nowMillis();
    std::ofstream(atA) << text;
    // A's run that the watch woke, once the edit was quiet, shares it.
    carried =
        testing::eventually(
            [&] {
              const auto reply = pair.a->status();
              return lastSyncAt(reply).value_or(0) > editedAt && reply.find("shared 1") != std::string::npos;
            },
            std::chrono::seconds(120)) &&
        carried;
    for (int run = 0; run < 5 && readText(atB) != text; ++run) pair.b->runOnce();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    carried = carried && readText(atB) == text;
    // B's watch saw B's write: the run it wakes belongs to the round.
    pair.b->waitQuiet(std::chrono::seconds(5));
    pair.a->waitQuiet(std::chrono::milliseconds(500));
    cpu += cpuSeconds(pair.a->pid()) + cpuSeconds(pair.b->pid()) - before;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  if (!carried) state.SkipWithError("the edit did not reach B as a round of A's run and B's");
  const double rounds = static_cast<double>(state.iterations());
  state.counters["notes"] = notes;
  state.counters["cpu_ms_per_round"] = cpu * 1000 / rounds;
  state.counters["wall_ms_per_round"] = wall * 1000 / rounds;
  state.counters["peak_rss_mb_a"] = static_cast<double>(statusKb(pair.a->pid(), "VmHWM")) / 1024.0;
  state.counters["peak_rss_mb_b"] = static_cast<double>(statusKb(pair.b->pid(), "VmHWM")) / 1024.0;
}
// The reported time is from the edit until B's note holds it, the wait for the edit to be
// quiet included.
BENCHMARK(BM_RoundOfOneEditedNoteWatched)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// The notes ledger saved whole, as a run that changes one note of `notes` saves it: one entry
// set in a ledger of `notes` entries (a text of a few words each) and flushed, which saves the
// persisted tree that holds it whole; then that text sealed and written to a file and synced, as
// the vault stores its record. Reported: the time of a save and the bytes written.
void BM_WholeLedgerSave(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  auto blob = std::make_shared<linked::LinkedNotes::InMemoryBlob>();
  auto tree = std::make_shared<notes::PersistedNotesTree>(blob);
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
    ledger.set("event-" + std::to_string(n / kNotesPerEvent) + ":" + DaemonsHolding::noteName(n),
               version(n, 0));
  ledger.flush();
  vostrelle::test::ScratchDirectory dir;
  const std::string file = dir / "notes.sealed";
  const Bytes key(32, 1), nonce(12, 2), ad(32, 3);
  std::int64_t edit = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int n = notes / 2;
    ledger.set("event-" + std::to_string(n / kNotesPerEvent) + ":" + DaemonsHolding::noteName(n),
               version(n, ++edit));
    ledger.flush();
    const std::string text = blob->read().value_or("");
    const auto sealed = kiv::provider().aes256GcmSeal(
        key, nonce, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ad);
    const Descriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), sealed.data(), sealed.size()) != static_cast<ssize_t>(sealed.size()) ||
        ::fdatasync(fd.get()) != 0)
      state.SkipWithError("the write failed");
    bytes = sealed.size();
  }
  state.counters["notes"] = notes;
  state.counters["bytes_written"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WholeLedgerSave)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
}  // namespace vostrelle::bench
