// Two vostrelle-notes-sync processes, each with its own vault and notes folder, that form one
// shared calendar through the test relay running as its own process (NOTES_SYNC_PROGRAM and
// TEST_RELAY_PROGRAM name the programs): one device of it, and the fixture that starts two.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json/json_parser.h"
#include "daemon/control_records.h"
#include "daemon_process.h"
#include "linked/notes_daemon_protocol.h"
#include "notesdaemon/test_support.h"
#include "sharing/relay/http_client.h"
#include "testing/notes_app_records.h"
#include "testing/relay/relay_process.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::testing {

namespace fs = std::filesystem;
using daemon::ControlRequest;
using daemon::ControlResponse;
using linked::NotesDaemonProtocol;
using linked::NotesDaemonState;
using sharing::relay::HttpClient;

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& text);

// The labels of the counts a run's outcome may show, in the daemon's order.
inline constexpr std::string_view kOutcomeLabels[] = {
    "wrote ", "removed ", "shared ", "merged ", "kept both for ", "skipped ", "could not write "};
// Adds the counts of an outcome such as "wrote 2, shared 1"; false for any other text.
bool addOutcomeCounts(const std::string& text, std::int64_t (&counts)[std::size(kOutcomeLabels)]);
// The text of every run's outcome line ("Notes daemon: " and the outcome) logged in `out` from
// `from` on, with where its line ends. The headless sync logs its own counts under the same prefix
// just before ("wrote 1, removed 0", "shared 1, merged 0, kept both for 0"): one of those is told
// by a count of 0, which no outcome shows, or else by the outcome after it, which shows at least
// its counts.
struct RunOutcomeLine {
  std::size_t end;
  std::string text;
};
std::vector<RunOutcomeLine> runOutcomes(const std::string& out, std::size_t from);
// Whether an outcome has the shape of one of the headless sync's lines: the last line read of that
// shape may be one, whose run's outcome follows at once.
bool mayBeHeadlessLine(const std::string& text);

