// The program's main object: the configuration read at start, the vault's root key (kept in
// the user's keyring when asked), the opened vault kept between runs, and what "notes-status"
// reports. It gives the daemon host one job, "sync", and five commands: "set-key",
// "clear-key", "app-syncing", "app-idle" and "notes-status".
//
// Thread-safety: the job and the commands run on the host's threads. One first-come lock
// serialises them and is held across a whole sync run. A command that forgets the opened
// vault ("set-key", "clear-key", "app-syncing", "app-idle") first closes the HTTP client of the
// vault in use, so that a relay request that hangs ends at once and the command is served;
// "notes-status" waits for a run in progress at most `statusWait` and then reports what the
// last settled run left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "daemon/daemon_spec.h"
#include "fs/path_change_log.h"
#include "linked/notes_daemon_protocol.h"
#include "notesdaemon/keychain.h"
#include "notesdaemon/task_mutex.h"
#include "notesdaemon/vault_opener.h"

namespace vostrelle::notesdaemon {

struct NotesDaemonOptions {
  // The wall clock in epoch milliseconds.
  std::function<std::int64_t()> clock;
  // How long each keyring call may take.
  std::chrono::milliseconds keychainTimeout{10000};
  // How long "notes-status" waits for a sync run in progress to settle.
  std::chrono::milliseconds statusWait{3000};
  // The daemon's state directory, handed on to the vault it opens.
  std::optional<std::string> stateDirectory;
  // Hands the heap that runs freed back to the system; by default the allocator's trim.
  std::function<void()> giveBackMemory;
};

class NotesDaemon {
 public:
  static constexpr std::chrono::minutes SCHEDULE_INTERVAL{1};
  static constexpr std::int64_t FULL_CHECK_INTERVAL_MILLIS = 15 * 60 * 1000;
  // Three schedule intervals: more than the gap between the runs an editing user causes on either device.
  static constexpr std::chrono::minutes IDLE_BEFORE_GIVING_BACK{3};
  static constexpr std::string_view KEYCHAIN_SERVICE = linked::NotesDaemonProtocol::DISPLAY_NAME;

  // Loads the key from the keyring and builds the job and the commands.
  NotesDaemon(std::optional<linked::NotesDaemonConfig> config, std::string id, VaultOpener opener,
              NotesDaemonOptions options = {});
  NotesDaemon(const NotesDaemon&) = delete;
  NotesDaemon& operator=(const NotesDaemon&) = delete;

  const std::string& id() const { return id_; }
  // The job "sync"; it refers to this object, which must outlive it.
  const std::shared_ptr<daemon::DaemonJob>& job() const { return job_; }
  // The five commands in their order; they refer to this object too.
  const std::vector<std::pair<std::string, daemon::DaemonCommand>>& commands() const { return commands_; }

  std::int64_t now() const { return clock_(); }

  // The job's body. `stop` ends a relay request under way when the host stops. Answers how
  // long to wait before the next run when this one left notes in which a save went on: they
  // are taken up once they have settled, by a run the job asks the host for, which no run
  // waits for.
  std::optional<std::chrono::nanoseconds> sync(daemon::RunReason reason, const std::stop_token& stop = {});
  // Throws ArgumentError for a missing or undecodable payload or an empty key (nothing
  // changes), and StateError when the keyring refused a key it was asked to keep (the key is
  // then held, but only until the daemon stops).
  void setKey(const std::optional<std::string>& payload);
  void clearKey();
  void appSyncing();
  void appIdle();
  linked::NotesDaemonState status();

 private:
  struct Held;

  // Under the first-come lock.
  void dropKey();
  void forgetVault();
  // The vault held between runs stays only while it holds what the vault on disk holds: one
  // found changed under it (an envelope it let go of no longer reads back as the one applied,
  // say after the desktop application wrote the lane) is forgotten, as after "app-idle", so that
  // the next run opens it afresh instead of failing over the same envelope every run.
  void forgetIfStale(const OpenedVault& vault);
  std::string runLocked(daemon::RunReason reason, std::int64_t now);
  std::string outcomeText(const SyncOutcome& outcome, bool full, std::int64_t now);
  // Closes the HTTP client of the vault in use; without the first-come lock.
  void interruptVault();

