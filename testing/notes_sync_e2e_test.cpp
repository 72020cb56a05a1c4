// vostrelle-notes-sync as the desktop application drives it: its configuration file, its five
// commands over the control socket, and its root key in a real keyring on a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json/json_parser.h"
#include "daemon/control_records.h"
#include "daemon_process.h"
#include "linked/notes_daemon_protocol.h"
#include "notesdaemon/test_support.h"
#include "testing/notes_app_records.h"

namespace vostrelle::testing {
namespace {

using namespace std::chrono_literals;
using daemon::ControlRequest;
using daemon::ControlResponse;
using linked::NotesDaemonState;

// The daemon's path comes from the NOTES_SYNC_PROGRAM build definition.
const std::string kNotesSync = NOTES_SYNC_PROGRAM;
// The tests check that the key's opening characters, AAECAwQF, appear in no reply or log line.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// For example, keyPayload(false) gives {"rootKey":"<kKey>","keepInKeychain":false}.
std::string keyPayload(bool keep) {
  return R"({"rootKey":")" + kKey + R"(","keepInKeychain":)" + (keep ? "true" : "false") + "}";
}

class NotesSyncE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with the session bus set to the private keyring when it could be started,
    // and otherwise to a bus that cannot be reached.
    test::useSessionBus(keyring.available() ? keyring.busAddress() : test::unreachableSessionBus());
  }

  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(state);
    std::ofstream(state + "/notes-sync.json", std::ios::binary) << text;
  }
  // The vault directory is never created here, so runs that have a key end in "the vault did not
  // open".
  std::string config(bool developer) const {
    return R"({"vaultDirectory":")" + dir / "vault" + R"(","notesFolder":")" + dir / "notes" +
           R"(","developerMode":)" + (developer ? "true" : "false") + "}";
  }

  std::unique_ptr<ChildProcess> start() {
    auto child = std::make_unique<ChildProcess>(
        kNotesSync, std::vector<std::string>{"--state", state, "--socket", socket}, dir.path());
    // Waiting also ends when the child exits, so a daemon that fails to start fails this
    // expectation instead of waiting out the whole retry.
    EXPECT_TRUE(eventually([&] { return socketAccepts(socket) || child->exited(); }));
    return child;
  }
  static void stop(ChildProcess& child) {
    child.signal(SIGTERM);
    // SIGTERM must give a clean exit status of 0, not 143.
    EXPECT_EQ(child.waitExit(), 0);
  }

  // The raw reply line of one command.
  std::string command(const std::string& op, const std::optional<std::string>& payload = std::nullopt) {
    // Each command uses a fresh connection.
    ControlClient client(socket);
    return client.request(daemon::encodeControlLine(ControlRequest{op, std::nullopt, payload}.toJson()));
  }
  ControlResponse response(const std::string& op, const std::optional<std::string>& payload = std::nullopt) {
    return ControlResponse::fromJson(json::parseJson(command(op, payload), "reply"));
  }
  NotesDaemonState notesStatus() {
    const auto reply = response("notes-status");
    EXPECT_TRUE(reply.ok);
    // A reply without a payload reads as {}, which lacks the required keys and so throws.
    return readNotesStatus(reply.payload.value_or("{}"));
  }
  bool outcomeBecomes(const std::string& outcome) {
    // Runs finish asynchronously, so the status is polled until the outcome shows up.
    return eventually([&] { return notesStatus().lastOutcome == outcome; });
  }
  void runSync() {
    ControlClient client(socket);
    // Only the first ten characters, {"ok":true, are compared, so a reply with more fields after
    // them still passes.
    EXPECT_EQ(client.request(R"({"op":"run","job":"sync"})").substr(0, 10), R"({"ok":true)");
  }

  test::PrivateSecretService keyring;
  test::ScratchDirectory dir;
  // state and socket are built from dir, so dir must be declared before them.
  std::string state = dir / "state";
  std::string socket = dir / "c.sock";
};

