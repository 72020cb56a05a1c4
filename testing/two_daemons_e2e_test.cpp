// Two vostrelle-notes-sync processes, each with its own vault and notes folder, that form one
// shared calendar through the test relay running as its own process: notes travel both ways,
// edits merge or keep both versions, a removed device drops its key, a daemon killed in the
// middle of a round loses and duplicates nothing, and neither a relay that loses everything nor
// a vault restored from an earlier copy loses an edit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/json/json_parser.h"
#include "daemon/control_records.h"
#include "daemon_process.h"
#include "linked/notes_daemon_protocol.h"
#include "notesdaemon/test_support.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/http_relay_client.h"
#include "testing/relay/relay_process.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::testing {
namespace {

namespace fs = std::filesystem;
using daemon::ControlRequest;
using daemon::ControlResponse;
using linked::NotesDaemonProtocol;
using linked::NotesDaemonState;
using sharing::relay::HttpClient;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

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

  void start() {
    process_ = std::make_unique<ChildProcess>(
        NOTES_SYNC_PROGRAM, std::vector<std::string>{"--state", state_, "--socket", socket_}, logs_);
    ASSERT_TRUE(eventually([&] { return socketAccepts(socket_) || process_->exited(); }));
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
  NotesDaemonState status() {
    return NotesDaemonProtocol::json.decodeState(response("notes-status").payload.value_or("{}"));
  }
  void requestRun() {
    ControlClient client(socket_);
    EXPECT_EQ(client.request(R"({"op":"run","job":"sync"})").substr(0, 10), R"({"ok":true)");
  }
  // One whole run, started now: its outcome.
  std::string sync() {
    const auto before = status().lastSyncAtMillis;
    requestRun();
    EXPECT_TRUE(eventually([&] { return status().lastSyncAtMillis != before; }));
    return status().lastOutcome.value_or("");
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

 private:
  void configure() {
    std::ofstream(state_ + "/notes-sync.json")
        << R"({"vaultDirectory":")" << vault_.directory << R"(","notesFolder":")" << notes_
        << R"(","developerMode":true})";
  }

  std::string state_, socket_, notes_, logs_;
  DeviceVault vault_;
  std::unique_ptr<ChildProcess> process_;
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
  void restoreA(bool notesFolderToo) {
    fs::remove_all(vaults->devices()[0].directory);
    fs::copy(vaultCopy(), vaults->devices()[0].directory, fs::copy_options::recursive);
    if (notesFolderToo) {
      fs::remove_all(a->notesFolder());
      fs::copy(notesFolderCopy(), a->notesFolder(), fs::copy_options::recursive);
    }
  }
  fs::path vaultCopy() const { return dir / "vault-a-copy"; }
  fs::path notesFolderCopy() const { return dir / "notes-a-copy"; }

  // Runs on both sides until their notes agree.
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

TEST_F(TwoDaemons, NotesTravelBothWaysAndEditsMergeOrKeepBoth) {
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
  EXPECT_EQ(a->sync(), "shared 1");
  EXPECT_EQ(b->sync(), "wrote 1");
  EXPECT_EQ(b->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\nBread\nCheese\n"}}));

  writeFile(b->event() / "agenda.md", "Soup\nBread\nCheese\nFruit\n");
  b->sync();
  a->sync();
  EXPECT_EQ(a->notes().at("agenda.md"), "Soup\nBread\nCheese\nFruit\n");

  // Different lines on each side: one merged text everywhere.
  writeFile(a->event() / "agenda.md", "Tomato soup\nBread\nCheese\nFruit\n");
  writeFile(b->event() / "agenda.md", "Soup\nBread\nCheese\nApples\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes().at("agenda.md"), "Tomato soup\nBread\nCheese\nApples\n");

  // A note made on both sides at once, with nothing in common: both versions stay, on both sides.
  writeFile(a->event() / "plan.md", "from a\n");
  writeFile(b->event() / "plan.md", "from b\n");
  ASSERT_TRUE(settle());
  std::multiset<std::string> texts;
  for (const auto& [name, text] : a->notes()) texts.insert(text);
  EXPECT_EQ(texts.count("from a\n"), 1u);
  EXPECT_EQ(texts.count("from b\n"), 1u);
  EXPECT_EQ(a->notes().size(), 3u);
}

TEST_F(TwoDaemons, ARemovedDeviceDropsItsKey) {
  EXPECT_TRUE(b->status().hasKey);
  sharing::relay::HttpRelayClient founder(std::make_shared<HttpClient>(), relay.baseUrl(), vaults->slotId());
  founder.putMembership(vaults->logWithout(1).serialise());
  b->sync();
  EXPECT_FALSE(b->status().hasKey);
  EXPECT_TRUE(a->status().hasKey);
}

TEST_F(TwoDaemons, ADaemonKilledInTheMiddleOfARoundLosesAndDuplicatesNothing) {
  writeFile(b->event() / "agenda.md", "Soup\n");
  // B's run publishes the note into its vault's lane, then uploads it: kill it as soon as the
  // upload reaches the relay, whether or not the relay has taken it yet.
  relay.forgetRequests();
  b->requestRun();
  const std::string ownLane = "/lanes/device-" + vaults->devices()[1].deviceId;
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : relay.requests()) {
      if (request.rfind("PUT ", 0) == 0 && request.find(ownLane) != std::string::npos) return true;
    }
    return false;
  }));
  b->kill();

  b->start();
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\n"}}));
  EXPECT_EQ(b->notes(), a->notes());
}

