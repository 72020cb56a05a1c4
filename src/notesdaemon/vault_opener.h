// What the notes daemon needs of an opened vault, and how it asks for one. The headless notes
// sync of the linked layer stands behind this; the daemon is built with an opener so that it
// holds no knowledge of the vault's stores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "fs/path_change_log.h"
#include "linked/notes_daemon_protocol.h"
#include "linked/sync_outcome.h"

namespace vostrelle::notesdaemon {

using linked::SyncOutcome;

// One opened vault. start and syncOnce run on the job's thread under the daemon's lock.
class OpenedVault {
 public:
  virtual ~OpenedVault() = default;
  // Restores what the vault kept from the last run (its co-device snapshot).
  virtual void start() = 0;
  virtual SyncOutcome syncOnce(bool full) = 0;
  // A run whose check goes over the event folders below `changed` (paths below the notes
  // folder's "Events") where that gives what the full check would; by default the full check.
  virtual SyncOutcome syncChanged(const std::vector<std::string>& changed) {
    (void)changed;
    return syncOnce(true);
  }
  // Closes the relay's HTTP client: a request under way fails at once and so does every later
  // one. Called from any thread, also while syncOnce runs.
  virtual void closeHttpClient() noexcept = 0;
  // A stop requested through `stop` ends a run at the next note, with what it did recorded.
  // Called on the job's thread before each run.
  virtual void stopWith(std::stop_token stop) { (void)stop; }
  // True once a run found the vault changed under what this opened copy holds (an envelope it
  // let go of no longer reads back as the one applied): only a vault opened afresh reads it as
  // it is now. Called after a run, on the job's thread.
  virtual bool stale() const { return false; }
  // Other devices' lanes that wait for the relay to serve what continues this device's copy.
  // Called after a run, on the job's thread.
  virtual std::vector<linked::LaneWait> waitingLanes() const { return {}; }
};

struct VaultToOpen {
  std::string vaultDirectory;
  // The opener keeps its own copy; the daemon may wipe this one as soon as open returns.
  ByteView rootKey;
  // The notes folder on disk, or none when the notes live inside the vault.
  std::optional<std::string> notesFolder;
  // When the daemon got the key; lock requests older than it (less a grace) do not count.
  std::int64_t keySetAtMillis = 0;
  // The daemon's state directory, where the opened vault may keep what is this device's alone.
  std::optional<std::string> stateDirectory;
  // The change log of the daemon's watch of the notes folder's "Events", which the notes tree
  // follows within a pass; none without a notes folder on disk.
  std::shared_ptr<files::PathChangeLog> eventsChanges;
};

// The vault is there but does not open: the key does not open it, or its device secrets are
// damaged. The message says why and holds no secret. Nothing in the vault was changed.
class VaultNotOpened : public StateError {
 public:
  using StateError::StateError;
};

// Opens a vault: nullptr while it is not ready (no root marker, calendar id or calendar keys);
// throws VaultNotOpened as above, and anything else for an unexpected failure.
using VaultOpener = std::function<std::shared_ptr<OpenedVault>(const VaultToOpen&)>;

}  // namespace vostrelle::notesdaemon