TEST_F(NotesSyncE2eTest, TheFiveCommandsAsTheApplicationUsesThem) {
  writeConfig(config(false));
  auto daemon = start();
  ASSERT_TRUE(outcomeBecomes("no key"));  // the run at start
  // Nothing is made in the notes folder before a run has seen whether it ever held notes.
  EXPECT_FALSE(std::filesystem::exists(dir / "notes"));
  const std::string notes = dir / "notes";
  // In the exact reply, ownFilesDamaged and lanesWaiting are absent, while lastSyncAtMillis is
  // written as null.
  EXPECT_EQ(
      command("notes-status"),
      R"({"ok":true,"payload":"{\"hasKey\":false,\"keyFromKeychain\":false,\"keptInKeychain\":false,)"
      R"(\"appSyncing\":false,\"lastSyncAtMillis\":null,\"lastOutcome\":\"no key\",\"notesFolder\":\")" +
          notes + R"(\"}"})");

  EXPECT_EQ(command("set-key"), R"({"ok":false,"error":"set-key needs a payload"})");
  // A trailing x makes the key invalid; the error text is not fixed, so only its start is
  // compared, and the reply must not echo the key.
  const std::string refused = command("set-key", R"({"rootKey":")" + kKey + R"(x","keepInKeychain":false})");
  EXPECT_EQ(refused.substr(0, 21), R"({"ok":false,"error":")");
  EXPECT_EQ(refused.find("AAECAwQF"), std::string::npos) << refused;
  EXPECT_FALSE(notesStatus().hasKey);

  EXPECT_EQ(command("set-key", keyPayload(false)), R"({"ok":true})");
  EXPECT_EQ(notesStatus(), (NotesDaemonState{true, false, false, false, std::nullopt, std::nullopt, notes}));
  runSync();
  ASSERT_TRUE(outcomeBecomes("the vault did not open"));

  EXPECT_EQ(command("app-syncing"), R"({"ok":true})");
  EXPECT_TRUE(notesStatus().appSyncing);
  runSync();
  ASSERT_TRUE(outcomeBecomes("the app is syncing"));
  EXPECT_EQ(command("app-idle"), R"({"ok":true})");
  EXPECT_FALSE(notesStatus().appSyncing);

  EXPECT_EQ(command("clear-key"), R"({"ok":true})");
  // Clearing twice succeeds both times.
  EXPECT_EQ(command("clear-key"), R"({"ok":true})");
  EXPECT_FALSE(notesStatus().hasKey);
  runSync();
  ASSERT_TRUE(outcomeBecomes("no key"));
  // No run has succeeded, so no sync time is recorded.
  EXPECT_EQ(notesStatus().lastSyncAtMillis, std::nullopt);
  stop(*daemon);
}

TEST_F(NotesSyncE2eTest, TheKeyringKeepsTheKeyAcrossARestart) {
  // Needs the private keyring; the test is skipped with its reason otherwise.
  if (!keyring.available()) GTEST_SKIP() << keyring.problem();
  writeConfig(config(true));
  auto first = start();
  EXPECT_EQ(command("set-key", keyPayload(true)), R"({"ok":true})");
  EXPECT_TRUE(notesStatus().keptInKeychain);
  stop(*first);

  auto second = start();
  const auto restarted = notesStatus();
  EXPECT_TRUE(restarted.hasKey);
  EXPECT_TRUE(restarted.keyFromKeychain);
  EXPECT_TRUE(restarted.keptInKeychain);
  // The debug line appears because this configuration turns developer mode on.
  EXPECT_NE(second->standardOutput().find(
                "DEBUG [CalendarSharing] Notes daemon: the key came back from the Keychain\n"),
            std::string::npos);
  // Handed over again without keeping: the item goes, and the next start has no key.
  EXPECT_EQ(command("set-key", keyPayload(false)), R"({"ok":true})");
  stop(*second);
  auto third = start();
  EXPECT_FALSE(notesStatus().hasKey);
  stop(*third);
}