TEST_F(TwoDaemons, EditsMadeWhileOneSideCouldNotUploadAreAllKept) {
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
  a->sync();
  EXPECT_EQ(b->sync(), "wrote 1");

  // B publishes its edit, the relay refuses the upload, and B is killed right after.
  writeFile(b->event() / "agenda.md", "Tomato soup\nBread\nCheese\n");
  const std::string ownLane = "device-" + vaults->devices()[1].deviceId;
  relay.admin("refuse?lane=" + ownLane + "&status=503");
  relay.forgetRequests();
  b->requestRun();
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : relay.requests()) {
      if (request.rfind("PUT ", 0) == 0 && request.find("/lanes/" + ownLane) != std::string::npos)
        return true;
    }
    return false;
  }));
  b->kill();

  // Meanwhile A edits the version it has, twice.
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\nApples\n");
  EXPECT_EQ(a->sync(), "shared 1");
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\nApples\nPears\n");
  EXPECT_EQ(a->sync(), "shared 1");

  b->start();
  ASSERT_TRUE(settle());
  for (Device* device : {a.get(), b.get()}) {
    std::string all;
    for (const auto& [name, text] : device->notes()) all += text;
    for (const char* line : {"Tomato soup\n", "Apples\n", "Pears\n"}) {
      EXPECT_NE(all.find(line), std::string::npos) << line;
    }
  }
}

// The relay loses everything, twice, and one device comes back from a copy of its vault taken
// earlier and writes before its daemon runs again: the lane it then writes and the copy of its
// lane that its partner holds part ways. Afterwards both notes folders hold every edit made on
// either side.
TEST_F(TwoDaemons, ARestoredVaultAndARestartedRelayLoseNoEdit) {
  const std::map<std::string, std::string> all{{"agenda.md", "Soup\nBread\nCheese\n"},
                                               {"plan.md", "from a, on the restored vault\n"},
                                               {"guests.md", "from b\n"}};
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice());
  const fs::path vault = vaults->devices()[0].directory;
  const fs::path copy = vaultCopy();

  // a's vault goes back to the copy and a note is written before its daemon runs again; the
  // relay has lost everything, so a's first run uploads its lane as the copy holds it.
  a->stop();
  fs::remove_all(vault);
  fs::copy(copy, vault, fs::copy_options::recursive);
  writeFile(a->event() / "plan.md", all.at("plan.md"));
  relay.restart();
  a->start();
  a->sync();
  // The relay loses everything again, and b fills it first with the lanes it holds.
  relay.restart();
  writeFile(b->event() / "guests.md", all.at("guests.md"));
  b->sync();

  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), all);
  EXPECT_EQ(b->notes(), all);
}

// A vault restored from an older copy (with or without its notes folder; a much older one; twice;
// then away; with the relay dying in the middle of the restored device's round) and a relay that
// restarted with nothing, in every order: each device then writes a new note and types a line
// into the note both hold. Both folders end alike, with every line typed on either device, and
// stay so through restarts.
struct RestoreCase {
  const char* name;
  bool notesFolderToo;         // the notes folder is restored with the vault
  bool emptiedFirst;           // the relay restarts, and the partner fills it again, before the restore
  bool restoredFirst;          // the restored device runs before its partner
  bool emptiedAgain = false;   // after that run the relay restarts again and the partner fills it
  bool olderBackup = false;    // the copies were taken before the agenda was written at all
  bool restoredTwice = false;  // after its first run the device goes back to the copies once more
  bool awayAfter = false;      // after its first run the device is away while its partner runs
  bool relayDies = false;      // the relay fails the device's first upload of its lane, then restarts
  friend void PrintTo(const RestoreCase& c, std::ostream* out) { *out << c.name; }
};

