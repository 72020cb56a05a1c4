#include "notes/event_folder_lookups.h"

#include <algorithm>

namespace vostrelle::notes {

std::optional<std::string> EventFolderLookups::name(const std::string& id) const {
  const auto it = events_.find(id);
  return it != events_.end() ? it->second.name : std::nullopt;
}

void EventFolderLookups::setName(const std::string& id, std::string name) {
  events_[id].name = std::move(name);
}

void EventFolderLookups::forgetName(const std::string& id) {
  if (const auto it = events_.find(id); it != events_.end()) {
    it->second.name.reset();
    touched_.insert(id);
  }
}

void EventFolderLookups::forgetNames() {
  for (auto& [id, event] : events_) {
    event.name.reset();
    touched_.insert(id);
  }
}

bool EventFolderLookups::beginPass() {
  if (pass_) return false;
  pass_ = Pass();
  return true;
}

void EventFolderLookups::endPass() {
  pass_.reset();
  for (const auto& id : touched_) {
    const auto it = events_.find(id);
    if (it == events_.end()) continue;
    it->second.found.reset();
    it->second.claimRead = {};
    if (!it->second.name) events_.erase(it);
  }
  touched_.clear();
}

EventFolderLookups::Found* EventFolderLookups::found(const std::string& id) {
  if (!pass_) return nullptr;
  const auto it = events_.find(id);
  return it != events_.end() && it->second.found ? &*it->second.found : nullptr;
}

const EventFolderLookups::Found* EventFolderLookups::found(const std::string& id) const {
  if (!pass_) return nullptr;
  const auto it = events_.find(id);
  return it != events_.end() && it->second.found ? &*it->second.found : nullptr;
}

EventFolderLookups::Found& EventFolderLookups::remember(const std::string& id, const std::string& title,
                                                        const std::shared_ptr<NotesFolder>& folder) {
  auto& event = events_[id];
  touched_.insert(id);
  auto& found = event.found.emplace(Found{title, folder, nullptr, false, nullptr, false});
  // The lookup read the claim of this very folder through a hold: that hold serves the reads.
  if (event.claimRead.folder == folder && event.claimRead.held) {
    found.held = std::move(event.claimRead.held);
    found.holdTried = true;
    found.through = std::move(event.claimRead.through);
    track(id);
  }
  return found;
}

void EventFolderLookups::claimRead(const std::string& id, ClaimRead read) {
  events_[id].claimRead = std::move(read);
  touched_.insert(id);
}

void EventFolderLookups::forgetClaimRead(const std::string& id) {
  if (const auto it = events_.find(id); it != events_.end()) it->second.claimRead = {};
}

void EventFolderLookups::track(const std::string& id) {
  auto& heldOrder = pass_->heldOrder;
  heldOrder.push_back(id);
  while (heldOrder.size() > kMaxHeld) {
    // Each held folder keeps two descriptors open; the oldest goes, to be held again when read.
    std::string oldest = std::move(heldOrder.front());
    heldOrder.pop_front();
    if (std::find(heldOrder.begin(), heldOrder.end(), oldest) != heldOrder.end()) continue;
    if (auto* found = this->found(oldest)) {
      found->held.reset();
      found->through.reset();
      found->holdTried = false;
    }
  }
}

std::shared_ptr<HeldNotesFolder> EventFolderLookups::heldEvents(
    const std::shared_ptr<NotesFolder>& events) const {
  return pass_ && pass_->index.events == events ? pass_->index.held : nullptr;
}

void EventFolderLookups::indexAnew(std::shared_ptr<NotesFolder> events) {
  auto& index = pass_->index;
  // The folders listed were another folder's; the claims read stay known by their stamps.
  auto claims = std::move(index.claims);
  const bool seen = index.seen;
  index = {};
  index.claims = std::move(claims);
  index.seen = seen;
  index.events = std::move(events);
  if (index.events) {
    index.held = index.events->holdAtPath();
    index.seen = true;
  }
}

void EventFolderLookups::learnClaim(const std::string& stamp, std::optional<std::string> named) {
  pass_->index.claims[stamp] = std::move(named);
}

bool EventFolderLookups::passesOver(std::optional<std::string_view> stamp, const std::string& id) const {
  if (!pass_ || !stamp) return false;
  // Without a claim file a folder is no event's.
  if (stamp->empty()) return true;
  const auto seen = pass_->index.claims.find(*stamp);
  return seen != pass_->index.claims.end() && seen->second != id;
}

bool EventFolderLookups::indexed(const std::string& claimFile) {
  using Listed = EventsIndex::Listed;
  auto& index = pass_->index;
  const auto& held = *index.held;
  if (index.listed == Listed::Watched) {
    if (auto changed = index.held->changedFolders()) {
      for (const auto& name : *changed) {
        dropEntry(name);
        held.scanFolder(name, claimFile,
                        [&](const HeldNotesFolder::ScannedFolder& scanned) { putEntry(scanned); });
      }
      return true;
    }
  }
  // Made afresh; the claims read stay known by their stamps. Watched before the folders are
  // listed, so that what changes meanwhile is told at the next search. A folder that could not
  // be watched is not asked again within the pass.
  const bool watched = index.listed != Listed::Afresh && index.held->watchFolders(claimFile);
  index.entries.clear();
  index.unread.clear();
  index.named.clear();
  const bool scanned = held.scanFolders(claimFile, [&](const HeldNotesFolder::ScannedFolder& folder) {
    putEntry(folder);
    return true;
  });
  index.listed = watched && scanned ? Listed::Watched : Listed::Afresh;
  return scanned;
}

void EventFolderLookups::dropEntry(const std::string& name) {
  auto& index = pass_->index;
  const auto it = index.entries.find(name);
  if (it == index.entries.end()) return;
  if (it->second.claim == EventsIndex::Entry::Claim::Named) {
    const auto named = index.named.find(it->second.id);
    named->second.erase(name);
    if (named->second.empty()) index.named.erase(named);
  }
  index.unread.erase(name);
  index.entries.erase(it);
}

void EventFolderLookups::putEntry(const HeldNotesFolder::ScannedFolder& folder) {
  auto& index = pass_->index;
  const std::string name(folder.name);
  dropEntry(name);
  EventsIndex::Entry entry;
  entry.byPath = folder.byPath;
  if (folder.stamp) entry.claimStamp = std::string(*folder.stamp);
  index.entries.emplace(name, std::move(entry));
  index.unread.insert(name);
  learn(name);
}

EventFolderLookups::EventsIndex::Entry::Claim EventFolderLookups::learn(const std::string& name) {
  using Claim = EventsIndex::Entry::Claim;
  auto& index = pass_->index;
  auto& entry = index.entries.at(name);
  if (entry.claim != Claim::Unread || entry.byPath || !entry.claimStamp) return entry.claim;
  // As `passesOver` tells it: without a claim file a folder is no event's.
  std::optional<std::string> id;
  if (!entry.claimStamp->empty()) {
    const auto seen = index.claims.find(*entry.claimStamp);
    if (seen == index.claims.end()) return Claim::Unread;
    id = seen->second;
  }
  index.unread.erase(name);
  if (!id) return entry.claim = Claim::None;
  entry.id = std::move(*id);
  index.named[entry.id].insert(name);
  return entry.claim = Claim::Named;
}

}  // namespace vostrelle::notes
