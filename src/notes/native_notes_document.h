// `NativeNotesDocument`: a note of the notes tree on disk, a file reached by its path.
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
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/native_root.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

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
  bool tooLargeToRead() const override { return tooLarge_; }
  std::optional<NotANote> notANote() const override { return notANote_; }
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
  mutable std::optional<std::pair<std::string, files::FileVersion>> read_;
  mutable bool tooLarge_ =
      false;  // the last read found it larger than a note is read at  // the last read: text, version
  mutable std::optional<NotANote> notANote_;  // what the last read found, where it is no note
};

}  // namespace vostrelle::notes