class RestoredDevice : public TwoDaemons, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoredDevice, KeepsEveryLineOnBothDevices) {
  const RestoreCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice(c.olderBackup));

  a->stop();
  if (c.emptiedFirst) {
    relay.restart();
    b->sync();
  }
  restoreA(c.notesFolderToo);
  if (!c.emptiedFirst) relay.restart();
  writeFile(a->event() / "agenda.md", readFile(a->event() / "agenda.md") + "Tea\n");
  writeFile(a->event() / "plan.md", "from a, after the restore\n");
  writeFile(b->event() / "agenda.md", "Jam\n" + readFile(b->event() / "agenda.md"));
  writeFile(b->event() / "guests.md", "from b, after the restore\n");
  a->start();
  if (c.relayDies) {
    // The relay fails a's upload of its lane, then restarts while a's round goes on.
    const std::string lane = "device-" + vaults->devices()[0].deviceId;
    relay.admin("refuse?lane=" + lane + "&status=500");
    relay.forgetRequests();
    a->requestRun();
    ASSERT_TRUE(eventually([&] {
      const auto seen = relay.requests();
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& r) {
        return r.starts_with("PUT ") && r.find("/lanes/" + lane) != std::string::npos;
      });
    }));
    relay.restart();
  }
  if (c.restoredFirst) a->sync();
  if (c.restoredTwice) {
    a->stop();
    restoreA(c.notesFolderToo);
    a->start();
  }
  if (c.awayAfter) a->stop();
  if (c.emptiedAgain) relay.restart();
  b->sync();
  if (c.awayAfter) {
    b->sync();
    b->sync();
    a->start();
  }

  auto agree = [&] {
    for (int round = 0; round < 10; ++round) {
      a->sync();
      b->sync();
      if (a->notes() == b->notes()) return true;
    }
    return false;
  };
  ASSERT_TRUE(agree()) << a->process().standardOutput() << "\n----\n" << b->process().standardOutput();
  // Each line typed is in the note, merged, or in a conflict copy of it beside it.
  auto expectEveryLine = [&](Device& device) {
    const auto notes = device.notes();
    ASSERT_TRUE(notes.contains("agenda.md") && notes.contains("plan.md") && notes.contains("guests.md"));
    std::string agenda;
    for (const auto& [name, text] : notes) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n", "Jam\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
    }
    EXPECT_EQ(notes.at("plan.md"), "from a, after the restore\n");
    EXPECT_EQ(notes.at("guests.md"), "from b, after the restore\n");
  };
  expectEveryLine(*a);
  expectEveryLine(*b);
  if (HasFailure())
    ADD_FAILURE() << a->process().standardOutput() << "\n----\n" << b->process().standardOutput();

  const auto settled = a->notes();
  a->stop();
  b->stop();
  a->start();
  b->start();
  ASSERT_TRUE(agree());
  EXPECT_EQ(a->notes(), settled);
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, RestoredDevice,
    ::testing::Values(
        RestoreCase{"VaultRelayEmptiedAfterRestoredFirst", false, false, true},
        RestoreCase{"VaultRelayEmptiedAfterPartnerFirst", false, false, false},
        RestoreCase{"VaultRelayEmptiedBeforeRestoredFirst", false, true, true},
        RestoreCase{"VaultRelayEmptiedBeforePartnerFirst", false, true, false},
        RestoreCase{"WholeRelayEmptiedAfterRestoredFirst", true, false, true},
        RestoreCase{"WholeRelayEmptiedAfterPartnerFirst", true, false, false},
        RestoreCase{"WholeRelayEmptiedBeforeRestoredFirst", true, true, true},
        RestoreCase{"WholeRelayEmptiedBeforePartnerFirst", true, true, false},
        RestoreCase{"VaultRelayEmptiedTwice", false, false, true, true},
        RestoreCase{"WholeRelayEmptiedTwice", true, false, true, true},
        RestoreCase{"WholeMuchOlderRestoredFirst", true, false, true, false, true},
        RestoreCase{"VaultMuchOlderPartnerFirst", false, false, false, false, true},
        RestoreCase{"WholeRestoredTwice", true, false, true, false, false, true},
        RestoreCase{"VaultRestoredTwiceRelayEmptiedAgain", false, false, true, true, false, true},
        RestoreCase{"WholeRestoredThenAway", true, false, true, false, false, false, true},
        RestoreCase{"VaultRestoredThenAwayRelayEmptiedBefore", false, true, true, false, false, false, true},
        RestoreCase{"WholeRelayDiesInTheRestoredRound", true, false, true, false, false, false, false, true},
        RestoreCase{"VaultRelayDiesInTheRestoredRoundPartnerFirst", false, false, false, false, false, false,
                    false, true}),
    [](const auto& param) { return std::string(param.param.name); });

