// `EventFolderRecord`: which folders on disk are each event's own, kept by the program so that
// which of several folders carrying an event's claim is the event's is told by what each folder
// is, the same before and after a restart: the folder the store found, claimed or made for the
// event (and, while it moves or merges them, the folders it copies into). A folder that carries
// the claim and is none of them is a copy the user made (`cp -r`), whatever its name.
//
// Kept in a file of the program's own state, written whole, atomically, when it changed and its
// holder asks (`keep`), until a write of it succeeds; without a file it lasts as long as the
// object. A file that does not read (damaged, cut short, no plain file, too large) counts as
// holding nothing, so that the store falls back to what it does without a record; so does a
// missing one. Either is told once (`damage`), and the record is written anew at the next `keep`.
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
  // The kept text, none when nothing was kept yet (throws StateError, saying what is wrong, where
  // something is kept that does not read); and its replacement, false where it failed.
  using Load = std::function<std::optional<std::string>()>;
  using Keep = std::function<bool(const std::string&)>;

  // Kept in memory only.
  EventFolderRecord() = default;
  // `folderKey`: what tells the notes folder the record is of; one kept for another counts as
  // holding nothing.
  // `where` names it in what `damage` tells.
  EventFolderRecord(std::string folderKey, Load load, Keep keep,
                    std::string where = "the record of which folder is each event's");
  // Kept in `file` (a file of the program's own state).
  static std::shared_ptr<EventFolderRecord> inFile(const std::string& file, std::string folderKey);

  // The folders recorded as the event's own; none when it has none.
  const std::vector<FolderIdentity>* folders(const std::string& id);
  void set(const std::string& id, std::vector<FolderIdentity> folders);
  void add(const std::string& id, const FolderIdentity& folder);
  // Writes what changed since it was loaded or last kept.
  void keep();
  // What is wrong with the kept text, said after `where`, once: that it does not read, or, where
  // `missed` (something should have been kept by now), that nothing is kept.
  std::optional<std::string> damage(bool missed);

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
  std::string where_;
  bool loaded_ = false;
  bool missing_ = false;
  bool told_ = false;
  std::optional<std::string> damage_;
  bool changed_ = false;
  std::unordered_map<std::string, std::vector<FolderIdentity>> events_;
};

}  // namespace vostrelle::notes
