// Test fixtures of the notes vault: a blob in memory, and notes trees of both kinds (held in
// memory, or a scratch folder on disk) behind one face, so that the same cases run on each.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/test_support.h"
#include "base/utf8.h"
#include "notes/native_notes_location.h"
#include "notes/note_ledger.h"
#include "notes/note_sync.h"
#include "notes/persisted_notes_tree.h"
#include "sharing/sync/engine_test_support.h"

namespace vostrelle::notes::testing {

// Thrown by a fixture in place of a change it was told to stop at: the process stops there, as
// by a kill, leaving what the changes before it made. Not a std::exception, so that nothing in
// the code under test takes it for a failure it may handle.
struct Stopped {};

class InMemoryBlob final : public NotesBlob {
 public:
  std::optional<std::string> text;
  int writes = 0;
  int stopAt = 0;                // the write (counted from 1) that throws `Stopped` instead; 0: none
  std::size_t largestPiece = 0;  // of the last text written in pieces
  // Whether every piece written was well-formed UTF-8 on its own, as a blob may take them.
  bool piecesWellFormed = true;
  std::optional<std::string> read() override { return text; }
  void write(const std::string& t) override {
    if (++writes == stopAt) throw Stopped{};
    text = t;
  }
  void writePieces(std::span<const std::string_view> pieces) override {
    largestPiece = 0;
    for (const auto piece : pieces) {
      largestPiece = std::max(largestPiece, piece.size());
      piecesWellFormed = piecesWellFormed && isWellFormedUtf8(piece);
    }
    NotesBlob::writePieces(pieces);
  }
};

// The disk's operations with faults on demand: the n-th change (write, directory making or
// removal, file-system sync, counted from 1) fails silently, as the real ones may, or stops the
// process before it is made; `failAll` fails every change but the syncs; and a hook runs before
// reads and another after them. Writes are atomic but not synced. `crash` undoes what a sync had not made
// durable yet, as a machine that stopped: a write whose name waited for a sync leaves the document as it was
// before; a staged file is left torn (empty); a staged file put in its place goes back to where
// it was staged, or, when it was put there before its contents were synced, is torn there; one
// put over a file gives it back what it held.
class FaultyFiles final : public files::NativeFiles {
 public:
  int changes = 0;
  int failAt = 0;  // 0: none fails
  int stopAt = 0;  // 0: none stops
  bool failAll = false;
  bool renames = true;    // false: every rename fails, as where the file system cannot rename
  bool exchanges = true;  // false: no two entries are swapped, as where the file system cannot
  // What a crash leaves of the files written since the last sync with their names unsynced:
  // what was there before (false), or every new name (true), where only contents that were
  // synced before the name was made last (a file written with nothing synced is left empty).
  bool crashKeepsNames = false;
  std::function<void(const std::string&)> beforeRead;
  std::function<void(const std::string&)> afterRead;
  std::function<void()> onSync;  // runs at each file-system sync
  // Runs before each step that asks the system about a path (a change, a read, a sync, and the
  // steps of a write over a note), with that path, so that a test may act between any two.
  std::function<void(const std::string&)> onStep;
  std::vector<std::string> written;          // the paths of the file writes that did not fail, in order
  std::vector<std::string> writtenUnsynced;  // those of them whose names waited for a sync
  int syncs = 0;
  std::vector<std::string> syncedFiles;  // the files and folders synced each on its own, in order
  bool fileSyncsFail = false;            // every sync of a single file or folder fails
  // What the file system of a path is told to be (none: the real one's answer).
  std::function<std::optional<FileSystem>(const std::string&)> fileSystems;
  // The tree lies on a file system whose changes made elsewhere the kernel does not tell.
  bool untold = false;

  bool changesToldAt(int directory) const override {
    return !untold && files::NativeFiles::changesToldAt(directory);
  }
  void makeDirectories(const std::string& path) override;
  void makeDirectory(const std::string& path) override;
  void writeText(const std::string& path, const std::string& text) override;
  void writeTextEntryUnsynced(const std::string& path, const std::string& text) override;
  void writeTextUnsynced(const std::string& path, const std::string& text) override;
  std::optional<std::string> stageText(const std::string& path, const std::string& text,
                                       std::optional<files::FileVersion>* stamp = nullptr) override;
  bool placeStaged(const std::string& temp, const std::string& path) override;
  bool placeStagedOver(const std::string& temp, const std::string& path,
                       const files::FileVersion& read) override;
  int exchange(const std::string& a, const std::string& b) override;
  // Counts as a sync: what it makes durable stays through a crash.
  bool syncFile(const std::string& path) override;
  bool syncFileSystem(const std::string& path, int since = -1) override;
  std::optional<FileSystem> fileSystemOf(const std::string& path) const override;
  // Puts back what the writes since the last sync replaced (nothing where nothing was).
  void crash();
  void removeAll(const std::string& path) override;
  bool rename(const std::string& from, const std::string& to) override;
  bool removeDirectory(const std::string& path) override;
  std::optional<std::string> readBytes(const std::string& path,
                                       files::ReadSeen* seen = nullptr) const override;
  ReadAt readBytesAt(int directory, const std::string& name, const std::string& path, std::string& bytes,
                     files::ReadSeen* seen = nullptr) const override;

