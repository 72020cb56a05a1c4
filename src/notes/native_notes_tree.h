// The notes tree on disk: the notes folder the user edits, a directory of plain Markdown
// files. A handle is nothing but a path; every operation goes to the file system when called.
// Writes replace a file atomically (a hidden temporary file in the same directory whose name
// does not end in ".md", then rename), so the user's editor never sees half a note.
//
// Every handle carries the root it was reached from, and nothing outside that root is read,
// written, listed or deleted: a symbolic link below the root is followed only when it resolves
// inside the root, so a link to elsewhere reads as nothing and is never written through. A
// child name that is not one component (empty, ".", "..", holding "/" or NUL) names nothing.
// No lock is taken; the user may change the folder at any moment.
//
// A held folder (`hold`) keeps descriptors of the folder and of the one above it, and reads
// relative to them with links never followed; it tells whether the folder is still in place
// by two lookups of single names, not by resolving whole paths. A folder held at its path
// (`holdAtPath`) is checked by resolving its path once; the folders held through it share its
// descriptor as the one above them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "notes/notes_tree.h"

namespace vostrelle::notes {

// What tells a file from any other, and from itself changed: its device and inode, its size
// and its last modification. No file has the stamp of all zeros.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The few file-system operations the tree needs; only `rename` and `removeDirectory` report a
// failure. Virtual so that tests can make any write, rename or delete fail.
class NativeFiles {
 public:
  virtual ~NativeFiles() = default;
  static std::shared_ptr<NativeFiles> system();

