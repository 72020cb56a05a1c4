#include "notesdaemon/notes_daemon.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "fs/save_timing.h"
#include "logging/logger.h"
#include "notes/event_notes_store.h"

namespace vostrelle::notesdaemon {

namespace {

using linked::NotesDaemonProtocol;
using logger::Logger;
using logger::LogTags;

const LogTags& kTag = LogTags::CALENDAR_SHARING;

std::int64_t wallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool changesNotes(const SyncOutcome& outcome) {
  using notes::NoteSyncSummary;
  // Notes left while they settle are not changed yet.
  auto applied = outcome.applied;
  auto checked = outcome.checked.value_or(NoteSyncSummary{});
  applied.settling = 0;
  checked.settling = 0;
  return applied != NoteSyncSummary{} || checked != NoteSyncSummary{};
}

bool leftSettling(const SyncOutcome& outcome) {
  return outcome.applied.settling > 0 || (outcome.checked && outcome.checked->settling > 0);
}

void wipe(std::optional<SecretBytes>& key) {
  if (key) std::fill(key->begin(), key->end(), std::uint8_t{0});
  key.reset();
}

class SyncJob final : public daemon::DaemonJob {
 public:
  SyncJob(NotesDaemon& owner, std::vector<daemon::Trigger> triggers)
      : owner_(owner), triggers_(std::move(triggers)) {}
  std::string name() const override { return std::string(NotesDaemonProtocol::JOB_NAME); }
  std::vector<daemon::Trigger> triggers() const override { return triggers_; }
  void run(const daemon::JobContext& context) override {
    if (const auto again = owner_.sync(context.reason, context.stopToken())) context.runAgainAfter(*again);
  }

