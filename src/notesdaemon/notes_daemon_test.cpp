#include "notesdaemon/notes_daemon.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "daemon/daemon_runtime.h"
#include "daemon/path_watcher.h"
#include "daemon/task_scope.h"
#include "diagnostics/test_support.h"
#include "fs/save_timing.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/native_file_storage.h"
#include "logging/logger.h"
#include "notesdaemon/headless_vault.h"
#include "notesdaemon/test_support.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/sync_exception.h"
#include "testing/relay/test_relay.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::notesdaemon {
namespace {

using namespace std::chrono_literals;
using daemon::RunReason;
using daemon::Trigger;
using linked::NotesDaemonConfig;
using linked::NotesDaemonState;
using notes::NoteSyncSummary;
using test::errorMessageOf;
using test::eventually;
using Kind = SyncOutcome::Kind;

const std::string kId = "app.vostrelle.notes-sync";
const std::string kService = "Vostrelle Notes Sync";
constexpr std::int64_t kT0 = 1765584000000;  // 2025-12-13 00:00 UTC
constexpr std::int64_t kMinute = 60000;

std::string keyPayload(const std::string& base64, bool keep) {
  return R"({"rootKey":")" + base64 + R"(","keepInKeychain":)" + (keep ? "true" : "false") + "}";
}
const std::string kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
SecretBytes keyABytes() {
  SecretBytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}
const std::string kKeyB = "/////w==";  // ff ff ff ff

// A vault that answers scripted outcomes. syncOnce can be told to block until released or until
// its HTTP client is closed, as a relay round that hangs does.
class FakeVault final : public OpenedVault {
 public:
  void start() override {
    ++starts;
    if (failStart) throw StateError("snapshot failed");
  }
  SyncOutcome syncOnce(bool full) override {
    std::unique_lock lock(mutex_);
    fulls.push_back(full);
    if (hang) {
      inRound = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return closed || released; });
      inRound = false;
      if (closed) throw StateError("the relay's HTTP client is closed");
    }
    if (failSync) throw StateError("relay said no");
    SyncOutcome next = outcomes.empty() ? SyncOutcome{} : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    return next;
  }
  void closeHttpClient() noexcept override {
    std::lock_guard lock(mutex_);
    closed = true;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    released = true;
    changed_.notify_all();
  }
  bool waitInRound() {
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return inRound;
    });
  }
  bool isClosed() {
    std::lock_guard lock(mutex_);
    return closed;
  }

  std::atomic<int> starts{0};
  std::vector<bool> fulls;
  std::deque<SyncOutcome> outcomes;
  bool failStart = false;
  bool failSync = false;
  bool hang = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inRound = false;
  bool closed = false;
  bool released = false;
};

class NotesDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useSessionBus(keyring.available() ? keyring.busAddress() : test::unreachableSessionBus());
    logger::LoggerConfiguration::setDebugEnabled([] { return true; });
  }
  void TearDown() override {
    logger::LoggerConfiguration::setDebugEnabled([] { return false; });
  }
  void needKeyring() {
    if (!keyring.available()) GTEST_SKIP() << keyring.problem();
  }

  NotesDaemonConfig config(std::optional<std::string> notes = std::nullopt) {
    return NotesDaemonConfig{dir / "vault", std::move(notes), false};
  }

  // Each opening hands out the next of `vaults`, or a fresh one; `openerAnswer` can make it
  // answer none or fail instead.
  std::unique_ptr<NotesDaemon> make(std::optional<NotesDaemonConfig> configuration,
                                    NotesDaemonOptions options = {}) {
    if (!options.clock) options.clock = [this] { return clock.load(); };
    options.keychainTimeout = 5s;
    return std::make_unique<NotesDaemon>(
        std::move(configuration), kId,
        [this](const VaultToOpen& request) -> std::shared_ptr<OpenedVault> {
          std::lock_guard lock(openMutex);
          openings.push_back(request);
          openedKeys.push_back(toSecret(request.rootKey));
          if (openerAnswer == "none") return nullptr;
          if (openerAnswer == "refuse") throw VaultNotOpened("the root key does not open this vault");
          if (openerAnswer == "fail") throw StateError("disk on fire");
          vaults.push_back(std::make_shared<FakeVault>());
          if (nextVault) nextVault(*vaults.back());
          return vaults.back();
        },
        std::move(options));
  }

  static NotesDaemonState status(NotesDaemon& d) { return d.status(); }
  // The log of the paths the daemon's watch of its "Events" folder sees change; null where the
  // daemon has no such watch.
  static std::shared_ptr<files::PathChangeLog> eventsChanges(NotesDaemon& d) {
    const auto triggers = d.job()->triggers();
    const auto* watched =
        triggers.size() == 3 ? std::get_if<Trigger::PathChanged>(&triggers[2].value()) : nullptr;
    return watched ? watched->changes : nullptr;
  }

  test::PrivateSecretService keyring;
  test::ScratchDirectory dir;
  test::RecordedLog log;
  Keychain keychain{5s};
  std::atomic<std::int64_t> clock{kT0};
  std::string openerAnswer = "vault";
  std::function<void(FakeVault&)> nextVault;
  std::vector<VaultToOpen> openings;
  std::vector<SecretBytes> openedKeys;
  std::vector<std::shared_ptr<FakeVault>> vaults;
  std::mutex openMutex;  // the job's thread opens while the test watches

  // The vault the job opened, once it has opened one.
  std::shared_ptr<FakeVault> openedVault() {
    std::shared_ptr<FakeVault> vault;
    eventually([&] {
      std::lock_guard lock(openMutex);
      if (!vaults.empty()) vault = vaults.back();
      return vault != nullptr;
    });
    return vault;
  }
};

