#include <algorithm>

#include "base/white_space.h"
#include "notes/event_notes_store.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

namespace {

// Every folder below `folder`, each as the names leading to it, parents first.
void foldersBelow(const NotesFolder& folder, std::vector<std::string>& names,
                  std::vector<std::vector<std::string>>& out) {
  for (const auto& child : folder.folders()) {
    names.push_back(child->name());
    out.push_back(names);
    foldersBelow(*child, names, out);
    names.pop_back();
  }
}

// The folders below `from`, made in `to` too (an empty one moves as well); none when one
// cannot be made.
std::optional<std::vector<std::vector<std::string>>> copyFolders(const NotesFolder& from,
                                                                 const std::shared_ptr<NotesFolder>& to) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> names;
  foldersBelow(from, names, out);
  for (const auto& path : out) {
    if (!makeFolderAt(to, path)) return std::nullopt;
  }
  return out;
}

bool hasBlankComponent(const std::string& path) {
  for (const auto& part : splitPath(path)) {
    if (isBlank(part)) return true;
  }
  return false;
}

// Removes a folder that lists nothing but a claim file whose text `ours` accepts: the claim
// goes last, so that a stop before leaves the folder still claimed. True when it is gone.
bool removeClaimedEmpty(NotesFolder& folder, const std::function<bool(const std::string&)>& ours) {
  std::vector<std::shared_ptr<NotesDocument>> documents;
  std::vector<std::shared_ptr<NotesFolder>> folders;
  folder.list(documents, folders);
  if (!folders.empty() || documents.size() > 1) return false;
  if (!documents.empty()) {
    if (documents[0]->name() != EventNotesStore::kClaimFile) return false;
    auto text = documents[0]->readExact();
    if (!text || !ours(*text)) return false;
    documents[0]->remove();
  }
  return folder.removeIfEmpty();
}

}  // namespace

std::shared_ptr<NotesDocument> documentIn(const std::shared_ptr<NotesFolder>& folder,
                                          const std::string& path) {
  auto [folders, name] = splitNotePath(path);
  auto parent = folderAt(folder, folders);
  return parent ? parent->document(name) : nullptr;
}

bool copyDocument(const NotesDocument& source, const std::shared_ptr<NotesFolder>& to,
                  const std::string& path) {
  auto text = source.readExact();
  if (!text) return false;
  auto [folders, name] = splitNotePath(path);
  auto folder = makeFolderAt(to, folders);
  if (!folder) return false;
  if (!folder->writeDocument(name, *text)) return false;
  // Read back through a fresh lookup, and the source again: both must hold the same bytes.
  auto landed = folder->document(name);
  return landed && landed->readExact() == text && source.readExact() == text;
}

std::shared_ptr<NotesFolder> EventNotesStore::moveToTitle(const std::shared_ptr<NotesFolder>& events,
                                                          const std::shared_ptr<NotesFolder>& from,
                                                          const std::string& id, const std::string& title) {
  // Notes staged in the folder go in their places first, so that they move with it.
  location_->syncWrites();
  if (auto moved = from->renameTo(title)) {
    lookups_.setName(id, moved->name());
    return moved;
  }
  // Copying every note again at every lookup would cost more than keeping the old name.
  if (unmovable_.count(id)) return from;
  auto fallback = [&]() -> std::shared_ptr<NotesFolder> {
    auto again = folderOf(events, id, title);
    return again ? again : from;
  };
  try {
    auto target = events->makeFolder(title);
    // A folder that appeared meanwhile with a claim file of its own is not this copy's.
    if (!target || target->document(std::string(kClaimFile))) return fallback();
    // The event's own before it is claimed, so that a move stopped part-way is merged, not taken
    // for a copy.
    recordAlso(*target, id, true);
    claim(*target, id);
    bool complete = idIn(*target) == id;
    std::vector<Moved> moved;
    for (const auto& [path, document] : documentsBelow(*from, "")) {
      if (!complete) break;
      if (path == kClaimFile) continue;
      auto text = document->readExact();
      // A document under a blank folder name cannot be placed; it keeps the old folder alive.
      complete = text && !hasBlankComponent(path) && copyDocument(*document, target, path);
      // A copy that did not check out may have landed all the same; it is taken back with the rest.
      if (text) moved.push_back({path, std::move(*text)});
    }
    auto folders = complete ? copyFolders(*from, target) : std::nullopt;
    if (!folders) {
      // The old folder, which holds everything, stays the event's; the part-way copy goes.
      std::vector<std::vector<std::string>> made;
      std::vector<std::string> names;
      foldersBelow(*target, names, made);
      removeMoved(target, id, moved, made, true);
      unmovable_.insert(id);
      warn_("Notes: kept the old folder of a renamed event, as not every note in it could be copied");
      lookups_.setName(id, from->name());
      return from;
    }
    // What the old folder keeps (a note edited since its copy) is merged at the next lookup.
    if (!removeMoved(from, id, moved, *folders, true) && idIn(*from) == id) duplicated_.insert(id);
    lookups_.setName(id, target->name());
    return target;
  } catch (const std::exception&) {
    return fallback();
  }
}