// Three devices, one away while A's lane forks: A's vault and notes folder go back to a copy, the
// relay restarts with nothing, A types and C takes A's new history from the relay, while B, away,
// holds the lines A lost. Once B is back, the three notes folders agree and hold every line typed
// on any device, also after restarts.
TEST(ThreeDaemons, OneAwayWhileALaneForksAllKeepEveryLine) {
  test::useSessionBus(test::unreachableSessionBus());
  ScratchDirectory dir;
  RelayProcess relay{TEST_RELAY_PROGRAM};
  const SharedVaults vaults =
      SharedVaults::create({dir / "vault-a", dir / "vault-b", dir / "vault-c"}, relay.baseUrl());
  vaults.putEvent(0, "event-1", "Team lunch", "2026-12-14");
  Device a(dir, "a", vaults.devices()[0]), b(dir, "b", vaults.devices()[1]), c(dir, "c", vaults.devices()[2]);
  std::vector<Device*> all{&a, &b, &c};
  for (Device* d : all) d->start();
  auto agree = [&](const std::vector<Device*>& devices) {
    for (int round = 0; round < 10; ++round) {
      for (Device* d : devices) d->sync();
      bool same = !devices.front()->notes().empty();
      for (Device* d : devices) same = same && d->notes() == devices.front()->notes();
      if (same) return true;
    }
    return false;
  };
  for (Device* d : all) d->sync();
  writeFile(a.event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(agree(all));

  // A's copy; then A types two lines that only B takes in, and B goes away.
  a.stop();
  c.stop();
  fs::copy(vaults.devices()[0].directory, dir / "vault-a-copy", fs::copy_options::recursive);
  fs::copy(a.notesFolder(), dir / "notes-a-copy", fs::copy_options::recursive);
  a.start();
  for (const char* text : {"Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
    writeFile(a.event() / "agenda.md", text);
    a.sync();
    b.sync();
    ASSERT_EQ(b.notes().at("agenda.md"), text);
  }
  b.stop();

  // A goes back to its copy and the relay to nothing; A types, C takes A's new history.
  a.stop();
  fs::remove_all(vaults.devices()[0].directory);
  fs::copy(dir / "vault-a-copy", vaults.devices()[0].directory, fs::copy_options::recursive);
  fs::remove_all(a.notesFolder());
  fs::copy(dir / "notes-a-copy", a.notesFolder(), fs::copy_options::recursive);
  relay.restart();
  writeFile(a.event() / "agenda.md", readFile(a.event() / "agenda.md") + "Tea\n");
  a.start();
  c.start();
  a.sync();
  c.sync();
  writeFile(c.event() / "plan.md", "from c\n");
  c.sync();

  // B is back, and types too.
  b.start();
  writeFile(b.event() / "agenda.md", "Jam\n" + readFile(b.event() / "agenda.md"));
  ASSERT_TRUE(agree(all)) << a.process().standardOutput() << "\n----\n" << b.process().standardOutput();
  for (Device* d : all) {
    std::string agenda;
    for (const auto& [name, text] : d->notes()) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n", "Jam\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << line << " in " << agenda;
    }
    EXPECT_EQ(d->notes().at("plan.md"), "from c\n");
  }
  const auto settled = a.notes();
  for (Device* d : all) d->stop();
  for (Device* d : all) d->start();
  ASSERT_TRUE(agree(all));
  EXPECT_EQ(a.notes(), settled);
  for (Device* d : all) d->stop();
}

// A's notes folder moved away (as a user may do, or a drive that is not mounted): A withdraws
// nothing and makes no new folder, B keeps every note and goes on editing, and once the folder
// is back both are in step with nothing lost.
TEST_F(TwoDaemons, ANotesFolderMovedAwayLosesNoNoteOnEitherSide) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 2");
  EXPECT_EQ(b->sync(), "wrote 2");

  const std::string folder = a->notesFolder(), moved = folder + ".moved";
  fs::rename(folder, moved);
  EXPECT_EQ(a->sync(), "the notes folder is missing or unreadable");
  EXPECT_EQ(b->sync(), "nothing new");
  writeFile(b->event() / "plan.md", "Noon\nBread\n");
  EXPECT_EQ(b->sync(), "shared 1");
  EXPECT_EQ(a->sync(), "the notes folder is missing or unreadable");
  EXPECT_EQ(b->sync(), "nothing new");
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\nBread\n"}};
  EXPECT_EQ(b->notes(), expected);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_NE(a->process().standardOutput().find("Notes daemon: the notes folder " + folder + " is missing"),
            std::string::npos)
      << a->process().standardOutput();

  fs::rename(moved, folder);
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);
}