  virtual bool exists(const std::string& path) const;
  virtual bool isDirectory(const std::string& path) const;
  virtual bool isFile(const std::string& path) const;
  // An entry of a directory: its path and, when the listing tells, what it is (links and the
  // rest are `Unknown` and must be looked at).
  struct Child {
    enum class Kind { File, Directory, Unknown };
    std::string path;
    Kind kind = Kind::Unknown;
  };
  // The directory's entries, sorted by name as UTF-16 code units; empty when it cannot be
  // listed.
  virtual std::vector<Child> children(const std::string& path) const;
  // The same for the directory open as `directory`, found at `path`.
  virtual std::vector<Child> childrenAt(int directory, const std::string& path) const;
  // The same, none when the directory could not be listed (an empty one lists as empty).
  virtual std::optional<std::vector<Child>> listAt(int directory, const std::string& path) const;
  virtual void makeDirectories(const std::string& path);
  // Makes the one directory at `path`, in a directory that must be there already.
  virtual void makeDirectory(const std::string& path);
  // Atomic replacement; a failure is ignored.
  virtual void writeText(const std::string& path, const std::string& text);
  // The same with the file's contents synced before it replaces anything, its name only by the
  // next `syncFileSystem`.
  virtual void writeTextEntryUnsynced(const std::string& path, const std::string& text);
  // The same with nothing synced: contents and name by the next `syncFileSystem`.
  virtual void writeTextUnsynced(const std::string& path, const std::string& text);
  // Writes the text, unsynced, to a new temporary file beside `path`, named as an atomic
  // write's, and answers its path; none when it could not. `written`, when given, gets the
  // file's stamp as written, taken through the descriptor it was written by, where its size
  // is the text's.
  virtual std::optional<std::string> stageText(const std::string& path, const std::string& text,
                                               std::optional<FileStamp>* written = nullptr);
  // The stamp of the entry at `path` itself, a link not followed; none when there is none.
  virtual std::optional<FileStamp> stampAt(const std::string& path) const;
  // Moves the staged file `temp` to `path` where nothing is; false when it did not move.
  virtual bool placeStaged(const std::string& temp, const std::string& path);
  // Moves the staged file `temp`, its contents durable, over the plain file at `path` while that
  // file holds the bytes whose SHA-256 digest is `holding`; false when it did not move, and
  // `temp` is then gone. No save is lost: where the kernel swaps two entries in one step, the
  // note is looked at last, after the swap, as the file it displaced, and a displaced file that
  // holds anything else goes back in place, or, where a later save took the place meanwhile,
  // beside it as a conflict copy. Elsewhere it is looked at just before an ordinary rename.
  virtual bool placeStagedOver(const std::string& temp, const std::string& path,
                               const std::array<std::uint8_t, 32>& holding);
  // Removes the plain file at `path` while it holds the bytes whose digest is `holding`; false
  // when it is still there, or something else is. No save is lost: the file is moved aside first
  // and looked at there, and one that holds anything else goes back in place, or, where a later
  // save took the place meanwhile, beside it as a conflict copy.
  virtual bool removeHolding(const std::string& path, const std::array<std::uint8_t, 32>& holding);
  // Swaps the entries at `a` and `b` in one step; 0, or the error (EINVAL or ENOSYS where the
  // file system or the kernel cannot).
  virtual int exchange(const std::string& a, const std::string& b);
  // Makes the contents of the file, or the entries of the folder, at `path` durable; false when
  // it could not.
  virtual bool syncFile(const std::string& path);
  // The same where a rename cannot be told not to replace: by a hard link, else by a rename
  // made only after the path was found free.
  static bool placeWithoutReplacing(const std::string& temp, const std::string& path);
  // Makes everything written on the file system holding `path` durable; false when it could not.
  // `since`, where given, is a descriptor on that file system opened before the writes, so that
  // an error writing them back is reported even where another program was told of it first.
  virtual bool syncFileSystem(const std::string& path, int since = -1);
  // The file system an entry lies on: its device, its kind (`statfs`'s magic number) and, for a
  // file system in user space, its type as mounted ("fuse.sshfs", "virtiofs", "fuseblk").
  struct FileSystem {
    std::uint64_t device = 0;
    std::int64_t kind = 0;
    std::string type;
  };
  // That of the entry at `path` itself, a link not followed; none when it cannot be told.
  virtual std::optional<FileSystem> fileSystemOf(const std::string& path) const;
  // Whether a sync of a whole file system of this kind (`syncFileSystem`) reaches its disk: not
  // on a network file system, nor on one in user space other than virtiofs and fuseblk, where it
  // does not reach the server.
  static bool syncReachesDisk(const FileSystem& fileSystem);
  // The bytes of the file, or none.
  virtual std::optional<std::string> readBytes(const std::string& path) const;
  // Reads the plain file `name` of the directory open as `directory`, never through a link,
  // into `bytes`; `path` is where it was found. Missing: nothing of that name; Other: anything
  // else that is not a plain file read whole.
  enum class ReadAt { Read, Missing, Other };
  virtual ReadAt readBytesAt(int directory, const std::string& name, const std::string& path,
                             std::string& bytes) const;
  // Removes a file, or a directory with everything in it; links are removed, not followed.
  virtual void removeAll(const std::string& path);
  // Moves the entry at `from` (a link as a link) to `to`, where nothing may be; false when it
  // did not move.
  virtual bool rename(const std::string& from, const std::string& to);
  // Removes the directory when it is empty; false when it is still there.
  virtual bool removeDirectory(const std::string& path);
  virtual std::int64_t modifiedMillis(const std::string& path) const;
  // Whether the kernel tells a watch of every change to the file system the directory open as
  // `directory` lies on: not for changes made from other machines to network and cluster file
  // systems, nor always for those a user-space file system makes on its own.
  virtual bool changesToldAt(int directory) const;
};

// The writes below a location whose names wait for one sync (`NotesLocation::deferWriteSyncs`),
// shared by the location and every handle reached from it.
//
// A file written or named so is durable once `settle` is true, on any file system: where a sync
// of the notes folder's whole file system reaches the disk and the file lies on it, by that sync;
// elsewhere (a network file system, one in user space that does not pass syncs on, another device
// mounted below the notes folder) by syncing the file and each folder above it up to the notes
// folder on its own. A sync that fails makes `settle` false, and what waited for it waits still.
struct NativeWrites {
  NativeWrites() = default;
  NativeWrites(const NativeWrites&) = delete;
  NativeWrites& operator=(const NativeWrites&) = delete;
  ~NativeWrites();

