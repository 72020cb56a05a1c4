// `NativeNotesFolder`: a folder of the notes tree on disk, a directory reached by its path, and
// the folders it holds open (`hold`, `holdAtPath`).
//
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

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/native_root.h"
#include "fs/native_writes.h"
#include "fs/path_change_log.h"
#include "notes/native_notes_document.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

class NativeNotesFolder final : public NotesFolder {
 public:
  using Interface = NotesFolder;
  // A folder on `path` confined to itself.
  explicit NativeNotesFolder(std::string path,
                             std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system());
  // `inside`: the path is known to lie in the root (a child reached through `folder`).
  // `changes`: the change log of a watch of this very path (the daemon's of "Events"), which
  // the folder held at its path follows (`HeldNotesFolder::watchFolders`); none for others.
  NativeNotesFolder(std::string path, std::shared_ptr<const files::NativeRoot> root,
                    std::shared_ptr<files::NativeFiles> files, bool inside = false,
                    std::shared_ptr<files::PathChangeLog> changes = nullptr);

  std::string name() const override;
  void remove() override;
  std::shared_ptr<NotesDocument> document(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesDocument>> documents() const override;
  std::shared_ptr<NotesFolder> folder(const std::string& name) const override;
  bool occupied(const std::string& name) const override;
  std::vector<std::shared_ptr<NotesFolder>> folders() const override;
  // Opened as a directory and searchable, links followed.
  bool readable() const override;
  bool linksOut(const std::optional<std::string>& name = std::nullopt) const override;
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
  // Of the directory at this folder's path, when that lies in the root.
  std::optional<FolderIdentity> identity() const override;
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
  std::shared_ptr<files::PathChangeLog> changes_;
};

// The identity of the folder open as `directory`, which `st` is of, with the marks the file
// system tells of it.
FolderIdentity identityOf(int directory, const struct stat& st);

}  // namespace vostrelle::notes