bool EventNotesStore::removeMoved(const std::shared_ptr<NotesFolder>& folder, const std::string& id,
                                  const std::vector<Moved>& moved,
                                  std::vector<std::vector<std::string>> emptied, bool all) {
  for (const auto& [path, text] : moved) {
    auto [folders, name] = splitNotePath(path);
    auto parent = folderAt(folder, folders);
    auto document = parent ? parent->document(name) : nullptr;
    // One changed since it was copied is the user's newer text: it stays. It is moved aside
    // before it goes, as a save into it may be under way.
    if (document && document->readExact() == text) document->removeOver(text);
    for (; !folders.empty(); folders.pop_back()) emptied.push_back(folders);
  }
  // Deepest first, so that a folder's emptied folders go before it.
  std::sort(emptied.begin(), emptied.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  emptied.erase(std::unique(emptied.begin(), emptied.end()), emptied.end());
  for (const auto& names : emptied) {
    if (auto below = folderAt(folder, names)) below->removeIfEmpty();
  }
  if (!all) return false;
  // Something no listing shows (a link out of the notes folder) keeps the folder, which holds
  // no note any more. A claim another writer put there is theirs.
  return removeClaimedEmpty(*folder, [&](const std::string& text) { return parseClaim(text) == id; });
}

bool EventNotesStore::vacate(const std::shared_ptr<NotesFolder>& folder) {
  return removeClaimedEmpty(*folder, [](const std::string& text) { return text.empty(); });
}

std::shared_ptr<NotesFolder> EventNotesStore::mergeClaimed(const std::shared_ptr<NotesFolder>& events,
                                                           const std::string& preferred,
                                                           const std::string& id) {
  std::vector<std::shared_ptr<NotesFolder>> claimed;
  eachUnpassed(events, id, [&](const std::shared_ptr<NotesFolder>& folder) {
    if (idIn(*folder) == id) claimed.push_back(folder);
    return true;
  });
  // Only the event's own folders are merged; a copy the user made of one stays as it is. Where
  // none of them is recorded, nothing tells them apart: every folder claimed takes part, and all
  // become the event's own, so that what a merge leaves behind is merged later.
  std::vector<std::shared_ptr<NotesFolder>> own;
  for (const auto& folder : claimed) {
    if (ownership(*folder, id) != Own::No) own.push_back(folder);
  }
  if (!own.empty()) claimed = std::move(own);
  if (claimed.size() >= 2) {
    for (const auto& folder : claimed) recordAlso(*folder, id, false);
  }
  if (claimed.empty()) return nullptr;
  auto keeper = claimed.front();
  for (const auto& folder : claimed) {
    if (folder->name() == preferred) keeper = folder;
  }
  if (claimed.size() < 2) return keeper;
  // Notes staged in them go in their places first, so that the merge moves them too.
  location_->syncWrites();
  for (const auto& folder : claimed) {
    auto description = folder->document(std::string(NotesLayout::kDescription));
    if (description && !isBlank(description->read())) {
      keeper = folder;
      break;
    }
  }
  for (const auto& duplicate : claimed) {
    if (duplicate->name() == keeper->name()) continue;
    bool complete = true;
    std::vector<Moved> moved;
    for (const auto& [path, document] : documentsBelow(*duplicate, "")) {
      if (path == kClaimFile) continue;
      auto theirs = document->readExact();
      if (!theirs || hasBlankComponent(path)) {
        complete = false;
        continue;
      }
      auto existing = documentIn(keeper, path);
      if (!existing || isBlank(existing->read())) {
        if (copyDocument(*document, keeper, path)) {
          moved.push_back({path, std::move(*theirs)});
        } else {
          complete = false;
        }
        continue;
      }
      // An empty text, or the keeper's very text, is there already.
      if (isBlank(*theirs) || existing->readExact() == theirs) {
        moved.push_back({path, std::move(*theirs)});
        continue;
      }
      // Both hold text: the duplicate's goes beside the keeper's as a conflict copy.
      // A conflict copy of this text made by an earlier merge serves again.
      bool copied = false;
      auto copyPath = files::conflictName(path, [&](const std::string& candidate) {
        auto there = documentIn(keeper, candidate);
        if (there && there->readExact() == theirs) copied = true;
        return there != nullptr;
      });
      if (copied || copyDocument(*document, keeper, copyPath)) {
        moved.push_back({path, std::move(*theirs)});
      } else {
        complete = false;
      }
    }
    auto folders = copyFolders(*duplicate, keeper);
    if (!folders) complete = false;
    // A folder still claimed (a note edited since its copy, or one not merged) is merged again at
    // the next lookup.
    if (!removeMoved(duplicate, id, moved, folders.value_or(std::vector<std::vector<std::string>>{}),
                     complete) &&
        idIn(*duplicate) == id)
      duplicated_.insert(id);
    if (!complete && keptApart_.insert(id).second)
      warn_("Notes: kept a second folder of an event, as not every note in it could be merged");
  }
  lookups_.setName(id, keeper->name());
  return keeper;
}

}  // namespace vostrelle::notes