TEST_F(NotesDaemonTest, TriggersFollowTheConfiguration) {
  auto none = make(std::nullopt);
  const std::vector<Trigger> two{Trigger::AtStart{}, Trigger::Every(1min, 1min)};
  EXPECT_EQ(none->job()->triggers(), two);
  EXPECT_EQ(none->job()->name(), "sync");
  EXPECT_EQ(log.matching("notes-sync.json"),
            std::vector<std::string>{"WARNING CalendarSharing Notes daemon: no notes-sync.json; nothing to "
                                     "sync until the app writes one"});
  EXPECT_EQ(make(config())->job()->triggers(), two);

  const std::string notes = dir / "notes";
  auto withNotes = make(config(notes));
  auto three = two;
  // The watch of "Events" comes with a log of the paths it sees change.
  const auto triggers = withNotes->job()->triggers();
  ASSERT_EQ(triggers.size(), 3u);
  const auto* watched = std::get_if<Trigger::PathChanged>(&triggers[2].value());
  ASSERT_NE(watched, nullptr);
  EXPECT_NE(watched->changes, nullptr);
  three.emplace_back(Trigger::PathChanged{notes + "/Events", 3s, watched ? watched->changes : nullptr});
  EXPECT_EQ(triggers, three);
  // Nothing is made before a run has seen whether the folder ever held notes.
  EXPECT_FALSE(std::filesystem::exists(notes));

  std::vector<std::string> names;
  for (const auto& [name, command] : withNotes->commands()) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"set-key", "clear-key", "app-syncing", "app-idle", "notes-status"}));
}

TEST_F(NotesDaemonTest, RunsThatCannotReachTheVaultEndWithAShortOutcome) {
  auto unconfigured = make(std::nullopt);
  unconfigured->sync(RunReason::Start);
  EXPECT_EQ(status(*unconfigured),
            (NotesDaemonState{false, false, false, false, std::nullopt, "no key", std::nullopt}));
  unconfigured->setKey(keyPayload(kKeyA, false));
  unconfigured->sync(RunReason::Start);
  EXPECT_EQ(status(*unconfigured).lastOutcome, "not configured");

  auto d = make(config(dir / "notes"));
  d->sync(RunReason::Start);
  EXPECT_EQ(status(*d),
            (NotesDaemonState{false, false, false, false, std::nullopt, "no key", dir / "notes"}));
  d->setKey(keyPayload(kKeyA, false));
  d->appSyncing();
  d->sync(RunReason::Requested);
  EXPECT_EQ(status(*d).lastOutcome, "the app is syncing");
  EXPECT_TRUE(status(*d).appSyncing);
  clock += 300000 - 1;
  d->sync(RunReason::Schedule);
  EXPECT_EQ(status(*d).lastOutcome, "the app is syncing");
  clock += 1;  // the hold ends five minutes after it was asked for
  EXPECT_FALSE(status(*d).appSyncing);

  openerAnswer = "none";
  d->sync(RunReason::Schedule);
  d->sync(RunReason::Schedule);
  EXPECT_EQ(status(*d).lastOutcome, "the vault did not open");
  EXPECT_EQ(openings.size(), 2u);  // nothing was kept, so each run tries again
  openerAnswer = "refuse";
  d->sync(RunReason::Schedule);
  d->sync(RunReason::Schedule);
  // The outcome is the fixed text; why is logged, once while the reason stays the same.
  EXPECT_EQ(status(*d).lastOutcome, "the vault did not open");
  EXPECT_EQ(log.matching("WARNING CalendarSharing Notes daemon: the vault did not open"),
            std::vector<std::string>{
                "WARNING CalendarSharing Notes daemon: the vault did not open: the root key does not open "
                "this vault"});
  EXPECT_EQ(status(*d).lastSyncAtMillis, std::nullopt);
  EXPECT_EQ(openings.back().vaultDirectory, dir / "vault");
  EXPECT_EQ(openings.back().notesFolder, dir / "notes");
  EXPECT_EQ(openedKeys.back(), keyABytes());
}