 private:
  NotesDaemon& owner_;
  std::vector<daemon::Trigger> triggers_;
};

}  // namespace

NotesDaemon::NotesDaemon(std::optional<linked::NotesDaemonConfig> config, std::string id, VaultOpener opener,
                         NotesDaemonOptions options)
    : config_(std::move(config)),
      id_(std::move(id)),
      opener_(std::move(opener)),
      clock_(options.clock ? std::move(options.clock) : wallClockMillis),
      statusWait_(options.statusWait),
      stateDirectory_(std::move(options.stateDirectory)),
      keychain_(options.keychainTimeout),
      giveBackMemory_(options.giveBackMemory ? std::move(options.giveBackMemory) : [] { malloc_trim(0); }) {
  if (auto stored = keychain_.load(std::string(KEYCHAIN_SERVICE), id_)) {
    key_ = std::move(stored);
    keyFromKeychain_ = true;
    keptInKeychain_ = true;
    keySetAtMillis_ = now();
    Logger::debug(kTag, "Notes daemon: the key came back from the Keychain");
  }
  if (!config_) {
    Logger::warning(kTag, "Notes daemon: no notes-sync.json; nothing to sync until the app writes one");
  }

  std::vector<daemon::Trigger> triggers{daemon::Trigger::AtStart{},
                                        daemon::Trigger::Every(SCHEDULE_INTERVAL, SCHEDULE_INTERVAL)};
  if (config_ && config_->notesFolder) {
    // Nothing is made here: a notes folder missing at start may have gone away, and an empty
    // one in its place would read as every note deleted. The first run makes the folder and
    // its "Events" when no note is in step with it; the watch waits for a missing path.
    // Searches for event folders within a pass follow each folder's claim through the watch.
    changes_ = std::make_shared<files::PathChangeLog>(
        std::set<std::string>{std::string(notes::EventNotesStore::kClaimFile)});
    triggers.emplace_back(daemon::Trigger::PathChanged{*config_->notesFolder + "/Events",
                                                       files::kSaveTiming.quietPeriod, changes_});
  }
  job_ = std::make_shared<SyncJob>(*this, std::move(triggers));

  auto none = [](auto&& action) {
    return [action](const std::optional<std::string>&) -> std::optional<std::string> {
      action();
      return std::nullopt;
    };
  };
  commands_.emplace_back(std::string(NotesDaemonProtocol::COMMAND_SET_KEY),
                         [this](const std::optional<std::string>& payload) -> std::optional<std::string> {
                           setKey(payload);
                           return std::nullopt;
                         });
  commands_.emplace_back(std::string(NotesDaemonProtocol::COMMAND_CLEAR_KEY), none([this] { clearKey(); }));
  commands_.emplace_back(std::string(NotesDaemonProtocol::COMMAND_APP_SYNCING),
                         none([this] { appSyncing(); }));
  commands_.emplace_back(std::string(NotesDaemonProtocol::COMMAND_APP_IDLE), none([this] { appIdle(); }));
  commands_.emplace_back(std::string(NotesDaemonProtocol::COMMAND_STATUS),
                         [this](const std::optional<std::string>&) -> std::optional<std::string> {
                           return NotesDaemonProtocol::json.encode(status());
                         });
}

std::optional<std::chrono::nanoseconds> NotesDaemon::sync(daemon::RunReason reason,
                                                          const std::stop_token& stop) {
  std::stop_callback onStop(stop, [this] { interruptVault(); });
  std::string text;
  std::optional<std::chrono::nanoseconds> again;
  {
    std::lock_guard task(task_);
    const std::int64_t runAt = now();
    settleAgain_.reset();
    runStop_ = stop;
    text = runLocked(reason, runAt);
    again = std::exchange(settleAgain_, std::nullopt);
    if (idleSinceLastChange(runAt)) giveBackMemory_();
    std::lock_guard fields(fields_);
    lastOutcome_ = text;
  }
  Logger::debug(kTag, "Notes daemon: " + text);
  return again;
}

std::string NotesDaemon::runLocked(daemon::RunReason reason, std::int64_t runAt) {
  if (runAt < appSyncingUntilMillis_) return "the app is syncing";
  if (!key_) return "no key";
  if (!config_) return "not configured";

  std::shared_ptr<OpenedVault> vault = vaultCached_ ? vault_ : nullptr;
  const bool opened = !vault;
  if (!vault) {
    std::uint64_t interruptionsBefore = 0;
    {
      std::lock_guard fields(fields_);
      interruptionsBefore = interruptions_;
    }
    try {
      vault = opener_(VaultToOpen{config_->vaultDirectory, *key_, config_->notesFolder, keySetAtMillis_,
                                  stateDirectory_, changes_});
    } catch (const VaultNotOpened& e) {
      // The application compares the outcome with its fixed texts; why goes to the log, once
      // for as long as the same reason holds.
      if (lastRefusal_ != e.what()) {
        Logger::warning(kTag, std::string("Notes daemon: the vault did not open: ") + e.what());
      }
      lastRefusal_ = e.what();
      return "the vault did not open";
    }
    lastRefusal_.reset();
    if (!vault) return "the vault did not open";
    bool interrupted = false;
    {
      std::lock_guard fields(fields_);
      vault_ = vault;  // reachable by a command that must interrupt it
      interrupted = interruptions_ != interruptionsBefore;
    }
    if (interrupted) vault->closeHttpClient();
    try {
      vault->start();
    } catch (...) {
      forgetVault();
      throw;
    }
    std::lock_guard fields(fields_);
    vaultCached_ = true;
  }

  const bool due = !lastFullCheckAtMillis_ || runAt - *lastFullCheckAtMillis_ >= FULL_CHECK_INTERVAL_MILLIS;
  // A scheduled run checks too where the watch holds a change no run was woken for (a note the
  // last full check found given a name outside "Events"). Every run looks whether the watch is
  // short, so that the user hears of it at the first run that can tell.
  const bool shortOfWatches = watchShort();
  const bool checks = reason != daemon::RunReason::Schedule || due || shortOfWatches || checkOwed_ ||
                      (changes_ && changes_->holdsChanges());
  // A run that checks goes over the event folders the watch saw change where that is all that
  // can have changed on disk, else over every note.
  std::optional<std::vector<std::string>> changed;
  if (checks) {
    checkOwed_ = true;
    changed = changedPaths(reason, opened, due);
  }
  // A path that leads to another folder than the one watched tells the watch of no change (a
  // link pointed anew): a run that does not check looks, so that the watch is set up again
  // and a check follows within a run's interval.
  if (!checks && changes_) changes_->recheck();
  const bool full = checks && !changed;
  // A note given a name outside "Events" is told to no watch until the watch looks at every
  // file, which it does where this run reads every note anyway; it watches such a note from then.
  if (full && changes_) changes_->lookEverywhere();
  SyncOutcome outcome;
  try {
    vault->stopWith(runStop_);
    outcome = changed ? vault->syncChanged(*changed) : vault->syncOnce(full);
  } catch (...) {
    forgetIfStale(*vault);
    throw;
  }
  forgetIfStale(*vault);
  if (!outcome.ownFiles.empty()) {
    std::lock_guard fields(fields_);
    for (auto& text : outcome.ownFiles) ownFilesDamaged_.push_back(std::move(text));
    if (ownFilesDamaged_.size() > kOwnFilesKept)
      ownFilesDamaged_.erase(ownFilesDamaged_.begin(),
                             ownFilesDamaged_.end() - static_cast<std::ptrdiff_t>(kOwnFilesKept));
  }
  if (changesNotes(outcome)) lastChangeAtMillis_ = runAt;
  // A save seen under way was seen by the watch too, but the check that saw it took that from
  // the log: a check is owed to the note, and the run after it has settled looks at it
  // (`NoteSync` keeps which). A run the watch woke (or one asked for so) asks for no such run:
  // saves still going on wake the job through the watch once they stop, so that saves every
  // second do not keep a run going every second.
  if (leftSettling(outcome) && reason != daemon::RunReason::PathChanged)
    settleAgain_ = files::kSaveTiming.saveSettle;
  if (checks) {
    checkWhole_ = outcome.kind != SyncOutcome::Kind::Synced;
    checkOwed_ = outcome.kind == SyncOutcome::Kind::Synced && leftSettling(outcome);
  }
  std::vector<linked::LaneWait> waiting = vault->waitingLanes();
  {
    std::lock_guard fields(fields_);
    lastSyncAtMillis_ = runAt;
    lanesWaiting_ = std::move(waiting);
  }
  return outcomeText(outcome, full, runAt);
}

bool NotesDaemon::watchShort() {
  if (!changes_ || changes_->watchesAll()) {
    unwatchedTold_ = false;
    return false;
  }
  // The watcher tells only the diagnostics core, which this program gives no sink: what it was
  // refused is told here, once for as long as the watch stays short. A watch not yet set up, or
  // awaiting "Events", was refused nothing.
  const auto why = changes_->shortfall();
  if (why && !std::exchange(unwatchedTold_, true)) {
    std::string refused;
    if (why->error == ENOSPC) {
      refused =
          "no inotify watch left for " + Logger::shown(why->path) + " (fs.inotify.max_user_watches is " +
          (why->watchLimit ? std::to_string(*why->watchLimit) : std::string("unknown")) +
          (why->share ? ", of which this daemon takes at most " + std::to_string(*why->share) : "") + ")";
    } else {
      refused = "cannot watch " + Logger::shown(why->path) + ": " + errnoText(why->error);
    }
    Logger::warning(kTag, "Notes daemon: not every folder below " + *config_->notesFolder +
                              "/Events can be watched: " + refused +
                              "; changes there are found by the full check every minute");
  }
  return true;
}

bool NotesDaemon::idleSinceLastChange(std::int64_t runAt) const {
  constexpr std::int64_t idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(IDLE_BEFORE_GIVING_BACK).count();
  // A clock that went back tells nothing of how long it has been; giving back early costs only time.
  return !lastChangeAtMillis_ || runAt < *lastChangeAtMillis_ || runAt - *lastChangeAtMillis_ >= idle;
}

std::optional<std::vector<std::string>> NotesDaemon::changedPaths(daemon::RunReason reason, bool opened,
                                                                  bool due) {
  if (!changes_) return std::nullopt;
  // Taken first: what changes from here on is left for the next run.
  const auto taken = changes_->take();
  // Until this run's check is through, the next one goes over everything.
  const bool whole = checkWhole_;
  checkWhole_ = true;
  const std::string events = *config_->notesFolder + "/Events";
  // Whether "Events" is still the folder the last check went over is the notes sync's to tell
  // (`notes::NotesFolderGuard`): it answers no narrow check where it is another.
  if (whole || opened || due || reason == daemon::RunReason::Start || !taken.whole()) return std::nullopt;
  std::vector<std::string> below;
  below.reserve(taken.paths.size());
  for (const auto& path : taken.paths) {
    // The "Events" folder itself changed, or a path the watch should not give.
    if (!path.starts_with(events + "/") || path.size() == events.size() + 1) return std::nullopt;
    below.push_back(path.substr(events.size() + 1));
  }
  return below;
}

std::string NotesDaemon::outcomeText(const SyncOutcome& outcome, bool full, std::int64_t runAt) {
  switch (outcome.kind) {
    case SyncOutcome::Kind::NotLinked:
      return "not linked";
    case SyncOutcome::Kind::LockRequested:
      dropKey();
      return "locked by the phone";
    case SyncOutcome::Kind::Unlinked:
      dropKey();
      return "unlinked by the phone";
    case SyncOutcome::Kind::RemovedByRelay:
      return "removed by the relay, syncing stopped";
    case SyncOutcome::Kind::NotesFolderUnavailable:
      return "the notes folder is missing or unreadable";
    case SyncOutcome::Kind::NotesFolderReplaced:
      // A fixed text, as the application matches it; the WARNING logged names the folder.
      return "waiting for the \"Events\" folder the notes were in step with";
    case SyncOutcome::Kind::Synced:
      break;
  }
  if (full) {
    std::lock_guard fields(fields_);
    lastFullCheckAtMillis_ = runAt;
  }
  const notes::NoteSyncSummary checked = outcome.checked.value_or(notes::NoteSyncSummary{});
  const notes::NoteSyncSummary& applied = outcome.applied;
  const std::pair<const char*, std::int64_t> parts[] = {
      {"wrote ", std::int64_t{applied.written} + checked.written},
      {"removed ", std::int64_t{applied.removed} + checked.removed},
      {"shared ", checked.published},
      {"merged ", checked.merged},
      {"kept both for ", checked.conflicts},
      // The notes the system cannot carry, each named in a warning.
      {"skipped ", std::int64_t{applied.skipped} + checked.skipped},
      // Last, the notes left as they were (a write, read or path that did not go through; the
      // log says which), so that a run whose writes all failed does not read as a quiet one.
      {"could not write ", std::int64_t{applied.failed} + checked.failed + applied.refused + checked.refused},
  };
  std::string text;
  for (const auto& [label, count] : parts) {
    if (count < 1) continue;
    if (!text.empty()) text += ", ";
    text += label + std::to_string(count);
  }
  // Counts that no part shows (what the incoming pass shared, merged or kept both) are nothing
  // the user needs to hear of.
  return text.empty() ? "nothing new" : text;
}

void NotesDaemon::forgetIfStale(const OpenedVault& vault) {
  if (!vault.stale()) return;
  Logger::warning(kTag,
                  "Notes daemon: the vault changed under the copy in use; the next run opens it afresh");
  forgetVault();
}

void NotesDaemon::forgetVault() {
  std::shared_ptr<OpenedVault> old;
  {
    std::lock_guard fields(fields_);
    old = std::move(vault_);
    vault_.reset();
    vaultCached_ = false;
  }
  if (old) old->closeHttpClient();
}

void NotesDaemon::interruptVault() {
  std::shared_ptr<OpenedVault> current;
  {
    std::lock_guard fields(fields_);
    ++interruptions_;
    current = vault_;
  }
  if (current) current->closeHttpClient();
}

void NotesDaemon::dropKey() {
  forgetVault();
  {
    std::lock_guard fields(fields_);
    wipe(key_);
    keyFromKeychain_ = false;
    keptInKeychain_ = false;
  }
  keychain_.remove(std::string(KEYCHAIN_SERVICE), id_);
}

void NotesDaemon::setKey(const std::optional<std::string>& payload) {
  if (!payload) throw ArgumentError("set-key needs a payload");
  // Everything that can refuse the payload runs first, so a refused one changes nothing.
  const linked::NotesDaemonKey handed = NotesDaemonProtocol::json.decodeKey(*payload);
  std::optional<SecretBytes> key = handed.rootKeyBytes();
  if (key->empty()) throw ArgumentError("set-key needs a non-empty root key");

  interruptVault();
  bool refused = false;
  {
    std::lock_guard task(task_);
    forgetVault();
    bool kept = false;
    if (handed.keepInKeychain) {
      kept = keychain_.store(std::string(KEYCHAIN_SERVICE), id_, *key);
      // An item the keyring kept from before would bring back a stale key at the next start.
      if (!kept) keychain_.remove(std::string(KEYCHAIN_SERVICE), id_);
      refused = !kept;
    } else {
      keychain_.remove(std::string(KEYCHAIN_SERVICE), id_);
    }
    std::lock_guard fields(fields_);
    wipe(key_);
    key_ = std::move(key);
    keyFromKeychain_ = false;
    keptInKeychain_ = kept;
    keySetAtMillis_ = now();
    lastOutcome_.reset();
  }
  if (refused) {
    Logger::warning(kTag, "Notes daemon: the Keychain refused the key");
    throw StateError("the Keychain refused the key; it is held only until the daemon stops");
  }
  Logger::debug(kTag, std::string("Notes daemon: the app handed over the key") +
                          (handed.keepInKeychain ? ", kept in the Keychain" : ""));
}

void NotesDaemon::clearKey() {
  interruptVault();
  {
    std::lock_guard task(task_);
    dropKey();
  }
  Logger::debug(kTag, "Notes daemon: the key was cleared");
}

void NotesDaemon::appSyncing() {
  interruptVault();
  std::lock_guard task(task_);
  {
    std::lock_guard fields(fields_);
    appSyncingUntilMillis_ = now() + NotesDaemonProtocol::APP_SYNCING_HOLD_MILLIS;
  }
  forgetVault();
}

void NotesDaemon::appIdle() {
  interruptVault();
  std::lock_guard task(task_);
  {
    std::lock_guard fields(fields_);
    appSyncingUntilMillis_ = 0;
  }
  forgetVault();
}

linked::NotesDaemonState NotesDaemon::status() {
  // A run that does not settle in time (a relay that hangs) is reported as it stands.
  const bool settled = task_.tryLockFor(statusWait_);
  linked::NotesDaemonState state;
  {
    std::lock_guard fields(fields_);
    state = linked::NotesDaemonState{key_.has_value(),
                                     keyFromKeychain_,
                                     keptInKeychain_,
                                     now() < appSyncingUntilMillis_,
                                     lastSyncAtMillis_,
                                     lastOutcome_,
                                     config_ ? config_->notesFolder : std::nullopt,
                                     ownFilesDamaged_,
                                     lanesWaiting_};
  }
  if (settled) task_.unlock();
  return state;
}

}  // namespace vostrelle::notesdaemon
