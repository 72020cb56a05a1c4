// `NativeNotesLocation`: where the notes tree on disk is, its "Events" folder, and whether
// changes below it can be told.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/native_root.h"
#include "fs/native_writes.h"
#include "fs/path_change_log.h"
#include "notes/native_notes_folder.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

class NativeNotesLocation final : public NotesLocation {
 public:
  // `settle`: how long a note must have been left unchanged before a pass takes it for its
  // user's text (`files::NativeFiles::readSettled`). `eventsChanges`: the change log of a watch
  // of the root's path and "/Events" (the daemon's), which a pass follows between its searches
  // of "Events" through branches of its own; never taken here. Without it each search lists
  // "Events" afresh.
  explicit NativeNotesLocation(std::optional<std::string> configuredRoot,
                               std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system(),
                               std::chrono::nanoseconds settle = {},
                               std::shared_ptr<files::PathChangeLog> eventsChanges = nullptr);
  std::shared_ptr<NotesFolder> events(bool create) override;
  std::shared_ptr<NotesFolder> makeEvents() override;
  // Resolves the notes folder's path afresh, so that a link there pointed elsewhere since the
  // last look is followed from now on.
  Presence presence() override;
  bool watchable() override;
  bool watchableSince(const std::vector<std::string>& changed) override;
  void setWriteSyncs(files::WriteSyncs syncs) override { writes_->setSyncs(syncs); }
  void dropStaged() override { writes_->forgetStaged(); }
  bool setBeforeNaming(std::function<void()> hook) override {
    writes_->setBeforeNaming(std::move(hook));
    return true;
  }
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
  std::shared_ptr<files::PathChangeLog> eventsChanges_;
};

}  // namespace vostrelle::notes