TEST_F(NotesDaemonTest, EveryOutcomeIsAFixedTextOrTheCounts) {
  // The texts the application may compare: the set every run ends with, and the ones added for
  // a relay that removed this device and for a notes folder that is not there or not the one in
  // step. Counts are the only other form.
  const std::set<std::string> fixed = {"the app is syncing",
                                       "no key",
                                       "not configured",
                                       "the vault did not open",
                                       "nothing new",
                                       "not linked",
                                       "locked by the phone",
                                       "unlinked by the phone",
                                       "removed by the relay, syncing stopped",
                                       "the notes folder is missing or unreadable",
                                       "waiting for the \"Events\" folder the notes were in step with"};
  const std::regex counts(
      "(wrote|removed|shared|merged|kept both for|could not write) [1-9][0-9]*"
      "(, (wrote|removed|shared|merged|kept both for|could not write) [1-9][0-9]*)*");
  struct Case {
    std::string setUp;
    std::optional<SyncOutcome> outcome;
    std::string text;
  };
  const Case cases[] = {
      {"no key", std::nullopt, "no key"},
      {"app syncing", std::nullopt, "the app is syncing"},
      {"not ready", std::nullopt, "the vault did not open"},
      {"refused", std::nullopt, "the vault did not open"},
      {"", SyncOutcome{Kind::Synced, {}, std::nullopt}, "nothing new"},
      {"", SyncOutcome{Kind::Synced, {}, NoteSyncSummary{}}, "nothing new"},
      {"", SyncOutcome{Kind::Synced, {2, 0, 0, 0, 0}, NoteSyncSummary{1, 0, 0, 0, 1}}, "wrote 3, merged 1"},
      {"", SyncOutcome{Kind::Synced, {}, NoteSyncSummary{0, 0, 2, 1, 0}}, "shared 2, kept both for 1"},
      {"", SyncOutcome{Kind::Synced, {1, 4, 9, 9, 9}, std::nullopt}, "wrote 1, removed 4"},
      {"", SyncOutcome{Kind::Synced, {0, 0, 3, 0, 0}, std::nullopt},
       "nothing new"},  // no count that the text shows
      {"", SyncOutcome{Kind::Synced, {0, 1, 0, 0, 0}, NoteSyncSummary{1, 1, 1, 1, 1}},
       "wrote 1, removed 2, shared 1, merged 1, kept both for 1"},
      {"", SyncOutcome{Kind::Synced, {2147483647, 0, 0, 0, 0}, NoteSyncSummary{1, 0, 0, 0, 0}},
       "wrote 2147483648"},
      // Notes left as they were: a failed read or write, or a refused path, after the parts.
      {"", SyncOutcome{Kind::Synced, {0, 0, 0, 0, 0, 0, 3}, std::nullopt}, "could not write 3"},
      {"", SyncOutcome{Kind::Synced, {0, 0, 0, 0, 0, 1, 1}, NoteSyncSummary{0, 0, 0, 0, 0, 0, 2}},
       "could not write 4"},
      {"", SyncOutcome{Kind::Synced, {1, 0, 0, 0, 0, 0, 0}, NoteSyncSummary{0, 0, 1, 0, 0, 0, 1}},
       "wrote 1, shared 1, could not write 1"},
      {"", SyncOutcome{Kind::Synced, {1, 0, 0, 0, 0, 0, 2}, std::nullopt}, "wrote 1, could not write 2"},
      {"", SyncOutcome{Kind::NotLinked, {}, std::nullopt}, "not linked"},
      {"", SyncOutcome{Kind::RemovedByRelay, {}, std::nullopt}, "removed by the relay, syncing stopped"},
      {"", SyncOutcome{Kind::NotesFolderUnavailable, {}, std::nullopt},
       "the notes folder is missing or unreadable"},
      {"", SyncOutcome{Kind::NotesFolderReplaced, {}, std::nullopt},
       "waiting for the \"Events\" folder the notes were in step with"},
      {"", SyncOutcome{Kind::LockRequested, {}, std::nullopt}, "locked by the phone"},
      {"", SyncOutcome{Kind::Unlinked, {}, std::nullopt}, "unlinked by the phone"},
  };
  auto unconfigured = make(std::nullopt);
  unconfigured->setKey(keyPayload(kKeyA, false));
  unconfigured->sync(RunReason::Requested);
  std::vector<std::string> seen{*status(*unconfigured).lastOutcome};
  EXPECT_EQ(seen.back(), "not configured");
  for (const auto& c : cases) {
    auto d = make(config());
    if (c.setUp != "no key") d->setKey(keyPayload(kKeyA, false));
    if (c.setUp == "app syncing") d->appSyncing();
    openerAnswer = c.setUp == "not ready" ? "none" : c.setUp == "refused" ? "refuse" : "vault";
    nextVault = [&](FakeVault& v) {
      if (c.outcome) v.outcomes.push_back(*c.outcome);
    };
    clock += 1;
    d->sync(RunReason::Requested);
    seen.push_back(status(*d).lastOutcome.value_or(""));
    EXPECT_EQ(seen.back(), c.text) << c.setUp;
    if (c.outcome) {
      EXPECT_EQ(status(*d).lastSyncAtMillis, clock.load()) << c.text;
    }
  }
  for (const auto& text : seen) {
    EXPECT_TRUE(fixed.contains(text) || std::regex_match(text, counts)) << text;
  }
  EXPECT_EQ(log.matching("Notes daemon: wrote 3, merged 1"),
            std::vector<std::string>{"DEBUG CalendarSharing Notes daemon: wrote 3, merged 1"});
}

TEST_F(NotesDaemonTest, ALockRequestOrAnUnlinkDropsTheKeyAndItsKeyringItem) {
  needKeyring();
  for (const auto& [kind, text] : {std::pair{Kind::LockRequested, "locked by the phone"},
                                   std::pair{Kind::Unlinked, "unlinked by the phone"}}) {
    auto d = make(config());
    d->setKey(keyPayload(kKeyA, true));
    ASSERT_TRUE(keychain.load(kService, kId));
    nextVault = [kind = kind](FakeVault& v) { v.outcomes.push_back({kind, {}, std::nullopt}); };
    d->sync(RunReason::Start);
    EXPECT_EQ(status(*d), (NotesDaemonState{false, false, false, false, kT0, text, std::nullopt}));
    EXPECT_TRUE(vaults.back()->isClosed());
    EXPECT_EQ(keychain.load(kService, kId), std::nullopt);
    d->sync(RunReason::Start);
    EXPECT_EQ(status(*d).lastOutcome, "no key");
  }
}

