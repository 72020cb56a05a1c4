// Notes published on an opened vault's engine as the daemon's notes pass publishes them
// (`notes::NoteSync::publish`), with no notes folder: what the benchmarks fill a vault with. The
// notes and the ledgers a pass would keep are held in memory only.
#pragma once

#include <memory>
#include <string>

#include "kiv/crypto/crypto_provider.h"
#include "linked/linked_notes.h"
#include "notes/event_notes_store.h"
#include "notes/note_ledger.h"
#include "notes/note_sync.h"
#include "notes/persisted_notes_tree.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::bench {

class NotePublisher {
 public:
  explicit NotePublisher(sharing::sync::SyncEngine& engine)
      : engine_(engine),
        tree_(std::make_shared<notes::PersistedNotesTree>(
            std::make_shared<linked::LinkedNotes::InMemoryBlob>())),
        notes_(tree_->location(), tree_, "", kiv::provider()),
        sync_(
            std::make_shared<notes::EventNotesStore>(tree_->location()), notes_.ledgerFactory(),
            [&engine] { return engine.sharedEventSeriesList(); }, notes_.fingerprinter(),
            notes::OwnDevicesAudience::instance(),
            std::make_shared<notes::FolderNotePrivacy>(notes_.ledgerFolder())) {}

  void publish(const sharing::sync::NoteAddress& address, const std::string& body,
               const std::string& madeFrom) {
    sync_.publish(engine_, address, body, madeFrom);
  }

 private:
  sharing::sync::SyncEngine& engine_;
  std::shared_ptr<notes::PersistedNotesTree> tree_;
  linked::LinkedNotes notes_;
  notes::NoteSync sync_;
};

}  // namespace vostrelle::bench