 private:
  bool fails(const std::string& path);
  std::map<std::string, std::optional<std::string>> beforeSync_;  // path: what it held
  std::set<std::string> contentsUnsynced_;                        // paths of them written with nothing synced
  std::vector<std::string> stagedSinceSync_;
  std::vector<std::pair<std::string, std::string>> placedSinceSync_;  // staged file, its place
  struct PlacedOver {
    std::string temp;
    std::string path;
    std::optional<std::string> before;  // what the file it replaced held
  };
  std::vector<PlacedOver> placedOverSinceSync_;
};

enum class TreeKind { Memory, Disk };
std::string kindName(TreeKind kind);

// A notes root of either kind. Paths are relative to the root ("Events/Lunch/Description.md").
class TestTree {
 public:
  // `eventsChanges`: for the disk tree, the change log of a watch of its "Events" (see
  // `NativeNotesLocation`).
  explicit TestTree(TreeKind kind, std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system(),
                    std::shared_ptr<files::PathChangeLog> eventsChanges = nullptr);

  TreeKind kind() const { return kind_; }
  std::shared_ptr<NotesLocation> location() const { return location_; }
  std::shared_ptr<NotesFolder> events() const { return location_->events(true); }
  // Writes a document, making its folders.
  void put(const std::string& path, const std::string& text);
  void makeFolder(const std::string& path);
  // The text at a path, or none.
  std::optional<std::string> get(const std::string& path) const;
  // Every document below the root: path to text.
  std::map<std::string, std::string> files() const;
  // The disk tree's notes folder and a sibling folder outside it ("" for the memory tree).
  std::string rootPath() const;
  std::string outsidePath() const;
  // On disk: every entry below the scratch folder (inside and outside the notes folder), with
  // the contents of files and the targets of links; in memory: `files`.
  std::map<std::string, std::string> everything() const;
  // The memory tree's saves, where a test may stop one (none for the disk tree).
  InMemoryBlob* blob() const { return blob_.get(); }
  // As after a restart of the process: the memory tree is read back from what it last saved;
  // the disk tree gets a new location.
  void restart();

 private:
  TreeKind kind_;
  std::shared_ptr<files::NativeFiles> files_;
  std::unique_ptr<test::ScratchDirectory> scratch_;
  std::shared_ptr<InMemoryBlob> blob_;
  std::unique_ptr<PersistedNotesTree> tree_;
  std::shared_ptr<NotesLocation> location_;
  std::shared_ptr<files::PathChangeLog> eventsChanges_;
};

// 64 lowercase hexadecimal digits of SHA-256 of the text.
std::string fingerprint(const std::string& text);

// The note written at `path` of the event as a pass writes it (`writeUnchanged`), whatever it
// held: true when written.
bool writeNote(EventNotesStore& store, const NotesEvent& event, const std::string& path,
               const std::string& text);

// One device of a shared calendar with its notes: an engine, a notes root of either kind, its
// own persisted tree for the ledgers, and the notes sync over them.
class NotesDevice {
 public:
  // `lanes`: the engine's lane store (by default one in memory).
  NotesDevice(int index, TreeKind kind,
              std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system(),
              std::shared_ptr<sharing::sync::LaneStore> lanes = nullptr);

  // Adds or renames a shared event (a BASE record with a title and a start date).
  void event(const std::string& id, const std::string& title);
  void removeEvent(const std::string& id);
  // The INCOMING pass over every recorded note, as a headless sync runs it.
  NoteSyncSummary incoming();
  NoteSyncSummary full();
  // Ingests what the other device has that this one lacks.
  void pullFrom(const NotesDevice& other);
  // As after a restart of the process: the notes tree and the ledgers read back, a new store
  // and notes sync over the same engine.
  void restart();

  sharing::sync::testing::Peer peer;
  TestTree tree;
  std::shared_ptr<InMemoryBlob> ledgerBlob = std::make_shared<InMemoryBlob>();
  // What the store kept of which folders are each event's (`EventFolderRecord`), as a file of
  // the program's state keeps it across a restart.
  std::optional<std::string> folderRecord;
  // What the sync kept of the notes this device removed (`OwnRemovals`), across a restart.
  std::optional<std::string> removalsRecord;
  std::unique_ptr<PersistedNotesTree> ledgerTree;
  std::shared_ptr<EventNotesStore> store;
  std::shared_ptr<FolderNotePrivacy> privacy;
  std::unique_ptr<NoteSync> sync;
  std::vector<std::string> warnings;

 private:
  void open();
};

}  // namespace vostrelle::notes::testing