  NotesLocation::WriteSyncs syncs = NotesLocation::WriteSyncs::Each;
  bool pending = false;     // written since the last sync
  bool grouped = false;     // a `Grouped` document among them
  std::string notesFolder;  // as the paths below are made from it
  // The files written or named since the last sync, whose contents or names wait for it.
  std::vector<std::string> unsynced;
  // The notes folder opened once the first of them was written (-1: none), so that the sync of
  // its file system reports an error writing any of them back.
  int since = -1;
  // Notes a file written, or named, whose contents or name wait for the next sync.
  void wrote(const std::string& path);
  struct Staged {
    std::string temp;
    std::string target;
    std::optional<FileStamp> written;
    // For a document written over: the digest of what it held when the pass read it, which it
    // must still hold to be replaced.
    std::optional<std::array<std::uint8_t, 32>> over;
  };
  std::vector<Staged> staged;  // in the order written
  // The staged documents put in place since the pass began (`NotesLocation::dropStaged`), by
  // path: their stamps as written (one no file has where that tells nothing).
  std::unordered_map<std::string, FileStamp> placed;
  // Makes them durable, staged ones in their places, by syncs of the file system holding
  // `root`; false when a sync failed (staged ones are then dropped: nothing names them).
  bool settle(NativeFiles& files, const std::string& root);

 private:
  // Makes the files noted durable (see above); false when a sync failed.
  bool durable(NativeFiles& files, const std::string& root);
};

// Confines paths to a root: the root's resolved form, kept once.
class NativeRoot {
 public:
  explicit NativeRoot(const std::string& root, std::shared_ptr<NativeWrites> writes = nullptr);
  // Writes the file as the location's writes go now; a write that must wait for a grouped
  // document's sync and could not make it is not made.
  void write(NativeFiles& files, const std::string& path, const std::string& text) const;
  // Before a removal or a move: makes the writes waiting for a sync durable. False when that
  // failed, and nothing may be removed.
  bool settle(NativeFiles& files) const;
  // Before a name is made that may be durable at any moment: the grouped writes are made durable
  // first, so that none comes after it. False when that failed, and the name may not be made.
  bool readyToName(NativeFiles& files) const;
  // The name just made at `path` made durable as the location's writes go: at once, by a sync of
  // its folder, or by the next sync. False when a sync failed.
  bool named(NativeFiles& files, const std::string& path) const;
  // Notes a file written whose contents or name wait for the location's next sync.
  void wrote(const std::string& path) const {
    if (writes_) writes_->wrote(path);
  }
  // The location's writes, where they are not each made durable at once.
  NativeWrites* deferred() const {
    return writes_ && writes_->syncs != NotesLocation::WriteSyncs::Each ? writes_.get() : nullptr;
  }
  // The location's writes, whichever way they go; null for a root without.
  NativeWrites* writes() const { return writes_.get(); }
  // Whether `path`, with every link it passes through resolved, lies in the root.
  bool contains(const std::string& path) const;
  // Whether the entry at `path` itself may be removed: its directory resolves into the root
  // and the path is not the root.
  bool holds(const std::string& path) const;

 private:
  std::filesystem::path resolved_;
  std::shared_ptr<NativeWrites> writes_;
};

class NativeNotesDocument final : public NotesDocument {
 public:
  using Interface = NotesDocument;
  // `parentInside`: the folder holding the file is known to lie in the root, so only a link
  // at the file itself needs resolving.
  NativeNotesDocument(std::string path, std::shared_ptr<const NativeRoot> root,
                      std::shared_ptr<NativeFiles> files, bool parentInside = false, bool staged = false);

  std::int64_t modifiedAtEpochMillis() const override;
  std::string name() const override;
  void remove() override;
  std::string read() const override;
  void write(const std::string& text) override;
  // A plain file is replaced only while it holds `current`, looked at once the new text is
  // durable beside it (`NativeFiles::placeStagedOver`), so that a save made at any moment of the
  // write is kept.
  bool writeOver(const std::string& text, const std::string& current) override;
  // A plain file by `NativeFiles::removeHolding`.
  bool removeOver(const std::string& current) override;
  std::optional<std::string> readExact() const override;
  // A temporary file of an atomic write (see base/atomic_file.h) left beside its note.
  bool isWriteLeftover() const override;
  bool isStaged() const override { return staged_; }
  const std::string& path() const { return path_; }

 private:
  bool inside() const;

  std::string path_;
  std::shared_ptr<const NativeRoot> root_;
  std::shared_ptr<NativeFiles> files_;
  bool parentInside_;
  bool staged_;
};

class NativeNotesFolder final : public NotesFolder {
 public:
  using Interface = NotesFolder;
  // A folder on `path` confined to itself.
  explicit NativeNotesFolder(std::string path, std::shared_ptr<NativeFiles> files = NativeFiles::system());
  // `inside`: the path is known to lie in the root (a child reached through `folder`).
  NativeNotesFolder(std::string path, std::shared_ptr<const NativeRoot> root,
                    std::shared_ptr<NativeFiles> files, bool inside = false);