// One device: its state directory, control socket, notes folder and daemon process.
class Device {
 public:
  Device(const ScratchDirectory& dir, std::string name, const DeviceVault& vault)
      : state_(dir / (name + "-state")),
        socket_(dir / (name + ".sock")),
        notes_(dir / (name + "-notes")),
        logs_(dir / (name + "-logs")),
        vault_(vault) {
    fs::create_directories(state_);
    fs::create_directories(logs_);
    fs::create_directories(notes_);
    configure();
  }
  // The configuration names `folder` as the notes folder from the next start.
  void pointNotesAt(const std::string& folder) {
    notes_ = folder;
    configure();
  }
  const std::string& stateDirectory() const { return state_; }
  // Arguments the daemon is given besides its state and socket, from the next start.
  void giveArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // `beforeExec`: run in the daemon's process before the program starts (to take away a right).
  void start(std::function<void()> beforeExec = {}) {
    std::vector<std::string> arguments{"--state", state_, "--socket", socket_};
    arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
    process_ = std::make_unique<ChildProcess>(NOTES_SYNC_PROGRAM, arguments, logs_, std::move(beforeExec));
    heard_ = 0;
    // A daemon starting on busy cores in the sanitizer build may take as long as a run to answer.
    ASSERT_TRUE(eventually([&] { return socketAccepts(socket_) || process_->exited(); }, kRunDeadline));
    const std::string payload =
        R"({"rootKey":")" + encodeBase64(vault_.rootKey) + R"(","keepInKeychain":false})";
    ASSERT_TRUE(response("set-key", payload).ok);
  }
  void stop() {
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->waitExit(), 0);
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->waitExit();
  }

  ControlResponse response(const std::string& op, const std::optional<std::string>& payload = std::nullopt) {
    ControlClient client(socket_);
    return ControlResponse::fromJson(json::parseJson(
        client.request(daemon::encodeControlLine(ControlRequest{op, std::nullopt, payload}.toJson())),
        "reply"));
  }
  NotesDaemonState status() { return readNotesStatus(response("notes-status").payload.value_or("{}")); }
  void requestRun() {
    ControlClient client(socket_);
    EXPECT_EQ(client.request(R"({"op":"run","job":"sync"})").substr(0, 10), R"({"ok":true)");
  }
  // How long a run may take before a test calls it hung. A run over a note of many megabytes, in
  // the sanitizer build on busy cores, can take well over the half minute other waits allow.
  static constexpr std::chrono::seconds kRunDeadline{120};
  // One whole run, started now: its outcome. A run already under way when it is asked for (the
  // interval's, or one a change set off) ends first and is not the one asked for: its start time,
  // which the status reports, is before the request.
  std::string runOnce() {
    const std::int64_t asked = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    requestRun();
    EXPECT_TRUE(
        eventually([&] { return status().lastSyncAtMillis.value_or(asked - 1) >= asked; }, kRunDeadline));
    return status().lastOutcome.value_or("");
  }
  // Runs until no note is left because a save was going on in it (a note saved less than a
  // second ago is left for a run once it has settled). Saves that go on for longer (a test that
  // saves on while it runs) end it after 30 runs.
  // What it tells is everything the daemon did since the last sync() ended (or the daemon
  // started), up to the last run asked for: what every run in between wrote, removed, shared,
  // merged or kept both for, added up. A run the daemon began on its own (the interval's, the
  // doorbell's, a change's) may take up a change the test made before the one asked for does; its
  // counts are not lost that way. The notes skipped or not written are told again by every run:
  // those are the last run's. Where the last run ended without counts ("no key", "waiting for
  // ..."), that is what it tells.
  std::string sync() {
    std::string outcome;
    for (int run = 0; run < 30; ++run) {
      if (run > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto left = notesLeftSaving();
      outcome = runOnce();
      if (notesLeftSaving() == left) break;
    }
    return heardSince(outcome);
  }
  // How many times the daemon left a note because a save was going on in it.
  std::size_t notesLeftSaving() const {
    const std::string out = process_->standardOutput();
    std::size_t count = 0;
    for (auto at = out.find("; it is left for a later run"); at != std::string::npos;
         at = out.find("; it is left for a later run", at + 1))
      ++count;
    return count;
  }

  const std::string& notesFolder() const { return notes_; }
  fs::path event(const std::string& title = "Team lunch") const {
    return fs::path(notes_) / "Events" / title;
  }
  // The event folder's notes: name -> text.
  std::map<std::string, std::string> notes(const std::string& title = "Team lunch") const {
    std::map<std::string, std::string> out;
    if (!fs::exists(event(title))) return out;
    for (const auto& entry : fs::directory_iterator(event(title))) {
      if (entry.path().extension() == ".md") out[entry.path().filename().string()] = readFile(entry.path());
    }
    return out;
  }
  ChildProcess& process() { return *process_; }
  // What every process started for this device wrote on its standard output, oldest first, each
  // under a line naming its file: a failure after a restart tells what the earlier ones did too.
  std::string everyOutput() const {
    std::vector<std::pair<int, fs::path>> outputs;
    for (const auto& entry : fs::directory_iterator(logs_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("child") && name.ends_with(".out"))
        outputs.emplace_back(std::stoi(name.substr(5, name.size() - 9)), entry.path());
    }
    std::sort(outputs.begin(), outputs.end());
    std::string out;
    for (const auto& [number, path] : outputs)
      out += "==== " + path.filename().string() + "\n" + readFile(path);
    return out;
  }

 private:
  void configure() {
    std::ofstream(state_ + "/notes-sync.json")
        << R"({"vaultDirectory":")" << vault_.directory << R"(","notesFolder":")" << notes_
        << R"(","developerMode":true})";
  }

  // The outcome lines of the runs logged since the last sync(), once the last run asked for
  // (whose outcome is `last`) has logged its own: their counts added up, in the daemon's order.
  std::string heardSince(const std::string& last) {
    // From here on, what a run tells is the notes' state rather than what it did.
    static constexpr std::size_t kFirstState = 5;
    std::vector<RunOutcomeLine> heard;
    // The run's status is set just before its line is logged.
    EXPECT_TRUE(eventually(
        [&] {
          heard = runOutcomes(process_->standardOutput(), heard_);
          return std::any_of(heard.begin(), heard.end(),
                             [&](const RunOutcomeLine& line) { return line.text == last; });
        },
        kRunDeadline))
        << last;
    if (mayBeHeadlessLine(last)) {
      // The line found may be the headless sync's, whose run's outcome line follows at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      heard = runOutcomes(process_->standardOutput(), heard_);
    }
    std::int64_t counts[std::size(kOutcomeLabels)] = {};
    bool counted = true;
    for (const auto& line : heard) {
      heard_ = line.end;
      std::int64_t run[std::size(kOutcomeLabels)] = {};
      counted = line.text == "nothing new" || addOutcomeCounts(line.text, run);
      for (std::size_t i = 0; i < std::size(kOutcomeLabels); ++i)
        counts[i] = i < kFirstState ? counts[i] + run[i] : run[i];
    }
    if (!counted) return last;
    std::string text;
    for (std::size_t i = 0; i < std::size(kOutcomeLabels); ++i) {
      if (counts[i] < 1) continue;
      if (!text.empty()) text += ", ";
      text += std::string(kOutcomeLabels[i]) + std::to_string(counts[i]);
    }
    return text.empty() ? "nothing new" : text;
  }

  std::string state_, socket_, notes_, logs_;
  std::vector<std::string> arguments_;
  std::size_t heard_ = 0;
  DeviceVault vault_;
  std::unique_ptr<ChildProcess> process_;
};