TEST_F(NotesDaemonTest, AFullCheckRunsAtStartOnRequestAndEveryFifteenMinutes) {
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, false));
  nextVault = [](FakeVault& v) { v.outcomes.push_back({Kind::NotLinked, {}, std::nullopt}); };
  d->sync(RunReason::Start);  // not synced: the full check does not count
  clock += kMinute;
  d->sync(RunReason::Schedule);
  clock += kMinute;
  d->sync(RunReason::Schedule);
  clock += kMinute;
  d->sync(RunReason::PathChanged);
  clock += 14 * kMinute;
  d->sync(RunReason::Schedule);
  clock += kMinute - 1;
  d->sync(RunReason::Schedule);
  clock += 1;
  d->sync(RunReason::Schedule);
  clock -= 60 * kMinute;  // the clock went back
  d->sync(RunReason::Schedule);
  d->sync(RunReason::Requested);
  ASSERT_EQ(vaults.size(), 1u);  // opened once, kept
  EXPECT_EQ(vaults[0]->starts, 1);
  EXPECT_EQ(vaults[0]->fulls, (std::vector<bool>{true, true, false, true, false, false, true, false, true}));
}

// The heap a run frees is what the next run's writes take up again: it is kept while runs change
// notes a few minutes apart, and given back at the end of each run that finds no note changed for
// the idle time.
TEST_F(NotesDaemonTest, FreedMemoryGoesBackOnlyOnceNoRunHasChangedANoteForAWhile) {
  int givenBack = 0;
  NotesDaemonOptions options;
  options.giveBackMemory = [&] { ++givenBack; };
  auto d = make(config(), std::move(options));
  d->setKey(keyPayload(kKeyA, false));
  const std::int64_t idle = std::chrono::milliseconds(NotesDaemon::IDLE_BEFORE_GIVING_BACK).count();
  const SyncOutcome quiet{};
  const SyncOutcome sharedEdit{Kind::Synced, {}, NoteSyncSummary{0, 0, 1, 0, 0}};
  const SyncOutcome wroteEdit{Kind::Synced, {1, 0, 0, 0, 0}, std::nullopt};
  const SyncOutcome unshownChange{Kind::Synced, {0, 0, 3, 0, 0}, std::nullopt};
  struct Step {
    std::int64_t advance;
    RunReason reason;
    SyncOutcome outcome;
    bool givesBack;
    std::string why;
  };
  const Step steps[] = {
      {0, RunReason::Start, quiet, true, "no note changed since the daemon started"},
      {kMinute, RunReason::PathChanged, sharedEdit, false, "shared an edit"},
      {kMinute, RunReason::Schedule, wroteEdit, false, "wrote an edit"},
      {kMinute, RunReason::Schedule, quiet, false, "a minute after a change"},
      {idle - kMinute - 1, RunReason::Schedule, quiet, false, "just short of the idle time"},
      {1, RunReason::Schedule, quiet, true, "the idle time after the last change"},
      {kMinute, RunReason::Schedule, quiet, true, "still idle"},
      {kMinute, RunReason::Requested, unshownChange, false, "a change the outcome's text does not show"},
      {-60 * kMinute, RunReason::Schedule, quiet, true, "a clock that went back"},
  };
  nextVault = [&](FakeVault& v) {
    for (const auto& step : steps) v.outcomes.push_back(step.outcome);
  };
  for (const auto& step : steps) {
    clock += step.advance;
    const int before = givenBack;
    d->sync(step.reason);
    EXPECT_EQ(givenBack - before, step.givesBack ? 1 : 0) << step.why;
  }
}

// A notes folder that is a link, pointed at another folder: no change below "Events" is told
// of it, yet a scheduled run that checks nothing finds that the watch looks at the folder the
// link led to before; the watch is set up again, which wakes the job for a check.
TEST_F(NotesDaemonTest, AScheduledRunFindsTheNotesFolderPointedElsewhere) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "one/Events");
  fs::create_directories(dir / "two/Events");
  const std::string notes = dir / "notes";
  fs::create_directory_symlink(dir / "one", notes);
  auto d = make(config(notes));
  const auto changes = eventsChanges(*d);
  ASSERT_NE(changes, nullptr);
  std::atomic<int> wakeUps{0};
  auto watcher = daemon::PathWatcher::start(
      notes + "/Events", [&] { ++wakeUps; }, 50ms, changes);
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);

  fs::create_directory_symlink(dir / "two", notes + ".new");
  fs::rename(notes + ".new", notes);
  clock += kMinute;
  d->sync(RunReason::Schedule);
  EXPECT_TRUE(eventually([&] { return wakeUps.load() > 0; }));
  EXPECT_FALSE(changes->take().whole());
  EXPECT_EQ(vaults.back()->fulls, (std::vector<bool>{true, false}));
}