TEST_F(NotesSyncE2eTest, WithoutAKeyringTheKeyIsRefusedVisiblyAndStillHeld) {
  // Overrides SetUp so this test never reaches the private keyring.
  test::useSessionBus(test::unreachableSessionBus());
  writeConfig(config(false));
  auto daemon = start();
  EXPECT_EQ(command("set-key", keyPayload(true)),
            R"({"ok":false,"error":"the Keychain refused the key; it is held only until the daemon stops"})");
  // The new key starts a run, which may already have ended: only the key's side is compared.
  const auto status = notesStatus();
  EXPECT_TRUE(status.hasKey);
  EXPECT_FALSE(status.keyFromKeychain);
  EXPECT_FALSE(status.keptInKeychain);
  EXPECT_EQ(status.notesFolder, dir / "notes");
  EXPECT_EQ(command("set-key", keyPayload(false)), R"({"ok":true})");
  stop(*daemon);
  // Read once the daemon has ended, so that every line it logged has reached the file.
  EXPECT_NE(
      daemon->standardOutput().find("WARNING [CalendarSharing] Notes daemon: the Keychain refused the key\n"),
      std::string::npos);
}

TEST_F(NotesSyncE2eTest, AConfigurationThatCannotBeReadLeavesTheDaemonUnconfiguredAndQuiet) {
  // Each case makes the configuration unreadable: "" writes no file; the others give a missing
  // vaultDirectory, truncated JSON, an invalid UTF-8 byte, a null developerMode, and a directory
  // in the file's place.
  const std::string cases[] = {
      "",
      R"({"developerMode":true})",
      R"({"vaultDirectory":"/v","developerMode":true)",
      "{\"vaultDirectory\":\"/v\xff\",\"developerMode\":true}",
      R"({"vaultDirectory":"/v","developerMode":null})",
      "directory",
  };
  for (const auto& text : cases) {
    // Each case starts from an empty state directory.
    std::filesystem::remove_all(state);
    if (text == "directory") {
      std::filesystem::create_directories(state + "/notes-sync.json");
    } else if (!text.empty()) {
      writeConfig(text);
    }
    auto daemon = start();
    EXPECT_EQ(command("set-key", keyPayload(false)), R"({"ok":true})");
    runSync();
    EXPECT_TRUE(outcomeBecomes("not configured")) << text;
    stop(*daemon);
    // The single warning is all the daemon writes, whatever the case.
    EXPECT_EQ(daemon->standardOutput(),
              "WARNING [CalendarSharing] Notes daemon: no notes-sync.json; nothing to sync until the app "
              "writes one\n")
        << text;
  }
}

TEST_F(NotesSyncE2eTest, DeveloperModeWritesTheDebugLines) {
  // The same run with developer mode off and then on; the debug lines must appear exactly when it
  // is on.
  for (const bool developer : {false, true}) {
    std::filesystem::remove_all(state);
    writeConfig(config(developer));
    auto daemon = start();
    EXPECT_EQ(command("set-key", keyPayload(false)), R"({"ok":true})");
    runSync();
    EXPECT_TRUE(outcomeBecomes("the vault did not open"));
    stop(*daemon);
    const std::string out = daemon->standardOutput();
    EXPECT_EQ(
        out.find("DEBUG [CalendarSharing] Notes daemon: the app handed over the key\n") != std::string::npos,
        developer)
        << out;
    EXPECT_EQ(out.find("DEBUG [CalendarSharing] Notes daemon: the vault did not open\n") != std::string::npos,
              developer)
        << out;
    // Whether developer mode is on or off, the key itself is never logged.
    EXPECT_EQ(out.find("AAECAwQF"), std::string::npos);
  }
}

}  // namespace
}  // namespace vostrelle::testing
