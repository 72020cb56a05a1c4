/*
 * Wraps a headless notes sync and its file storage as an `OpenedVault`, and provides the opener
 * that builds one from a `VaultToOpen` request. The opener makes native file storage over the
 * vault directory, and a native notes location only when a notes folder is given. It points the
 * three state files into the state directory only when one is given. It then opens the sync with
 * the crypto provider, the root key and a new relay HTTP client. The returned vault passes each
 * call on to the sync, except that a full sync first clears the storage's write leftovers.
 */
#include "notesdaemon/headless_vault.h"

#include <utility>

#include "fs/save_timing.h"
#include "kiv/crypto/crypto_provider.h"
#include "linked/headless_notes_sync.h"
#include "linked/native_file_storage.h"
#include "notes/native_notes_location.h"
#include "sharing/relay/http_client.h"

namespace vostrelle::notesdaemon {

namespace {

// In the state directory: which "Events" folder the notes on disk were last in step with.
constexpr std::string_view kEventsInStep = "events-in-step";
// In the state directory: the notes a run wrote until the ledger holds them.
constexpr std::string_view kNotesWritten = "notes-written";
// In the state directory: which folders on disk are each event's own.
constexpr std::string_view kEventFolders = "event-folders";

class HeadlessVault final : public OpenedVault {
 public:
  // Holds the sync alone and shares the storage, so `syncOnce` can reach the storage directly for
  // its cleanup.
  HeadlessVault(std::unique_ptr<linked::HeadlessNotesSync> sync,
                std::shared_ptr<linked::NativeFileStorage> storage)
      : sync_(std::move(sync)), storage_(std::move(storage)) {}

  void start() override { sync_->start(); }

  SyncOutcome syncOnce(bool full) override {
    // The vault's folder is gone over with the notes folder's full check.
    if (full) storage_->removeWriteLeftovers();
    return sync_->syncOnce(full);
  }

  SyncOutcome syncChanged(const std::vector<std::string>& changed) override {
    return sync_->syncChanged(changed);
  }

  void closeHttpClient() noexcept override { sync_->closeHttpClient(); }
  void stopWith(std::stop_token stop) override { sync_->stopWith(std::move(stop)); }
  // Stale once the sync reports that lanes changed in the vault after this copy was opened.
  bool stale() const override { return sync_->lanesChangedInVault(); }
  std::vector<linked::LaneWait> waitingLanes() const override {
    // Copies each entry of the engine's waiting lanes into a `LaneWait`: the lane, whom it waits
    // for, and since when in milliseconds.
    std::vector<linked::LaneWait> out;
    for (const auto& [lane, wait] : sync_->engine().waitingLanes())
      out.push_back(linked::LaneWait{lane, wait.from, wait.sinceMillis});
    return out;
  }

 private:
  std::unique_ptr<linked::HeadlessNotesSync> sync_;
  std::shared_ptr<linked::NativeFileStorage> storage_;
};

}  // namespace

VaultOpener headlessVaultOpener() {
  return [](const VaultToOpen& request) -> std::shared_ptr<OpenedVault> {
    auto storage = std::make_shared<linked::NativeFileStorage>(request.vaultDirectory);
    std::shared_ptr<notes::NotesLocation> location;
    // Without a notes folder the location stays null, and the sync is opened with no notes
    // location at all.
    if (request.notesFolder)
      location =
          std::make_shared<notes::NativeNotesLocation>(*request.notesFolder, files::NativeFiles::system(),
                                                       files::kSaveTiming.saveSettle, request.eventsChanges);
    try {
      linked::HeadlessNotesSync::Options options;
      // Without a state directory the options keep their defaults for all three files.
      if (request.stateDirectory) {
        options.folderMemoryFile = *request.stateDirectory + "/" + std::string(kEventsInStep);
        options.writeJournalFile = *request.stateDirectory + "/" + std::string(kNotesWritten);
        options.eventFoldersFile = *request.stateDirectory + "/" + std::string(kEventFolders);
      }
      auto sync = linked::HeadlessNotesSync::open(
          kiv::provider(), storage, request.rootKey, std::make_shared<sharing::relay::HttpClient>(),
          std::move(location), request.notesFolder, request.keySetAtMillis, std::move(options));
      // A sync that does not open yields a null vault rather than an exception.
      if (!sync) return nullptr;
      return std::make_shared<HeadlessVault>(std::move(sync), std::move(storage));
    } catch (const linked::VaultRefused& e) {
      throw VaultNotOpened(e.what());
    }
  };
}

}  // namespace vostrelle::notesdaemon