// Where the watch of "Events" is short of folders (the user's inotify watches used up), no
// change there wakes a run: every scheduled run checks, with one warning that names the
// limit, until the watch is whole again.
TEST_F(NotesDaemonTest, AScheduledRunChecksWhileTheWatchIsShortOfFolders) {
  namespace fs = std::filesystem;
  const std::string notes = dir / "notes";
  fs::create_directories(notes + "/Events/Lunch");
  fs::create_directories(notes + "/Events/Dinner");
  auto d = make(config(notes));
  const auto changes = eventsChanges(*d);
  ASSERT_NE(changes, nullptr);
  std::atomic<bool> refuse{true};
  auto watcher = daemon::PathWatcher::start(
      notes + "/Events", [] {}, 50ms, changes,
      [&](int inotify, const char* path, std::uint32_t mask) {
        if (refuse && path == notes + "/Events/Dinner") {
          errno = ENOSPC;
          return -1;
        }
        return ::inotify_add_watch(inotify, path, mask);
      });
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);
  for (int run = 0; run < 3; ++run) {
    clock += kMinute;
    d->sync(RunReason::Schedule);
  }
  EXPECT_EQ(vaults.back()->fulls, (std::vector<bool>{true, true, true, true}));
  const auto warnings = log.matching("Notes daemon: not every folder");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_TRUE(warnings[0].starts_with("WARNING CalendarSharing Notes daemon: not every folder below " +
                                      notes + "/Events can be watched"))
      << warnings[0];

  // The check's look at the watch asks for the folder again; once it has it (and a check has
  // gone over what changed there meanwhile), scheduled runs check on the quarter hour again.
  refuse = false;
  ASSERT_TRUE(eventually([&] {
    clock += kMinute;
    d->sync(RunReason::Schedule);
    return !vaults.back()->fulls.back();
  }));
  EXPECT_TRUE(changes->watchesAll());
  EXPECT_EQ(log.matching("Notes daemon: not every folder").size(), 1u);
}

// A note of one name given a second name outside "Events" and edited through it: no watch is
// told of either, so no run is woken, and a scheduled run does not look at every note for it
// (that would cost every run the whole folder). The full check on the quarter hour finds the
// edit and has the watcher look at every note, which watches the note from then: a further
// edit through that name wakes a run.
TEST_F(NotesDaemonTest, AnEditThroughANameMadeOutsideIsFoundByTheFullCheckAndWatchedFromThen) {
  namespace fs = std::filesystem;
  const std::string notes = dir / "notes";
  fs::create_directories(notes + "/Events/Lunch");
  std::ofstream(notes + "/Events/Lunch/agenda.md") << "Soup\n";
  std::ofstream(notes + "/Events/Lunch/menu.md") << "Fish\n";
  auto d = make(config(notes));
  const auto changes = eventsChanges(*d);
  ASSERT_NE(changes, nullptr);
  std::atomic<int> wakeUps{0};
  auto watcher = daemon::PathWatcher::start(
      notes + "/Events", [&] { ++wakeUps; }, 50ms, changes);
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);
  // The watcher wakes for a change only once the look the full check asked for is through.
  fs::rename(notes + "/Events/Lunch/menu.md", notes + "/Events/Lunch/dinner menu.md");  // one wake-up
  ASSERT_TRUE(eventually([&] { return wakeUps.load() == 1; }));
  clock += kMinute;
  d->sync(RunReason::Schedule);

  fs::create_hard_link(notes + "/Events/Lunch/agenda.md", dir / "agenda backup.md");
  std::ofstream(dir / "agenda backup.md", std::ios::trunc) << "Soup\nBread\n";
  clock += kMinute;
  d->sync(RunReason::Schedule);
  clock += NotesDaemon::FULL_CHECK_INTERVAL_MILLIS;
  d->sync(RunReason::Schedule);
  // The check of what the rename changed, which this vault answers by its full check; the
  // scheduled run after the edit, which checks nothing; the full check.
  EXPECT_EQ(vaults.back()->fulls, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(wakeUps.load(), 1);

  EXPECT_TRUE(eventually([&] { return changes->holdsChanges(); }));  // the note the look found
  std::ofstream(dir / "agenda backup.md", std::ios::trunc) << "Soup\nBread\nCheese\n";
  EXPECT_TRUE(eventually([&] { return wakeUps.load() > 1; }));
}

// A run that left notes in which a save went on asks for the run that takes them up once they
// have settled, instead of waiting for each; a run the watch woke, as the one asked for is,
// asks for none: saves still going on wake the job through the watch once they stop.
TEST_F(NotesDaemonTest, ARunThatLeftNotesSettlingAsksForALaterRun) {
  auto d = make(config());
  NoteSyncSummary settling;
  settling.settling = 2;
  nextVault = [&](FakeVault& v) {
    for (const auto* outcome : {&settling, &settling, &settling, &settling}) {
      v.outcomes.push_back(SyncOutcome{Kind::Synced, NoteSyncSummary{}, *outcome});
      v.outcomes.push_back(SyncOutcome{Kind::Synced, NoteSyncSummary{}, NoteSyncSummary{}});
    }
  };
  d->setKey(keyPayload(kKeyA, false));
  const std::optional<std::chrono::nanoseconds> settle(files::kSaveTiming.saveSettle);
  for (const auto reason : {RunReason::Start, RunReason::Requested, RunReason::Schedule}) {
    EXPECT_EQ(d->sync(reason), settle);
    EXPECT_EQ(status(*d).lastOutcome, "nothing new");
    EXPECT_EQ(d->sync(RunReason::PathChanged), std::nullopt);
  }
  EXPECT_EQ(d->sync(RunReason::PathChanged), std::nullopt);
}

