// `EventFolderRecord`: which folders on disk are each event's own, kept by the program so that
// which of several folders carrying an event's claim is the event's is told by what each folder
// is, the same before and after a restart: the folder the store found, claimed or made for the
// event (and, while it moves or merges them, the folders it copies into). A folder that carries
// the claim and is none of them is a copy the user made (`cp -r`), whatever its name.
//
// Kept in a file of the program's own state, written whole, atomically, when it changed and its
// holder asks (`keep`); without a file it lasts as long as the object. A file that does not read
// is named once (`damaged`) and counts as holding nothing, so that the store falls back to what
// it does without a record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "notes/notes_tree.h"

namespace vostrelle::notes {

class EventFolderRecord {
 public:
  // The kept text, none when nothing was kept yet; and its replacement.
  using Load = std::function<std::optional<std::string>()>;
  using Keep = std::function<void(const std::string&)>;

  // Kept in memory only.
  EventFolderRecord() = default;
  // `folderKey`: what tells the notes folder the record is of; one kept for another counts as
  // holding nothing.
  EventFolderRecord(std::string folderKey, Load load, Keep keep);
  // Kept in `file` (a file of the program's own state).
  static std::shared_ptr<EventFolderRecord> inFile(const std::string& file, std::string folderKey);

  // The folders recorded as the event's own; none when it has none.
  const std::vector<FolderIdentity>* folders(const std::string& id);
  void set(const std::string& id, std::vector<FolderIdentity> folders);
  void add(const std::string& id, const FolderIdentity& folder);
  // Writes what changed since it was loaded or last kept.
  void keep();
  // Whether the kept text did not read (told once).
  bool damaged();

  // The text kept, and back; none where a line does not read.
  static std::string format(const std::string& folderKey,
                            const std::unordered_map<std::string, std::vector<FolderIdentity>>& events);
  static std::optional<std::unordered_map<std::string, std::vector<FolderIdentity>>> parse(
      const std::string& folderKey, const std::string& text);

 private:
  void load();

  std::string folderKey_;
  Load load_;
  Keep keep_;
  bool loaded_ = false;
  bool damaged_ = false;
  bool changed_ = false;
  std::unordered_map<std::string, std::vector<FolderIdentity>> events_;
};

}  // namespace vostrelle::notes