// A note of A given a second name once the daemons are in step (a backup tool's hard link
// outside "Events", or a name in another event's folder), then edited through that name only:
// a folder's watch is told nothing of it, yet the edit reaches B within three runs, without
// waiting for the full check.
TEST_F(TwoDaemons, AnEditThroughAnotherNameOfANoteReachesThePartnerWithinThreeRuns) {
  a->stop();
  vaults->putEvent(0, "event-2", "Dinner", "2026-12-14");
  a->start();
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event("Dinner") / "menu.md", "Fish\n");
  for (int round = 0; round < 5 && b->notes("Dinner").empty(); ++round) {
    a->sync();
    b->sync();
  }
  ASSERT_EQ(b->notes("Dinner").size(), 1u);
  ASSERT_TRUE(settle());
  a->sync();  // a run that checks what changed, after the one that checked every note

  const struct {
    const char* name;
    fs::path other;
  } cases[] = {
      {"named outside Events", fs::path(dir / "backup") / "agenda.md"},
      {"named in another event's folder", a->event("Dinner") / "agenda.md"},
  };
  int edit = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.other.parent_path());
    fs::create_hard_link(a->event() / "agenda.md", c.other);
    const std::string text = "Soup\nEdit " + std::to_string(++edit) + "\n";
    std::ofstream(c.other, std::ios::binary | std::ios::trunc) << text;  // in place: both names show it
    bool reached = false;
    for (int run = 0; run < 3 && !reached; ++run) {
      a->sync();
      b->sync();
      reached = b->notes().at("agenda.md") == text;
    }
    EXPECT_TRUE(reached) << b->notes().at("agenda.md");
    fs::remove(c.other);
    ASSERT_TRUE(settle());
  }
}

// A's user saves one note many times in quick succession, each save adding a line to what the
// note holds, by an editor's rename of a file of its own over it or by writing it in place,
// while A's daemon runs again and again and B's user edits the same note. Once both sides are
// in step, each of A's lines is on both.
TEST_F(TwoDaemons, RapidSavesWhileTheOtherSideEditsLoseNoLine) {
  constexpr int kSaves = 300;
  const fs::path agenda = a->event() / "agenda.md";
  writeFile(agenda, "Agenda\n");
  a->sync();
  b->sync();
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < kSaves; ++i) {
      const std::string text = readFile(agenda) + "a " + std::to_string(i) + "\n";
      if (i % 2 == 0) {
        writeFile(agenda.string() + ".saving", text);
        fs::rename(agenda.string() + ".saving", agenda);
      } else {
        std::ofstream(agenda, std::ios::binary | std::ios::trunc) << text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    saving = false;
  });
  // B's user edits while B's daemon holds off, so that only A's side races its daemon.
  for (int j = 0; saving; ++j) {
    EXPECT_TRUE(b->response(std::string(NotesDaemonProtocol::COMMAND_APP_SYNCING)).ok);
    writeFile(b->event() / "agenda.md", "b " + std::to_string(j) + "\n" + readFile(b->event() / "agenda.md"));
    EXPECT_TRUE(b->response(std::string(NotesDaemonProtocol::COMMAND_APP_IDLE)).ok);
    b->sync();
    a->requestRun();
  }
  saver.join();
  for (int round = 0; round < 8 && !(a->notes() == b->notes() && a->notes().size() == 1); ++round) {
    a->sync();
    b->sync();
  }
  for (Device* device : {a.get(), b.get()}) {
    std::string all;
    for (const auto& [name, text] : device->notes()) all += text;
    for (int i = 0; i < kSaves; ++i) {
      const std::string line = "a " + std::to_string(i) + "\n";
      EXPECT_NE(all.find(line), std::string::npos) << (device == a.get() ? "A" : "B") << " lost " << line;
    }
  }
  EXPECT_EQ(a->notes(), b->notes());
}