// A check takes what the watch logged. Where it fails, or leaves a note in which a save went on,
// the next run checks whatever woke it: the watch's wake-up for what it took may reach the job
// as a scheduled run. A check that went through leaves scheduled runs to what the log holds.
TEST_F(NotesDaemonTest, AScheduledRunChecksWhatTheCheckBeforeItTookAndDidNotFinish) {
  namespace fs = std::filesystem;
  const std::string notes = dir / "notes";
  fs::create_directories(notes + "/Events/Lunch");
  auto d = make(config(notes));
  const auto changes = eventsChanges(*d);
  ASSERT_NE(changes, nullptr);
  auto watcher = daemon::PathWatcher::start(
      notes + "/Events", [] {}, 50ms, changes);
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);
  ASSERT_TRUE(eventually([&] { return !changes->holdsChanges(); }));
  auto& vault = *vaults.back();
  NoteSyncSummary settling;
  settling.settling = 1;
  const struct {
    const char* name;
    std::optional<SyncOutcome> outcome;  // none: the check fails
    bool checksAfter;
  } cases[] = {
      {"went through", SyncOutcome{Kind::Synced, NoteSyncSummary{}, NoteSyncSummary{}}, false},
      {"left a note settling", SyncOutcome{Kind::Synced, NoteSyncSummary{}, settling}, true},
      {"failed", std::nullopt, true},
  };
  int save = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(notes + "/Events/Lunch/agenda.md") << "Soup " << ++save << "\n";
    ASSERT_TRUE(eventually([&] { return changes->holdsChanges(); }));
    vault.failSync = !c.outcome;
    if (c.outcome) vault.outcomes.push_back(*c.outcome);
    try {
      d->sync(RunReason::PathChanged);
    } catch (const StateError&) {
    }
    vault.failSync = false;
    ASSERT_TRUE(vault.fulls.back());  // the check of what the watch logged
    d->sync(RunReason::Schedule);
    EXPECT_EQ(vault.fulls.back(), c.checksAfter);
    d->sync(RunReason::Schedule);
    EXPECT_FALSE(vault.fulls.back());  // once a check went through
  }
}

TEST_F(NotesDaemonTest, TheOpenedVaultIsKeptUntilACommandForgetsIt) {
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);
  d->sync(RunReason::Schedule);
  EXPECT_EQ(vaults.size(), 1u);
  using Command = void (NotesDaemon::*)();
  for (Command command : {&NotesDaemon::appSyncing, &NotesDaemon::appIdle}) {
    const auto before = vaults.size();
    (d.get()->*command)();
    EXPECT_TRUE(vaults.back()->isClosed());
    d->appIdle();
    d->sync(RunReason::Schedule);
    EXPECT_EQ(vaults.size(), before + 1);
  }
  d->setKey(keyPayload(kKeyB, false));
  EXPECT_TRUE(vaults.back()->isClosed());
  EXPECT_EQ(status(*d).lastOutcome, std::nullopt);
  d->sync(RunReason::Schedule);
  EXPECT_EQ(openedKeys.back(), (SecretBytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(openings.back().keySetAtMillis, kT0);

  // A failed round keeps the vault; a failed start or opening keeps nothing, and no outcome moves.
  vaults.back()->failSync = true;
  EXPECT_EQ(errorMessageOf<StateError>([&] { d->sync(RunReason::Schedule); }), "relay said no");
  EXPECT_EQ(status(*d).lastOutcome, "nothing new");
  vaults.back()->failSync = false;
  d->sync(RunReason::Schedule);
  const auto kept = vaults.size();
  d->clearKey();
  d->setKey(keyPayload(kKeyA, false));
  nextVault = [](FakeVault& v) { v.failStart = true; };
  EXPECT_EQ(errorMessageOf<StateError>([&] { d->sync(RunReason::Schedule); }), "snapshot failed");
  EXPECT_EQ(errorMessageOf<StateError>([&] { d->sync(RunReason::Schedule); }), "snapshot failed");
  EXPECT_EQ(vaults.size(), kept + 2);
  openerAnswer = "fail";
  EXPECT_EQ(errorMessageOf<StateError>([&] { d->sync(RunReason::Schedule); }), "disk on fire");
  EXPECT_EQ(status(*d).lastOutcome, std::nullopt);
}

TEST_F(NotesDaemonTest, ARefusedPayloadLeavesTheHeldKeyAsItWas) {
  needKeyring();
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, true));
  d->sync(RunReason::Start);
  struct Case {
    std::optional<std::string> payload;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "set-key needs a payload"},
      {R"({"rootKey":"/////w=="})", "NotesDaemonKey: missing required key \"keepInKeychain\""},
      {R"({"rootKey":"/////w==","keepInKeychain":true)", ""},
      {keyPayload("/////w=", true), ""},
      {keyPayload("////\\n/w==", true), ""},
      {keyPayload("", true), "set-key needs a non-empty root key"},
      {keyPayload("", false), "set-key needs a non-empty root key"},
  };
  for (const auto& c : cases) {
    const std::string message = errorMessageOf([&] { d->setKey(c.payload); });
    EXPECT_NE(message, test::kNoError);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find("////"), std::string::npos) << message;
  }
  EXPECT_EQ(status(*d), (NotesDaemonState{true, false, true, false, kT0, "nothing new", std::nullopt}));
  EXPECT_EQ(keychain.load(kService, kId), keyABytes());
  EXPECT_FALSE(vaults.back()->isClosed());
  d->sync(RunReason::Requested);
  EXPECT_EQ(vaults.size(), 1u);
}

