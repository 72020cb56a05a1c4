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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/native_writes.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

// How long a note on disk must have been left unchanged before a pass takes it for its user's
// text (`files::NativeFiles::readSettled`): the longest pause seen between the truncation and the writes
// of one save is 0.2 s (an editor rewriting a note in place on a busy machine); this is five
// times that, and well within the 3 s of quiet after which a change sets off a run.
inline constexpr std::chrono::milliseconds kSaveSettle{1000};

class NativeNotesDocument final : public NotesDocument {
 public:
  using Interface = NotesDocument;
  // `parentInside`: the folder holding the file is known to lie in the root, so only a link
  // at the file itself needs resolving.
  NativeNotesDocument(std::string path, std::shared_ptr<const files::NativeRoot> root,
                      std::shared_ptr<files::NativeFiles> files, bool parentInside = false,
                      bool staged = false);

  std::int64_t modifiedAtEpochMillis() const override;
  std::string name() const override;
  void remove() override;
  std::string read() const override;
  void write(const std::string& text) override;
  // A plain file is replaced only while it holds `current`, looked at once the new text is
  // durable beside it (`files::NativeFiles::placeStagedOver`), so that a save made at any moment of the
  // write is kept.
  // It goes over the file version the last read through this handle saw.
  bool writeOver(const std::string& text, const std::string& current) override;
  // A plain file by `files::NativeFiles::removeHolding`, while it is the version last read.
  bool removeOver(const std::string& current) override;
  std::optional<std::string> readExact() const override;
  std::optional<std::string> readSettled(bool& saving) const override;
  // A temporary file of an atomic write (see base/atomic_file.h) left beside its note.
  bool isWriteLeftover() const override;
  bool isStaged() const override { return staged_; }
  const std::string& path() const { return path_; }

 private:
  bool inside() const;
  bool readable() const;
  // The plain file a link at this path leads to, every link on the way resolved, when that and
  // the link lie in the root.
  std::optional<std::string> linkedFile() const;
  // The file version of `current` as the last read through this handle saw it, read now where
  // none did; none when the note does not hold `current`.
  std::optional<files::FileVersion> versionHolding(const std::string& current) const;

  std::string path_;
  std::shared_ptr<const files::NativeRoot> root_;
  std::shared_ptr<files::NativeFiles> files_;
  bool parentInside_;
  bool staged_;
  mutable std::optional<std::pair<std::string, files::FileVersion>> read_;  // the last read: text, version
};

class NativeNotesFolder final : public NotesFolder {
 public:
  using Interface = NotesFolder;
  // A folder on `path` confined to itself.
  explicit NativeNotesFolder(std::string path,
                             std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system());
  // `inside`: the path is known to lie in the root (a child reached through `folder`).
  NativeNotesFolder(std::string path, std::shared_ptr<const files::NativeRoot> root,
                    std::shared_ptr<files::NativeFiles> files, bool inside = false);

  std::string name() const override;
  void remove() override;
  std::shared_ptr<NotesDocument> document(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesDocument>> documents() const override;
  std::shared_ptr<NotesFolder> folder(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesFolder>> folders() const override;
  // Opened as a directory and searchable, links followed.
  bool readable() const override;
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
  // `NativeWrites::placedAsWritten` of the location's writes.
  bool placedAsWritten(const std::string& name) const override;
  // `list` of the directory open as `directory`, which is this folder.
  void listThrough(int directory, std::vector<std::shared_ptr<NotesDocument>>& documents,
                   std::vector<std::shared_ptr<NotesFolder>>& folders) const;
  const std::string& path() const { return path_; }

 private:
  std::string child(const std::string& name) const { return path_ + "/" + name; }
  // Stages the text for the child path, to be put there by the location's next sync.
  std::shared_ptr<NotesDocument> stage(const std::string& path, const std::string& text,
                                       files::NativeWrites& writes);
  // Whether this folder's path, or a child's, lies in the root.
  bool usable(const std::string& path) const;
  // Whether a child path is a folder (or a document) of this folder inside the root.
  bool holds(const std::string& path, bool directory) const;
  // The listed entries that are documents, and those that are folders, when asked for.
  void listed(std::vector<files::NativeFiles::Child> children,
              std::vector<std::shared_ptr<NotesDocument>>* documents,
              std::vector<std::shared_ptr<NotesFolder>>* folders) const;

  std::string path_;
  std::shared_ptr<const files::NativeRoot> root_;
  std::shared_ptr<files::NativeFiles> files_;
  mutable std::optional<bool> inside_;  // this folder's own answer, asked once per handle
};

class NativeNotesLocation final : public NotesLocation {
 public:
  // `settle`: how long a note must have been left unchanged before a pass takes it for its
  // user's text (`files::NativeFiles::readSettled`).
  explicit NativeNotesLocation(std::optional<std::string> configuredRoot,
                               std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system(),
                               std::chrono::nanoseconds settle = {});
  std::shared_ptr<NotesFolder> events(bool create) override;
  std::shared_ptr<NotesFolder> makeEvents() override;
  // Resolves the notes folder's path afresh, so that a link there pointed elsewhere since the
  // last look is followed from now on.
  Presence presence() override;
  bool watchable() override;
  bool watchableSince(const std::vector<std::string>& changed) override;
  void setWriteSyncs(files::WriteSyncs syncs) override { writes_->setSyncs(syncs); }
  void dropStaged() override { writes_->forgetStaged(); }
  bool syncWrites() override;
  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<const files::NativeRoot> confinement();

  std::string defaultRoot_;
  std::optional<std::string> configuredRoot_;
  std::string root_;
  std::shared_ptr<files::NativeFiles> files_;
  // The root every handle is confined to, resolved from `root_` once the folder exists and
  // again at each `presence`, the first look of each run; replaced only when it resolves
  // elsewhere, so that handles of one run share one.
  std::shared_ptr<const files::NativeRoot> confinement_;
  bool confinementFinal_ = false;
  std::shared_ptr<files::NativeWrites> writes_;
};

}  // namespace vostrelle::notes