// A save on A that empties the note first and writes it a moment later, while a run lands in
// between with B's edit to take in: the typed line reaches both devices, merged with B's, and
// neither holds a conflict against the empty note. `save` saves "Soup\nCheese\n" over A's
// "Soup\n", running `run` in the middle of it.
struct SaveInProgress {
  const char* name;
  std::function<void(const fs::path& note, const std::function<void()>& run)> save;
};

void PrintTo(const SaveInProgress& save, std::ostream* out) {
  *out << save.name;
}

class SaveInProgressOnA : public TwoDaemons, public ::testing::WithParamInterface<SaveInProgress> {};

TEST_P(SaveInProgressOnA, IsKeptOnBothDevices) {
  const fs::path agenda = a->event() / "agenda.md";
  writeFile(agenda, "Soup\n");
  ASSERT_TRUE(settle());
  writeFile(b->event() / "agenda.md", "Bread\nSoup\n");
  b->sync();
  GetParam().save(agenda, [&] { a->sync(); });
  ASSERT_TRUE(settle());
  const std::map<std::string, std::string> expected{{"agenda.md", "Bread\nSoup\nCheese\n"}};
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);
}

void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, SaveInProgressOnA,
    ::testing::Values(
        // Truncated on opening, written through the same descriptor once the run is over.
        SaveInProgress{"OneDescriptor",
                       [](const fs::path& note, const std::function<void()>& run) {
                         const int fd = ::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                         ASSERT_GE(fd, 0);
                         run();
                         writeAll(fd, "Soup\nCheese\n");
                       }},
        // Truncated and closed; a run is asked for 0.2 s later, and the text is written through
        // a new descriptor while it runs.
        SaveInProgress{"TruncatedThenWritten",
                       [](const fs::path& note, const std::function<void()>& run) {
                         ::close(::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         std::thread running(run);
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         const int fd = ::open(note.c_str(), O_WRONLY | O_CLOEXEC);
                         ASSERT_GE(fd, 0);
                         writeAll(fd, "Soup\nCheese\n");
                         running.join();
                       }}),
    [](const ::testing::TestParamInfo<SaveInProgress>& each) { return std::string(each.param.name); });

// A's "Events" folder gives way to another one that holds none of its event folders, as when
// the drive mounted on the notes folder goes and shows the folder beneath it: A stops with a
// warning naming that folder and withdraws nothing, B removes nothing and goes on editing, and
// once the folder is back both are in step with nothing lost. `away` takes the folder away and
// `back` brings it back; both run between syncs, A's daemon running throughout.
std::string waitingForEvents(const Device& a) {
  return "waiting for the \"Events\" folder the notes were in step with at " + a.notesFolder() +
         "/Events, where another folder is now; syncing resumes once it is back, or once the "
         "configuration names another notes folder, which is then filled from the vault";
}

void expectNothingRemovedWhileEventsIsAnother(Device& a, Device& b, const std::function<void()>& away,
                                              const std::function<void()>& back,
                                              const std::function<bool()>& settle, bool shareFirst = true) {
  if (shareFirst) {
    writeFile(a.event() / "agenda.md", "Soup\n");
    writeFile(a.event() / "plan.md", "Noon\n");
    EXPECT_EQ(a.sync(), "shared 2");
    EXPECT_EQ(b.sync(), "wrote 2");
  }

  away();
  EXPECT_EQ(a.sync(), waitingForEvents(a));
  EXPECT_EQ(b.sync(), "nothing new");
  writeFile(b.event() / "plan.md", "Noon\nBread\n");
  EXPECT_EQ(b.sync(), "shared 1");
  EXPECT_EQ(a.sync(), waitingForEvents(a));
  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}, {"plan.md", "Noon\nBread\n"}};
  EXPECT_EQ(b.notes(), expected);
  const std::string events = (fs::path(a.notesFolder()) / "Events").string();
  EXPECT_NE(a.process().standardOutput().find("WARNING [CalendarSharing] Notes daemon: the notes folder " +
                                              events + " is not the folder the notes were in step with"),
            std::string::npos)
      << a.process().standardOutput();

  back();
  ASSERT_TRUE(settle());
  EXPECT_EQ(a.notes(), expected);
  EXPECT_EQ(b.notes(), expected);
}