// How a notes folder comes back from its copy. The notes pass knows the folder by its "Events"
// folder's identity (device and inode), which a folder removed and copied again may well get
// back: each way is made certain here.
enum class FolderBack {
  InPlace,      // the copy's contents written into the "Events" folder there (its identity kept), as
                // tools that sync or restore a folder's files do
  AsNewFolder,  // the copy made beside it first, then renamed over it: an "Events" with another identity
};

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useSessionBus(test::unreachableSessionBus());  // keys are handed over, never kept
    vaults = std::make_unique<SharedVaults>(
        SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl()));
    vaults->putEvent(0, "event-1", "Team lunch", "2026-12-14");
    a = std::make_unique<Device>(dir, "a", vaults->devices()[0]);
    b = std::make_unique<Device>(dir, "b", vaults->devices()[1]);
    a->start();
    b->start();
    a->sync();  // uploads the event
    b->sync();
  }
  void TearDown() override {
    a->stop();
    b->stop();
  }
  // a's agenda reads "Soup" on both sides when a's vault and notes folder are copied (a stopped
  // meanwhile); then a edits it twice more and b takes both edits in, so a's lane runs on past
  // what the copies hold.
  // With `older`, the copies are taken before the agenda is written at all.
  void copyThenEditTwice(bool older = false) {
    if (older) copyA();
    writeFile(a->event() / "agenda.md", "Soup\n");
    ASSERT_TRUE(settle());
    if (!older) copyA();
    for (const char* text : {"Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
      writeFile(a->event() / "agenda.md", text);
      a->sync();
      b->sync();
      ASSERT_EQ(b->notes().at("agenda.md"), text);
    }
  }
  void copyA() {
    a->stop();
    fs::copy(vaults->devices()[0].directory, vaultCopy(), fs::copy_options::recursive);
    fs::copy(a->notesFolder(), notesFolderCopy(), fs::copy_options::recursive);
    a->start();
  }
  // a's vault, and with `notesFolderToo` its notes folder, back to the copies (a stopped).
  void restoreA(bool notesFolderToo, FolderBack how) {
    fs::remove_all(vaults->devices()[0].directory);
    fs::copy(vaultCopy(), vaults->devices()[0].directory, fs::copy_options::recursive);
    if (!notesFolderToo) return;
    const fs::path notes = a->notesFolder(), copy = notesFolderCopy();
    if (how == FolderBack::AsNewFolder) {
      const fs::path beside = notes.string() + ".restoring";
      fs::copy(copy, beside, fs::copy_options::recursive);
      fs::remove_all(notes);
      fs::rename(beside, notes);
      return;
    }
    // Everything goes but "Events" itself, emptied, which the copy's contents fill again.
    const fs::path events = notes / "Events";
    const bool keepEvents = fs::is_directory(copy / "Events");
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(notes))
      if (entry.path() != events || !keepEvents) gone.push_back(entry.path());
    if (keepEvents && fs::is_directory(events))
      for (const auto& entry : fs::directory_iterator(events)) gone.push_back(entry.path());
    for (const fs::path& path : gone) fs::remove_all(path);
    fs::copy(copy, notes, fs::copy_options::recursive);
  }
  fs::path vaultCopy() const { return dir / "vault-a-copy"; }
  fs::path notesFolderCopy() const { return dir / "notes-a-copy"; }

  // Runs on both sides, at most `rounds` times, until their notes agree.
  bool agree(int rounds = 10) {
    for (int round = 0; round < rounds; ++round) {
      a->sync();
      b->sync();
      if (a->notes() == b->notes()) return true;
    }
    return false;
  }
  // The same, within four rounds, and with notes on both sides.
  bool settle() {
    for (int round = 0; round < 4; ++round) {
      a->sync();
      b->sync();
      if (a->notes() == b->notes() && !a->notes().empty()) return true;
    }
    return false;
  }

  ScratchDirectory dir;
  RelayProcess relay{TEST_RELAY_PROGRAM};
  std::unique_ptr<SharedVaults> vaults;
  std::unique_ptr<Device> a, b;
};

}  // namespace vostrelle::testing
