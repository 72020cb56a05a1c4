/*
 * Builds the names, folder and callbacks that the note sync uses to keep its ledgers in the
 * vault's persisted tree. `folderKeyOf` hashes the notes folder path into a short key, and
 * `ledgerName` appends that key to each ledger's file name. The factory and the fingerprinter hold
 * this object, or its provider, by reference, so the LinkedNotes must outlive both.
 */
#include "linked/linked_notes.h"

#include "base/hex.h"
#include "base/utf8.h"
#include "notes/notes_layout.h"
#include "sharing/sync/note_history.h"

namespace vostrelle::linked {

LinkedNotes::LinkedNotes(std::shared_ptr<notes::NotesLocation> location,
                         std::shared_ptr<notes::PersistedNotesTree> tree, std::string folderKey,
                         const kiv::CryptoProvider& provider)
    : location_(std::move(location)),
      tree_(std::move(tree)),
      folderKey_(std::move(folderKey)),
      provider_(provider) {}

std::string LinkedNotes::folderKeyOf(const kiv::CryptoProvider& provider,
                                     const std::optional<std::string>& notesFolder, bool notesOnDisk) {
  // With no known folder, or with notes kept in the tree, the key is empty, and `ledgerName` then
  // adds no "@" suffix.
  if (!notesFolder || !notesOnDisk) return "";
  // Keeps the first 16 hex digits of the digest, which is 8 of its 32 bytes.
  return toHex(provider.sha256(asBytes(*notesFolder))).substr(0, 16);
}

std::string LinkedNotes::fingerprint(const kiv::CryptoProvider& provider, const std::string& text) {
  // The engine's note history traces versions by the same fingerprint.
  return sharing::sync::NoteHistory::fingerprint(provider, text);
}

std::string LinkedNotes::ledgerName(const std::string& name) const {
  std::string file = notes::NotesLayout::sanitise(name);
  // Gives the sanitised name, then "@" and the key, then ".json"; with an empty key it gives just
  // the name and ".json".
  if (!folderKey_.empty()) file += "@" + folderKey_;
  return file + ".json";
}

notes::LedgerFolder LinkedNotes::ledgerFolder() const {
  // Made without a save of its own: it reaches the vault with the next change to the tree.
  auto root = tree_->root();
  // The lambda holds its own copy of the root pointer, and each call asks the root for the folder
  // again.
  return [root]() -> std::shared_ptr<notes::NotesFolder> {
    return root->makeFolder(std::string(kLedgerFolder));
  };
}

notes::NoteSync::LedgerFactory LinkedNotes::ledgerFactory() const {
  // Captures `this`, so each ledger it makes names its file through this object's folder key.
  return [this](const std::string& name) -> std::shared_ptr<notes::NoteLedger> {
    return std::make_shared<notes::FolderNoteLedger>(ledgerFolder(), ledgerName(name));
  };
}

notes::NoteSync::Fingerprint LinkedNotes::fingerprinter() const {
  // Captures a plain pointer so the lambda stays copyable; the provider must outlive every copy of
  // it.
  const kiv::CryptoProvider* provider = &provider_;
  return [provider](const std::string& text) { return fingerprint(*provider, text); };
}

}  // namespace vostrelle::linked