TEST_F(TwoDaemons, AnEventsFolderSwappedForAnEmptyOneRemovesNothing) {
  const fs::path events = fs::path(a->notesFolder()) / "Events", aside = events.string() + ".aside";
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b,
      [&] {
        fs::rename(events, aside);
        fs::create_directory(events);
      },
      [&] {
        fs::remove_all(events);
        fs::rename(aside, events);
      },
      [&] { return settle(); });
}

// The same with a real mount: A's notes live on a folder mounted on its notes folder, under
// which the folder itself holds an "Events" of its own (as a first run before the mount would
// have made). Needs a mount namespace of its own for A's daemon.
TEST_F(TwoDaemons, ANotesFolderUnmountedRemovesNothing) {
  a->stop();
  // Mounts made from here on are seen by this thread and the daemons it starts, nowhere else.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    a->start();
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string folder = a->notesFolder(), drive = folder + ".drive";
  fs::rename(folder, drive);
  fs::create_directories(fs::path(folder) / "Events");
  auto mount = [&] { ASSERT_EQ(::mount(drive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0); };
  mount();
  a->start();
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b, [&] { ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0); }, mount, [&] { return settle(); });
  a->stop();
  ::umount2(folder.c_str(), MNT_DETACH);
  a->start();
}

// The same at the first start of a daemon that remembers no "Events" folder (as after an update
// from a version that kept none), the drive away: an "Events" that holds none of the event
// folders is not taken for the one in step, and the one that holds them is once it is back.
TEST_F(TwoDaemons, ANotesFolderUnmountedAtAStartWithNothingRememberedRemovesNothing) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "plan.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 2");
  EXPECT_EQ(b->sync(), "wrote 2");
  a->stop();
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    a->start();
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string folder = a->notesFolder(), drive = folder + ".drive";
  fs::rename(folder, drive);
  fs::create_directories(fs::path(folder) / "Events");
  auto mount = [&] { ASSERT_EQ(::mount(drive.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0); };
  bool started = false;
  expectNothingRemovedWhileEventsIsAnother(
      *a, *b,
      [&] {
        ASSERT_TRUE(fs::remove(fs::path(a->stateDirectory()) / "events-in-step"));
        a->start();
        started = true;
      },
      mount, [&] { return settle(); }, false);
  if (!started) a->start();
  a->stop();
  ::umount2(folder.c_str(), MNT_DETACH);
  a->start();
}

// A daemon killed while it writes the "Events" folder it remembers leaves the write's temporary
// file in its state folder; the next start clears it away.
TEST_F(TwoDaemons, AKilledWriteOfTheRememberedEventsFolderLeavesNothingBehind) {
  a->kill();
  const fs::path leftover = fs::path(a->stateDirectory()) / ".events-in-step.tmp.Ab12Cd";
  writeFile(leftover, "1 2\n");
  a->start();
  a->sync();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(fs::path(a->stateDirectory()) / "events-in-step"));
}

// A's configuration names a notes folder anew, one that is not there yet (its parents neither),
// one that is there and empty, or one holding an empty "Events": at the next start A makes it,
// writes every note into it, and nothing is removed on B.
TEST_F(TwoDaemons, ANotesFolderNamedAnewIsFilledAndRemovesNothing) {
  writeFile(b->event() / "agenda.md", "Soup\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "wrote 2");
  const auto expected = b->notes();
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"not there, nor its parents", [](const fs::path&) {}},
      {"empty", [](const fs::path& folder) { fs::create_directories(folder); }},
      {"with an empty Events", [](const fs::path& folder) { fs::create_directories(folder / "Events"); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fs::path(dir / ("elsewhere-" + std::to_string(index++))) / "deeper" / "Notes";
    c.make(folder);
    a->stop();
    a->pointNotesAt(folder.string());
    a->start();
    a->sync();  // the run at start may have written them already
    EXPECT_EQ(a->notes(), expected);
    EXPECT_EQ(b->sync(), "nothing new");
    EXPECT_EQ(b->notes(), expected);
  }
}

// A's notes folder is a link, then the folder is moved and the link pointed at it anew while
// A's daemon runs: the next run follows it, and notes removed on B are removed there.
TEST_F(TwoDaemons, ANotesFolderLinkPointedAnewIsFollowed) {
  const std::string link = a->notesFolder(), first = link + ".first", second = link + ".second";
  a->stop();
  fs::rename(link, first);
  fs::create_directory_symlink(first, link);
  a->start();
  writeFile(b->event() / "agenda.md", "Soup\n");
  writeFile(b->event() / "plan.md", "Noon\n");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "wrote 2");

  fs::rename(first, second);
  fs::remove(link);
  fs::create_directory_symlink(second, link);
  fs::remove(b->event() / "agenda.md");
  fs::remove(b->event() / "plan.md");
  EXPECT_EQ(b->sync(), "shared 2");
  EXPECT_EQ(a->sync(), "removed 2");
  EXPECT_TRUE(a->notes().empty());
  EXPECT_FALSE(fs::exists(fs::path(second) / "Events" / "Team lunch" / "agenda.md"));
}