  std::optional<linked::NotesDaemonConfig> config_;
  std::string id_;
  VaultOpener opener_;
  std::function<std::int64_t()> clock_;
  std::chrono::milliseconds statusWait_;
  std::optional<std::string> stateDirectory_;
  Keychain keychain_;
  TaskMutex task_;

  // Written under task_ and fields_, read under either.
  mutable std::mutex fields_;
  std::optional<SecretBytes> key_;
  std::shared_ptr<OpenedVault> vault_;  // the cached one, or the one being opened
  bool vaultCached_ = false;
  // Counts interruptions, so that an opening can tell one that came before it published its vault.
  std::uint64_t interruptions_ = 0;
  std::int64_t keySetAtMillis_ = 0;
  std::int64_t appSyncingUntilMillis_ = 0;
  std::optional<std::int64_t> lastSyncAtMillis_;
  std::optional<std::string> lastOutcome_;
  std::vector<linked::LaneWait> lanesWaiting_;  // as the last run that synced left them
  std::optional<std::int64_t> lastFullCheckAtMillis_;
  // What runs told of files of the daemon's own found missing, damaged or unreadable, for
  // "notes-status": the latest kOwnFilesKept.
  std::vector<std::string> ownFilesDamaged_;
  static constexpr std::size_t kOwnFilesKept = 16;
  // Why the vault last refused to open, so that the same reason is logged once.
  std::optional<std::string> lastRefusal_;
  bool keyFromKeychain_ = false;
  bool keptInKeychain_ = false;

  // What the watch of the notes folder's "Events" saw; none without a notes folder on disk.
  std::shared_ptr<files::PathChangeLog> changes_;
  // Under the first-come lock: the next check goes over every note (at start, after a vault
  // was opened, after a run that did not finish its check).
  bool checkWhole_ = true;
  // Under the first-come lock: the next run checks, whatever woke it. Set by a check that failed
  // after it took the watch's changes, or that left notes in which a save went on: what it took
  // is gone from the log, and the wake-up the watch gives for those saves may reach the job
  // merged into a scheduled run (a tick that came while a slow run went on), which checks only
  // what the log holds.
  bool checkOwed_ = false;
  // Whether the watch of "Events" was found short of folders by the last run that looked, so
  // that the warning is given once for as long as it stays so.
  bool unwatchedTold_ = false;
  // Whether a scheduled run must check: the watch wakes no run for what it cannot see. Warns
  // once, naming what the watch was refused.
  bool watchShort();
  // Set by a run that left notes while a save went on in them: how long until they settle.
  std::optional<std::chrono::nanoseconds> settleAgain_;
  // The stop of the run under way, which ends its notes pass at the next note.
  std::stop_token runStop_;
  // The paths below "Events" that the watch names, when they are all a check must look at.
  std::optional<std::vector<std::string>> changedPaths(daemon::RunReason reason, bool opened, bool due);

  // The heap a run frees goes back to the system only at the end of a run that finds no run has
  // changed a note for IDLE_BEFORE_GIVING_BACK. While a user edits, the next run's writes reuse
  // what the last one freed instead of faulting it in again; an idle daemon holds only what it keeps.
  std::function<void()> giveBackMemory_;
  // Under the first-come lock: when the last run that changed a note began.
  std::optional<std::int64_t> lastChangeAtMillis_;
  bool idleSinceLastChange(std::int64_t runAt) const;

  std::shared_ptr<daemon::DaemonJob> job_;
  std::vector<std::pair<std::string, daemon::DaemonCommand>> commands_;
};

}  // namespace vostrelle::notesdaemon
