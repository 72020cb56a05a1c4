// `LinkedNotes`: where an opened vault keeps its notes and its own bookkeeping. The notes live in
// the configured notes folder on disk, or, without one, in the persisted tree's "Events"; the
// ledgers, the privacy list and the generated-notes ledger always live in the persisted tree's
// "Ledgers" folder, which is sealed into the vault, never on disk.
//
// Ledger file name := sanitise(name) ["@" folder key] ".json". The folder key is the first 16
// lowercase hexadecimal digits of SHA-256(UTF-8 of the notes folder's path), present only for
// notes on disk, so that two notes folders sharing one vault keep separate ledgers.
//
// Note fingerprint := lowercase hexadecimal SHA-256 of the note's UTF-8 text, unnormalised.
//
// Immutable after the vault opens; used on the sync job's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kiv/crypto/crypto_provider.h"
#include "notes/note_ledger.h"
#include "notes/note_sync.h"
#include "notes/notes_tree.h"
#include "notes/persisted_notes_tree.h"

namespace vostrelle::linked {

class LinkedNotes {
 public:
  static constexpr std::string_view kLedgerFolder = "Ledgers";
  static constexpr std::string_view kGeneratedNotes = "generated-notes";

  // The fallback storage of the tree: one text held in memory.
  class InMemoryBlob final : public notes::NotesBlob {
   public:
    std::optional<std::string> read() override { return text_; }
    void write(const std::string& text) override { text_ = text; }

   private:
    std::optional<std::string> text_;
  };

  LinkedNotes(std::shared_ptr<notes::NotesLocation> location, std::shared_ptr<notes::PersistedNotesTree> tree,
              std::string folderKey, const kiv::CryptoProvider& provider);

  // The folder key of a notes folder's path: "" unless the path is known and the notes are on disk.
  static std::string folderKeyOf(const kiv::CryptoProvider& provider,
                                 const std::optional<std::string>& notesFolder, bool notesOnDisk);
  static std::string fingerprint(const kiv::CryptoProvider& provider, const std::string& text);

  std::string ledgerName(const std::string& name) const;
  // Answers the ledger folder, making it in the tree when missing.
  notes::LedgerFolder ledgerFolder() const;
  notes::NoteSync::LedgerFactory ledgerFactory() const;
  notes::NoteSync::Fingerprint fingerprinter() const;

  const std::shared_ptr<notes::NotesLocation>& location() const { return location_; }
  const std::string& folderKey() const { return folderKey_; }

 private:
  std::shared_ptr<notes::NotesLocation> location_;
  std::shared_ptr<notes::PersistedNotesTree> tree_;
  std::string folderKey_;
  const kiv::CryptoProvider& provider_;
};

}  // namespace vostrelle::linked