TEST_F(NotesDaemonTest, TheKeyringKeepsTheKeyAcrossARestartOnlyWhenAsked) {
  needKeyring();
  {
    auto d = make(config());
    d->setKey(keyPayload(kKeyA, true));
    EXPECT_EQ(status(*d),
              (NotesDaemonState{true, false, true, false, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(log.matching("handed over"),
              std::vector<std::string>{
                  "DEBUG CalendarSharing Notes daemon: the app handed over the key, kept in the Keychain"});
  }
  clock += kMinute;
  auto restarted = make(config());
  EXPECT_EQ(status(*restarted),
            (NotesDaemonState{true, true, true, false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(log.matching("came back").size(), 1u);
  restarted->sync(RunReason::Start);
  EXPECT_EQ(openedKeys.back(), keyABytes());
  EXPECT_EQ(openings.back().keySetAtMillis, kT0 + kMinute);

  restarted->setKey(keyPayload(kKeyB, false));
  EXPECT_EQ(status(*restarted),
            (NotesDaemonState{true, false, false, false, kT0 + kMinute, std::nullopt, std::nullopt}));
  EXPECT_EQ(keychain.load(kService, kId), std::nullopt);
  EXPECT_EQ(status(*make(config())).hasKey, false);

  restarted->clearKey();
  restarted->clearKey();
  EXPECT_FALSE(status(*restarted).hasKey);
}

TEST_F(NotesDaemonTest, AKeyringRefusalIsAnsweredAndNeverReportedAsKept) {
  needKeyring();
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, true));
  keyring.stopKeyring();
  EXPECT_EQ(errorMessageOf<StateError>([&] { d->setKey(keyPayload(kKeyB, true)); }),
            "the Keychain refused the key; it is held only until the daemon stops");
  EXPECT_EQ(status(*d),
            (NotesDaemonState{true, false, false, false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(log.matching("refused"),
            std::vector<std::string>{"WARNING CalendarSharing Notes daemon: the Keychain refused the key"});
  d->sync(RunReason::Start);
  EXPECT_EQ(openedKeys.back(), (SecretBytes{0xff, 0xff, 0xff, 0xff}));
}

TEST_F(NotesDaemonTest, CommandsAreAnsweredWhileARoundHangs) {
  NotesDaemonOptions options;
  options.statusWait = 200ms;
  auto d = make(config(), options);
  d->setKey(keyPayload(kKeyA, false));
  d->sync(RunReason::Start);
  vaults.back()->hang = true;
  std::string jobError;
  std::thread job([&] { jobError = errorMessageOf<StateError>([&] { d->sync(RunReason::Requested); }); });
  ASSERT_TRUE(vaults.back()->waitInRound());
  // Status reports the last settled run without waiting for this one.
  EXPECT_EQ(status(*d).lastOutcome, "nothing new");
  d->clearKey();
  job.join();
  EXPECT_EQ(jobError, "the relay's HTTP client is closed");
  EXPECT_FALSE(status(*d).hasKey);
}

TEST_F(NotesDaemonTest, ACommandDuringARunIsAnsweredWhenItsOutcomeIsSettled) {
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, false));
  nextVault = [](FakeVault& v) {
    v.hang = true;
    v.outcomes.push_back({Kind::Synced, {1, 0, 0, 0, 0}, std::nullopt});
  };
  std::thread job([&] { d->sync(RunReason::Start); });
  const auto vault = openedVault();
  ASSERT_TRUE(vault && vault->waitInRound());
  std::optional<NotesDaemonState> seen;
  std::thread command([&] { seen = d->status(); });
  vault->release();
  command.join();
  job.join();
  EXPECT_EQ(seen->lastOutcome, "wrote 1");
}

TEST_F(NotesDaemonTest, StoppingTheJobEndsARoundThatHangs) {
  auto d = make(config());
  d->setKey(keyPayload(kKeyA, false));
  nextVault = [](FakeVault& v) { v.hang = true; };
  std::stop_source stop;
  std::string jobError;
  std::thread job(
      [&] { jobError = errorMessageOf<StateError>([&] { d->sync(RunReason::Start, stop.get_token()); }); });
  const auto vault = openedVault();
  ASSERT_TRUE(vault && vault->waitInRound());
  stop.request_stop();
  job.join();
  EXPECT_EQ(jobError, "the relay's HTTP client is closed");
}

// The real vault on disk, shared with the desktop application, and a relay on loopback: the
// application writes another copy of an envelope the daemon has applied (the same change sealed
// again) while the daemon holds the vault. The daemon reads its lanes afresh rather than failing
// every run over the envelope it no longer finds.
TEST_F(NotesDaemonTest, ALaneRecordTheApplicationChangedUnderTheHeldVaultIsReadAfresh) {
  vostrelle::testing::TestRelay relay;
  const auto shared =
      vostrelle::testing::SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl());
  shared.putEvent(0, "event-1", "Team lunch", "2026-12-14");
  const auto& a = shared.devices()[0];
  NotesDaemonOptions options;
  options.clock = [this] { return clock.load(); };
  NotesDaemon daemon(NotesDaemonConfig{a.directory, dir / "notes-a", false}, kId, headlessVaultOpener(),
                     options);
  daemon.setKey(keyPayload(encodeBase64(a.rootKey), false));
  daemon.sync(RunReason::Requested);
  const std::string lane = "device-" + a.deviceId;
  ASSERT_EQ(relay.laneEnvelopes(shared.slotId(), lane).size(), 1u);

  // The application seals the same change again in place of the one the daemon applied.
  const sharing::storage::sealed::SealedStore store(kiv::provider(), a.rootKey,
                                                    std::make_shared<linked::NativeFileStorage>(a.directory));
  const std::string entry = sharing::storage::sealed::SealedLaneStore::entryName(lane, 0);
  const auto applied = sharing::sync::LaneEnvelope::deserialise(
      std::make_shared<const Bytes>(exposeSecret(*store.get(entry))));
  const auto keys = shared.open(0).store->calendarKeys();
  const auto again = sharing::sync::testing::sealedEnvelope(
      shared.calendarId(), lane, 0, applied.epoch(), *keys->get(applied.epoch()),
      sharing::sync::testing::payloadOf(applied, *keys));
  store.putChecked(entry, again.serialise());
  // The relay lost the lane, so the daemon uploads it again from the vault.
  relay.truncate(shared.slotId(), lane, 0);

  // The run that meets the changed envelope may fail; the one after opens the vault afresh and
  // uploads the lane as the vault holds it now.
  try {
    daemon.sync(RunReason::Requested);
  } catch (const sharing::sync::SyncException&) {
  }
  EXPECT_EQ(
      log.matching("Notes daemon: the vault changed under the copy in use; the next run opens it afresh")
          .size(),
      1u);
  EXPECT_NO_THROW(daemon.sync(RunReason::Requested));
  EXPECT_EQ(relay.laneEnvelopes(shared.slotId(), lane), std::vector<Bytes>{again.serialise()});
}

// The daemon's job as the host runs it, less its interval: the test gives the ticks itself.
class WithoutTicks final : public daemon::DaemonJob {
 public:
  explicit WithoutTicks(std::shared_ptr<daemon::DaemonJob> job) : job_(std::move(job)) {}
  std::string name() const override { return job_->name(); }
  std::vector<Trigger> triggers() const override {
    auto all = job_->triggers();
    std::erase_if(all, [](const Trigger& t) { return std::holds_alternative<Trigger::Every>(t.value()); });
    return all;
  }
  void run(const daemon::JobContext& context) override { job_->run(context); }

 private:
  std::shared_ptr<daemon::DaemonJob> job_;
};

// A run takes from the watch a save still going on and leaves the note for later; the wake-up
// the watch gives once the save is quiet comes while a slow run (its relay stalled) goes on, and
// a scheduled tick that comes after it stands in for it, as the host merges wake-ups into one
// run with the last reason. The note is shared by the runs that follow at once, not by the full
// check a quarter of an hour later.
TEST_F(NotesDaemonTest, ANoteLeftMidSaveIsSharedWhenItsWakeUpIsMergedIntoATick) {
  namespace fs = std::filesystem;
  vostrelle::testing::TestRelay relay;
  const auto shared =
      vostrelle::testing::SharedVaults::create({dir / "vault-a", dir / "vault-b"}, relay.baseUrl());
  shared.putEvent(0, "event-1", "Team lunch", "2026-12-14");
  const auto& a = shared.devices()[0];
  const std::string lane = "device-" + a.deviceId;
  const auto uploaded = [&] { return relay.laneEnvelopes(shared.slotId(), lane).size(); };
  const fs::path agenda = dir / "notes-a/Events/Team lunch/agenda.md";

  NotesDaemon d(NotesDaemonConfig{a.directory, dir / "notes-a", false}, kId, headlessVaultOpener());
  d.setKey(keyPayload(encodeBase64(a.rootKey), false));
  const auto spec = std::make_shared<const daemon::DaemonSpec>(
      kId, "Notes", std::vector<std::shared_ptr<daemon::DaemonJob>>{std::make_shared<WithoutTicks>(d.job())},
      std::map<std::string, daemon::DaemonCommand>{});
  daemon::TaskScope scope;
  daemon::DaemonRuntime runtime(spec, scope, daemon::systemWallClock(), daemon::inotifyPathWatchFactory());
  const auto runs = [&] { return runtime.status().jobs.at(0).runs; };
  const auto idleAfter = [&](std::int32_t n) {
    return eventually([&] {
      const auto job = runtime.status().jobs.at(0);
      return job.runs >= n && !job.running && !runtime.pendingReason("sync");
    });
  };
  runtime.start();
  ASSERT_TRUE(idleAfter(1));
  fs::create_directories(agenda.parent_path());
  std::ofstream(agenda) << "Soup\n";
  ASSERT_TRUE(eventually([&] { return uploaded() > 1; }));  // the watch woke the run that shared it

  // The wake-up of an earlier change lands as the user saves: the run it starts takes the save
  // from the watch while it is fresh. A busy machine may run it late enough to take the note as
  // saved; the save is then made again.
  std::size_t before = 0;
  bool left = false;
  for (int save = 1; save <= 5 && !left; ++save) {
    ASSERT_TRUE(idleAfter(runs()));
    before = uploaded();
    const auto leftBefore = log.matching("; it is left for a later run").size();
    const auto ran = runs();
    std::ofstream(agenda) << "Soup\nSave " << save << "\n";
    runtime.wake("sync", RunReason::PathChanged);
    ASSERT_TRUE(idleAfter(ran + 1));
    left = log.matching("; it is left for a later run").size() > leftBefore && uploaded() == before;
    // The wake-up the watch gives for a save taken as it was.
    if (!left) std::this_thread::sleep_for(files::kSaveTiming.quietPeriod + 1s);
  }
  ASSERT_TRUE(left);

  relay.stallNext(1);
  runtime.wake("sync", RunReason::Schedule);
  ASSERT_TRUE(eventually([&] { return relay.stalledNow() == 1; }));
  ASSERT_TRUE(eventually([&] { return runtime.pendingReason("sync") == RunReason::PathChanged; }));
  runtime.wake("sync", RunReason::Schedule);
  relay.releaseStalled();
  EXPECT_TRUE(eventually([&] { return uploaded() > before; }, 20s));
  runtime.stop();
  scope.shutdown(5s);
}

}  // namespace
}  // namespace vostrelle::notesdaemon