TEST_F(TwoDaemons, ARetitledEventKeepsEveryNoteWhereverItsDaemonIsKilled) {
  constexpr int kNotes = 300;
  std::map<std::string, std::string> notes;
  for (int i = 0; i < kNotes; ++i)
    notes["note " + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
  for (const auto& [name, text] : notes) writeFile(a->event() / name, text);
  // A run the writes set off may be under way already: runs until B has them all.
  for (int run = 0; run < 3 && b->notes() != notes; ++run) {
    a->sync();
    b->sync();
  }
  ASSERT_EQ(b->notes(), notes);

  // The event gets a new title while A is stopped; A's next run moves the folder, and A is
  // killed at another point of that run each time: as soon as the new folder shows, and later.
  std::string title = "Team lunch";
  const std::vector<std::chrono::milliseconds> afterMove = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::milliseconds(150)};
  for (std::size_t round = 0; round < afterMove.size(); ++round) {
    a->stop();
    title = "Team lunch " + std::to_string(round + 2);
    vaults->putEvent(0, "event-1", title, "2026-12-14");
    a->start();
    a->requestRun();
    const fs::path moved = a->event(title);
    ASSERT_TRUE(eventually([&] { return fs::exists(moved); })) << title;
    std::this_thread::sleep_for(afterMove[round]);
    a->kill();
    a->start();
  }

  for (int run = 0; run < 2; ++run) {
    a->sync();
    b->sync();
  }
  // Notes missing or changed on a side, counted (the lists are long).
  auto differing = [&](const std::map<std::string, std::string>& have) {
    int count = 0;
    for (const auto& [name, text] : notes) count += have.count(name) == 0 || have.at(name) != text;
    return count + static_cast<int>(have.size()) - static_cast<int>(notes.size());
  };
  EXPECT_EQ(differing(a->notes(title)), 0);
  EXPECT_EQ(differing(b->notes(title)), 0);
  // Nothing is left behind under an earlier title.
  for (const std::string earlier : {"Team lunch", "Team lunch 2", "Team lunch 3"}) {
    EXPECT_TRUE(a->notes(earlier).empty()) << earlier;
    EXPECT_TRUE(b->notes(earlier).empty()) << earlier;
  }
}

// A's vault and notes folder come back from a copy that held "Soup", the relay loses
// everything, and A types a line before its daemon runs again, and runs first; B holds the
// version with "Bread" and "Cheese" that A wrote after the copy and leaves it as it is. A's new
// version is made from "Soup", not from what B holds: every line ends on both devices.
TEST_F(TwoDaemons, ALineTypedOnARestoredDeviceJoinsWhatItsPartnerHeld) {
  ASSERT_NO_FATAL_FAILURE(copyThenEditTwice());
  a->stop();
  fs::remove_all(vaults->devices()[0].directory);
  fs::copy(vaultCopy(), vaults->devices()[0].directory, fs::copy_options::recursive);
  fs::remove_all(a->notesFolder());
  fs::copy(notesFolderCopy(), a->notesFolder(), fs::copy_options::recursive);
  relay.restart();
  ASSERT_EQ(readFile(a->event() / "agenda.md"), "Soup\n");
  writeFile(a->event() / "agenda.md", "Soup\nTea\n");
  a->start();
  a->sync();
  b->sync();
  bool agreed = false;
  for (int round = 0; round < 10 && !agreed; ++round) {
    a->sync();
    b->sync();
    agreed = a->notes() == b->notes();
  }
  ASSERT_TRUE(agreed) << a->process().standardOutput() << "\n----\n" << b->process().standardOutput();
  for (Device* device : {a.get(), b.get()}) {
    std::string agenda;
    for (const auto& [name, text] : device->notes()) {
      if (name.starts_with("agenda")) agenda += text;
    }
    for (const char* line : {"Soup\n", "Bread\n", "Cheese\n", "Tea\n"}) {
      EXPECT_NE(agenda.find(line), std::string::npos) << (device == a.get() ? "A" : "B") << " lost " << line;
    }
  }
}

}  // namespace
}  // namespace vostrelle::testing