  std::string name() const override;
  void remove() override;
  std::shared_ptr<NotesDocument> document(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesDocument>> documents() const override;
  std::shared_ptr<NotesFolder> folder(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesFolder>> folders() const override;
  void list(std::vector<std::shared_ptr<NotesDocument>>& documents,
            std::vector<std::shared_ptr<NotesFolder>>& folders) const override;
  std::shared_ptr<NotesDocument> makeDocument(const std::string& name) override;
  std::shared_ptr<NotesDocument> writeDocument(const std::string& name, const std::string& text) override;
  // Put at its name only where nothing is then, so that a save made there meanwhile is kept.
  // Within `Staged` writes, by the staging alone: neither the name nor the folder is looked at
  // first, and a folder gone meanwhile is not made again (the staging fails).
  std::shared_ptr<NotesDocument> writeNewDocument(const std::string& name, const std::string& text) override;
  std::shared_ptr<NotesFolder> makeFolder(const std::string& name) override;
  // Renames the entry at this folder's path within its directory: a link moves as a link.
  std::shared_ptr<NotesFolder> renameTo(const std::string& name) override;
  bool removeIfEmpty() override;
  // Held as the directory under its name in the directory above it, when that is this
  // folder's entry inside the root and not a link.
  std::shared_ptr<HeldNotesFolder> hold(const std::string& watched) const override;
  // Held as the directory at this folder's path, when that is a directory inside the root.
  std::shared_ptr<HeldNotesFolder> holdAtPath() const override;
  // The document's entry itself, a link not followed.
  std::optional<std::string> stamp(const std::string& name) const override;
  // By the stamp the staged file had as written and the entry at its path has now.
  bool placedAsWritten(const std::string& name) const override;
  // `list` of the directory open as `directory`, which is this folder.
  void listThrough(int directory, std::vector<std::shared_ptr<NotesDocument>>& documents,
                   std::vector<std::shared_ptr<NotesFolder>>& folders) const;
  const std::string& path() const { return path_; }

 private:
  std::string child(const std::string& name) const { return path_ + "/" + name; }
  // Stages the text for the child path, to be put there by the location's next sync.
  std::shared_ptr<NotesDocument> stage(const std::string& path, const std::string& text,
                                       NativeWrites& writes);
  // Whether this folder's path, or a child's, lies in the root.
  bool usable(const std::string& path) const;
  // Whether a child path is a folder (or a document) of this folder inside the root.
  bool holds(const std::string& path, bool directory) const;
  // The listed entries that are documents, and those that are folders, when asked for.
  void listed(std::vector<NativeFiles::Child> children,
              std::vector<std::shared_ptr<NotesDocument>>* documents,
              std::vector<std::shared_ptr<NotesFolder>>* folders) const;

  std::string path_;
  std::shared_ptr<const NativeRoot> root_;
  std::shared_ptr<NativeFiles> files_;
  mutable std::optional<bool> inside_;  // this folder's own answer, asked once per handle
};

class NativeNotesLocation final : public NotesLocation {
 public:
  explicit NativeNotesLocation(std::optional<std::string> configuredRoot,
                               std::shared_ptr<NativeFiles> files = NativeFiles::system());
  std::shared_ptr<NotesFolder> events(bool create) override;
  Presence presence() override;
  std::optional<std::vector<std::string>> unwatched() override;
  void setWriteSyncs(WriteSyncs syncs) override { writes_->syncs = syncs; }
  void dropStaged() override {
    writes_->staged.clear();
    writes_->placed.clear();
  }
  bool syncWrites() override;
  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<const NativeRoot> confinement();

  std::string defaultRoot_;
  std::optional<std::string> configuredRoot_;
  std::string root_;
  std::shared_ptr<NativeFiles> files_;
  std::shared_ptr<const NativeRoot> confinement_;
  bool confinementFinal_ = false;
  std::shared_ptr<NativeWrites> writes_ = std::make_shared<NativeWrites>();
};

}  // namespace vostrelle::notes
