#include "notes/event_notes_store.h"

#include <algorithm>
#include <utility>

#include "base/json/json_parser.h"
#include "base/white_space.h"
#include "logging/logger.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

namespace {

std::vector<std::string_view> claimLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// " (n)" at the end of a name: its position, or npos.
std::size_t duplicateSuffixAt(std::string_view name) {
  if (name.empty() || name.back() != ')') return std::string_view::npos;
  std::size_t i = name.size() - 1;
  std::size_t digits = 0;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') {
    --i;
    ++digits;
  }
  if (digits == 0 || i < 2 || name[i - 1] != '(' || name[i - 2] != ' ') return std::string_view::npos;
  return i - 2;
}

// Whether a claimed folder of that name stays so named for the (sanitised) title.
bool keepsName(const std::string& name, const std::string& title) {
  if (name == title || isBlank(title)) return true;
  const auto at = duplicateSuffixAt(name);
  return at != std::string::npos && name.compare(0, at, title) == 0;
}

std::string numbered(const std::string& title, int n) {
  return n == 1 ? title : title + " (" + std::to_string(n) + ")";
}

}  // namespace

EventNotesStore::EventNotesStore(std::shared_ptr<NotesLocation> location, Warn warn)
    : location_(std::move(location)), warn_(std::move(warn)) {
  if (!warn_)
    warn_ = [](const std::string& message) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, message, "in");
    };
}

std::mutex& EventNotesStore::migrationLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> EventNotesStore::parseClaim(std::string_view text) {
  auto lines = claimLines(text);
  for (auto line : lines) {
    if (line.starts_with(kClaimPrefix)) {
      auto id = trimWhiteSpace(line.substr(kClaimPrefix.size()));
      if (id.empty()) return std::nullopt;
      return std::string(id);
    }
  }
  for (auto line : lines) {
    if (line.starts_with(kClaimJsonPrefix)) {
      try {
        auto json = json::parseJson(line.substr(kClaimJsonPrefix.size()), "claim");
        if (json.is_string()) return json.get<std::string>();
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string EventNotesStore::claimText(const std::string& id) {
  std::string plain = std::string(kClaimPrefix) + " " + id + "\n";
  if (parseClaim(plain) == id) return plain;
  try {
    return std::string(kClaimJsonPrefix) + " " + json::dumpJson(json::Json(id), "claim") + "\n";
  } catch (const std::exception&) {
    return plain;
  }
}

bool EventNotesStore::usablePath(std::string_view path) {
  return isSafeNotePath(path) && path != kClaimFile;
}

std::optional<std::string> EventNotesStore::idIn(const NotesFolder& folder) {
  auto document = folder.document(std::string(kClaimFile));
  if (!document) return std::nullopt;
  return parseClaim(document->read());
}

void EventNotesStore::claim(NotesFolder& folder, const std::string& id) {
  folder.writeDocument(std::string(kClaimFile), claimText(id));
  lookups_.setName(id, folder.name());
}

namespace {

// The location's writes go as `syncs` while one lives, then as `Each` again.
struct WritesAs {
  NotesLocation& location;
  WritesAs(NotesLocation& at, NotesLocation::WriteSyncs syncs) : location(at) {
    location.setWriteSyncs(syncs);
  }
  ~WritesAs() { location.setWriteSyncs(NotesLocation::WriteSyncs::Each); }
  WritesAs(const WritesAs&) = delete;
  WritesAs& operator=(const WritesAs&) = delete;
};

}  // namespace

void EventNotesStore::claimFound(NotesFolder& folder, const std::string& id) {
  WritesAs scope(*location_,
                 claimsGrouped_ ? NotesLocation::WriteSyncs::Grouped : NotesLocation::WriteSyncs::Each);
  claim(folder, id);
}

EventNotesStore::GroupedClaims::GroupedClaims(EventNotesStore& store)
    : store_(store), opened_(!store.claimsGrouped_) {
  store_.claimsGrouped_ = true;
}

EventNotesStore::GroupedClaims::~GroupedClaims() {
  if (opened_) store_.claimsGrouped_ = false;
}

std::shared_ptr<NotesFolder> EventNotesStore::folderOf(const std::shared_ptr<NotesFolder>& events,
                                                       const std::string& id, const std::string& title) {
  std::vector<std::string> candidates;
  if (auto cached = lookups_.name(id)) candidates.push_back(std::move(*cached));
  candidates.push_back(title);
  // Within a pass, the events folder held for it looks each name up by itself.
  const auto heldEvents = lookups_.heldEvents(events);
  // The first folder found that carries the claim but is none of the event's recorded ones.
  std::shared_ptr<NotesFolder> notOwn;
  for (const auto& name : candidates) {
    if (name.empty()) continue;
    std::shared_ptr<NotesFolder> folder;
    std::shared_ptr<HeldNotesFolder> held;
    switch (heldEvents ? heldEvents->holdFolder(name, std::string(kClaimFile), held)
                       : HeldNotesFolder::Hold::Other) {
      case HeldNotesFolder::Hold::Missing:
        continue;
      case HeldNotesFolder::Hold::Held:
        folder = held->handle();
        if (!claimedBy(folder, id, heldEvents, std::move(held))) continue;
        break;
      case HeldNotesFolder::Hold::Other:
        folder = events->folder(name);
        if (!folder || !claimedBy(folder, id)) continue;
        break;
    }
    // A copy of the event's folder carries its claim under any name, this one's too.
    const Own own = ownership(*folder, id);
    if (own == Own::No) {
      if (!notOwn) notOwn = folder;
      continue;
    }
    answeredOwn_ = own == Own::Yes;
    lookups_.setName(id, folder->name());
    return folder;
  }
  lookups_.forgetName(id);
  std::shared_ptr<NotesFolder> claimed;
  eachUnpassed(events, id, [&](const std::shared_ptr<NotesFolder>& folder) {
    if (!claimedBy(folder, id, heldEvents)) return true;
    const Own own = ownership(*folder, id);
    if (own == Own::No) {
      if (!notOwn) notOwn = folder;
      return true;
    }
    answeredOwn_ = own == Own::Yes;
    claimed = folder;
    return false;
  });
  // None of the folders recorded is there any more (deleted, or "Events" put back from an
  // archive): the claim alone decides, and the folder taken is recorded in their place once its
  // holder settled what it took (`takePlaces`).
  if (!claimed && notOwn) {
    claimed = std::move(notOwn);
    tookPlace(id, claimed->name());
  }
  if (claimed) lookups_.setName(id, claimed->name());
  return claimed;
}

namespace {

// Whether an identity tells a folder from a copy of it made later where the first was.
bool marked(const FolderIdentity& identity) {
  return identity.bornNanoseconds || !identity.handle.empty();
}

}  // namespace

EventNotesStore::Own EventNotesStore::ownership(const NotesFolder& folder, const std::string& id) {
  const auto* recorded = record_->folders(id);
  if (!recorded) return Own::Unknown;
  const auto identity = folder.identity();
  if (!identity || !marked(*identity)) return Own::Unknown;
  for (const auto& each : *recorded) {
    if (each.sameAs(*identity) == FolderIdentity::Same::Yes) return Own::Yes;
  }
  return Own::No;
}

void EventNotesStore::recordFound(const NotesFolder& folder, const std::string& id) {
  const auto identity = folder.identity();
  if (!identity || !marked(*identity)) return;
  if (const auto* recorded = record_->folders(id)) {
    for (const auto& each : *recorded) {
      if (each.sameAs(*identity) == FolderIdentity::Same::Yes) return;
    }
  }
  record_->set(id, {*identity});
}

void EventNotesStore::tookPlace(const std::string& id, const std::string& name) {
  if (placesTaken_.insert(id).second) newPlaces_.emplace_back(id, name);
}

std::vector<std::pair<std::string, std::string>> EventNotesStore::newPlacesTaken() {
  return std::exchange(newPlaces_, {});
}

void EventNotesStore::takePlaces(bool settled) {
  if (placesTaken_.empty()) return;
  if (!settled) {
    // Found and told again at the next lookup.
    placesTaken_.clear();
    newPlaces_.clear();
    return;
  }
  const auto events = location_->events(false);
  for (const auto& id : std::exchange(placesTaken_, {})) {
    const auto name = lookups_.name(id);
    const auto folder = events && name ? events->folder(*name) : nullptr;
    if (folder && idIn(*folder) == id) recordFound(*folder, id);
  }
  newPlaces_.clear();
  record_->keep();
}

void EventNotesStore::recordAlso(const NotesFolder& folder, const std::string& id, bool now) {
  if (placesTaken_.count(id)) return;
  const auto identity = folder.identity();
  if (!identity || !marked(*identity)) return;
  record_->add(id, *identity);
  if (now) record_->keep();
}

void EventNotesStore::recordFoldersIn(std::shared_ptr<EventFolderRecord> record) {
  record_ = std::move(record);
}

void EventNotesStore::eachUnpassed(const std::shared_ptr<NotesFolder>& events, const std::string& id,
                                   const std::function<bool(const std::shared_ptr<NotesFolder>&)>& visit) {
  // Made once: a search that finds nothing changed takes a few microseconds, and a name this
  // long would be allocated at each.
  static const std::string claimFile(kClaimFile);
  if (lookups_.heldEvents(events) && lookups_.indexed(claimFile)) {
    using Claim = EventFolderLookups::EventsIndex::Entry::Claim;
    const auto& index = lookups_.index();
    // The folders whose claims were not read yet, and those read to name the id, in listing
    // order. Names are copied, as a visit may read claims and so change the index.
    std::vector<std::string> candidates;
    for (auto it = index.unread.begin(); it != index.unread.end();) {
      const std::string name = *it++;
      if (lookups_.learn(name) == Claim::Unread) candidates.push_back(name);
    }
    if (const auto named = index.named.find(id); named != index.named.end())
      candidates.insert(candidates.end(), named->second.begin(), named->second.end());
    std::sort(candidates.begin(), candidates.end(), files::NameLess{});
    std::vector<std::pair<std::string, bool>> visiting;
    for (auto& name : candidates) {
      const bool byPath = index.entries.at(name).byPath;
      visiting.emplace_back(std::move(name), byPath);
    }
    for (const auto& [name, byPath] : visiting) {
      // What `folders` would give for it, looked at again by its path.
      auto folder = events->folder(name);
      if (!folder || (byPath && claimedElsewhere(*folder, id))) continue;
      if (!visit(folder)) return;
    }
    return;
  }
  for (const auto& folder : events->folders()) {
    if (claimedElsewhere(*folder, id)) continue;
    if (!visit(folder)) return;
  }
}

std::shared_ptr<NotesFolder> EventNotesStore::unclaimedFolderNamed(const std::shared_ptr<NotesFolder>& events,
                                                                   const std::string& title) {
  // A blank name would be the events folder itself on disk.
  if (isBlank(title)) return nullptr;
  for (int n = 1;; ++n) {
    auto folder = events->folder(numbered(title, n));
    if (!folder) return nullptr;
    if (!idIn(*folder)) return folder;
  }
}

std::shared_ptr<HeldNotesFolder> EventNotesStore::heldAs(const NotesEvent& event,
                                                         const std::shared_ptr<NotesFolder>& folder) const {
  if (!event.id) return nullptr;
  const auto* found = lookups_.found(*event.id);
  return found && found->title == event.title && found->folder == folder ? found->held : nullptr;
}

std::shared_ptr<NotesFolder> EventNotesStore::foundAgain(const NotesEvent& event) const {
  if (!event.id || duplicated_.count(*event.id)) return nullptr;
  const auto* remembered = lookups_.found(*event.id);
  if (!remembered) return nullptr;
  const auto& found = *remembered;
  const auto& events = lookups_.index().held;
  // A lookup now would look in the "Events" folder its path leads to, find the folder by the
  // name it had, read the same claim there, and keep that name for the title.
  if (found.title != event.title || !found.settled || !found.held || !found.through ||
      found.through != events || !events->inPlace() || !found.held->inPlace())
    return nullptr;
  return found.folder;
}

std::shared_ptr<NotesFolder> EventNotesStore::findEventFolder(const NotesEvent& event) {
  if (auto again = foundAgain(event)) return again;
  if (event.id) lookups_.forgetClaimRead(*event.id);
  answeredOwn_ = false;
  auto folder = lookUp(event);
  if (folder && event.id) {
    // A folder the lookup told is the event's own, by its identity just now, is recorded already;
    // one that took the place of the event's is recorded only once its holder settled it.
    if (!std::exchange(answeredOwn_, false) && !placesTaken_.count(*event.id))
      recordFound(*folder, *event.id);
    if (!lookups_.inPass()) record_->keep();
  }
  if (folder && lookups_.inPass() && event.id) {
    auto& found = lookups_.remember(*event.id, event.title, folder);
    if (found.held) found.settled = keepsName(folder->name(), NotesLayout::sanitise(event.title));
  }
  if (event.id) lookups_.forgetClaimRead(*event.id);
  return folder;
}

bool EventNotesStore::claimedBy(const std::shared_ptr<NotesFolder>& folder, const std::string& id,
                                const std::shared_ptr<HeldNotesFolder>& heldEvents,
                                std::shared_ptr<HeldNotesFolder> held) {
  const std::string claimFile(kClaimFile);
  std::shared_ptr<HeldNotesFolder> through;
  if (held) {
    through = heldEvents;
  } else if (heldEvents) {
    switch (heldEvents->holdFolder(folder->name(), claimFile, held)) {
      case HeldNotesFolder::Hold::Missing:
        return false;
      case HeldNotesFolder::Hold::Held:
        through = heldEvents;
        break;
      case HeldNotesFolder::Hold::Other:
        break;
    }
  }
  // Within a pass the claim is read through the folder held open, kept for the pass's reads.
  if (!held && lookups_.inPass()) held = folder->hold(claimFile);
  if (held) {
    std::string claim;
    switch (held->read(claimFile, claim)) {
      case HeldNotesFolder::Read::Text: {
        auto named = parseClaim(claim);
        // Stamped when held, before this read: a claim changed since does not stamp the same.
        if (auto stamp = lookups_.inPass() ? held->stamp() : std::nullopt) lookups_.learnClaim(*stamp, named);
        if (named != id) return false;
        lookups_.claimRead(id, {folder, std::move(held), std::move(through)});
        return true;
      }
      case HeldNotesFolder::Read::Missing:
        return false;
      case HeldNotesFolder::Read::Other:
      case HeldNotesFolder::Read::Saving:
        break;
    }
  }
  return idIn(*folder) == id;
}

bool EventNotesStore::claimedElsewhere(const NotesFolder& folder, const std::string& id) const {
  if (!lookups_.inPass()) return false;
  const auto stamp = folder.stamp(std::string(kClaimFile));
  return stamp && lookups_.passesOver(*stamp, id);
}

std::shared_ptr<NotesFolder> EventNotesStore::eventsFolder() {
  if (!lookups_.inPass()) return location_->events(false);
  // Held once per pass; taken again whenever its path no longer leads to the folder held.
  const auto& index = lookups_.index();
  if (index.held && index.held->inPlace()) return index.events;
  lookups_.indexAnew(location_->events(false));
  return index.events;
}

std::shared_ptr<NotesFolder> EventNotesStore::lookUp(const NotesEvent& event) {
  auto events = eventsFolder();
  if (!events) return nullptr;
  std::string title = NotesLayout::sanitise(event.title);
  if (!event.id) return unclaimedFolderNamed(events, title);
  const std::string& id = *event.id;
  if (!duplicatesFound_) findDuplicates(*events);
  if (duplicated_.erase(id)) mergeClaimed(events, title, id);
  auto found = folderOf(events, id, title);
  if (!found) {
    auto unclaimed = unclaimedFolderNamed(events, title);
    if (unclaimed) {
      if (ownership(*unclaimed, id) == Own::No) tookPlace(id, unclaimed->name());
      claimFound(*unclaimed, id);
    }
    return unclaimed;
  }
  if (keepsName(found->name(), title)) return found;
  if (auto taken = events->folder(title); taken && !vacate(taken)) return found;
  return moveToTitle(events, found, id, title);
}

void EventNotesStore::findDuplicates(const NotesFolder& events) {
  duplicatesFound_ = true;
  std::unordered_map<std::string, std::vector<std::shared_ptr<NotesFolder>>> claimed;
  for (auto& folder : events.folders()) {
    if (auto id = idIn(*folder)) claimed[*id].push_back(std::move(folder));
  }
  for (const auto& [id, folders] : claimed) {
    if (folders.size() < 2) continue;
    // A copy the user made is no duplicate: only the event's own folders are merged.
    const auto own = std::count_if(folders.begin(), folders.end(), [&, &id = id](const auto& folder) {
      return ownership(*folder, id) != Own::No;
    });
    if (own >= 2) duplicated_.insert(id);
  }
}

EventNotesStore::PassScope::PassScope(EventNotesStore& store)
    : store_(store), opened_(store.lookups_.beginPass()) {}

EventNotesStore::PassScope::~PassScope() {
  if (!opened_) return;
  store_.lookups_.endPass();
  store_.record_->keep();
}

void EventNotesStore::hold(const std::string& id, EventFolderLookups::Found& found) {
  found.holdTried = true;
  found.through.reset();
  auto held = found.folder->hold(std::string(kClaimFile));
  if (!held) return;
  // The claim is read after the hold took its stamp: a change after this read fails `inPlace`.
  std::string claim;
  if (held->read(std::string(kClaimFile), claim) != HeldNotesFolder::Read::Text || parseClaim(claim) != id)
    return;
  found.held = std::move(held);
  lookups_.track(id);
}

EventNotesStore::Reading EventNotesStore::readFrom(const std::shared_ptr<NotesDocument>& document,
                                                   std::string& text, bool settled,
                                                   std::optional<NotesDocument::NotANote>* notANote) {
  if (notANote) notANote->reset();
  if (!document) return Reading::Missing;
  bool saving = false;
  auto exact = settled ? document->readSettled(saving) : document->readExact();
  if (saving) return Reading::Saving;
  if (!exact && document->tooLargeToRead()) return Reading::TooLarge;
  if (!exact) {
    if (notANote) *notANote = document->notANote();
    return Reading::Unreadable;
  }
  text = std::move(*exact);
  return Reading::Read;
}

EventNotesStore::Reading EventNotesStore::readAt(const NotesEvent& event, const std::string& path,
                                                 std::string& text, bool settled,
                                                 std::optional<NotesDocument::NotANote>* notANote) {
  if (notANote) notANote->reset();
  if (!lookups_.inPass() || !event.id || !usablePath(path))
    return readFrom(documentAt(event, path, false), text, settled, notANote);
  const std::string& id = *event.id;
  auto* found = lookups_.found(id);
  if (found && found->title != event.title) found = nullptr;
  if (found && !found->holdTried) hold(id, *found);
  // A folder that cannot be held is read by path, looked up afresh each time.
  if (found && !found->held) return readFrom(documentAt(event, path, false), text, settled, notANote);
  if (!found || !found->held->inPlace()) {
    // Not found yet, or moved, replaced or claimed anew since: looked up afresh.
    auto folder = findEventFolder(event);
    if (!folder) return Reading::Missing;
    found = lookups_.found(id);
    // Held by the lookup itself when it read the claim through a hold.
    if (!found->held) hold(id, *found);
    if (!found->held) return readFrom(documentIn(folder, path), text, settled, notANote);
  }
  switch (settled ? found->held->readSettled(path, text) : found->held->read(path, text)) {
    case HeldNotesFolder::Read::Text:
      return Reading::Read;
    case HeldNotesFolder::Read::Missing:
      return Reading::Missing;
    case HeldNotesFolder::Read::Saving:
      return Reading::Saving;
    case HeldNotesFolder::Read::Other:
      break;
  }
  // A link, or what is not plain UTF-8 text: by path, as it is when not held.
  return readFrom(documentIn(found->folder, path), text, settled, notANote);
}

bool EventNotesStore::stillFound(const NotesEvent& event) {
  if (foundAgain(event)) return true;
  if (!lookups_.inPass() || !event.id) return false;
  // Made by a write, or no longer held (a few folders are held at once): looked up again, as a
  // read would be. What it finds holds the notes put in place only at the paths they were
  // written to (`placedAsWritten` goes by them).
  return findEventFolder(event) && foundAgain(event);
}

bool EventNotesStore::placedAsWritten(const NotesEvent& event, const std::string& path) const {
  // A note in a folder below the event's would take a lookup per folder: read back instead.
  if (!event.id || path.find('/') != std::string::npos || !usablePath(path)) return false;
  const auto* found = lookups_.found(*event.id);
  if (!found || found->title != event.title || !found->folder) return false;
  return found->folder->placedAsWritten(path);
}

void EventNotesStore::list(const NotesEvent& event, const std::shared_ptr<NotesFolder>& folder,
                           std::vector<std::shared_ptr<NotesDocument>>& documents,
                           std::vector<std::shared_ptr<NotesFolder>>& folders) {
  if (event.id) {
    const auto* found = lookups_.found(*event.id);
    if (found && found->folder == folder && found->held && found->held->inPlace()) {
      found->held->list(documents, folders);
      return;
    }
  }
  folder->list(documents, folders);
}

std::shared_ptr<NotesDocument> EventNotesStore::documentAt(const NotesEvent& event, const std::string& path,
                                                           bool preferTemplates) {
  if (!usablePath(path)) return nullptr;
  auto folder = findEventFolder(event);
  if (!folder) return nullptr;
  if (preferTemplates && path.find('/') == std::string::npos) {
    if (auto templates = folder->folder(std::string(NotesLayout::kTemplates))) {
      if (auto document = templates->document(path)) return document;
    }
  }
  return documentIn(folder, path);
}

bool EventNotesStore::surelyMissing(const NotesEvent& event, const std::string& path) {
  auto events = location_->events(false);
  if (!events) return true;
  std::optional<bool> readable = lookups_.inPass() ? lookups_.eventsReadable() : std::nullopt;
  if (!readable) {
    readable = events->readable();
    if (*readable) {
      // A folder linked to outside is as one that cannot be read: its claim is not read.
      const auto folders = events->folders();
      readable = !events->linksOut() && std::all_of(folders.begin(), folders.end(),
                                                    [](const auto& folder) { return folder->readable(); });
    }
    if (lookups_.inPass()) lookups_.eventsReadable() = readable;
  }
  return *readable && surelyMissingIn(findEventFolder(event), path);
}

bool EventNotesStore::occupied(const NotesEvent& event, const std::string& path) {
  if (!usablePath(path)) return true;
  auto folder = findEventFolder(event);
  for (std::size_t at = 0; folder;) {
    const auto slash = path.find('/', at);
    if (slash == std::string::npos) return folder->occupied(path.substr(at));
    const std::string name = path.substr(at, slash - at);
    auto next = folder->folder(name);
    // A folder on the way that is missing is made by the write; anything else there stops it.
    if (!next) return folder->occupied(name);
    folder = std::move(next);
    at = slash + 1;
  }
  return false;
}

bool EventNotesStore::surelyMissingIn(std::shared_ptr<NotesFolder> folder, const std::string& path) {
  if (!folder || !usablePath(path)) return true;
  for (std::size_t at = 0;;) {
    if (!folder->readable()) return false;
    const auto slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (folder->linksOut(part)) return false;
    if (slash == std::string::npos) return true;
    folder = folder->folder(part);
    if (!folder) return true;
    at = slash + 1;
  }
}

bool EventNotesStore::nameTaken(const NotesFolder& events, const std::string& name) const {
  if (events.folder(name)) return true;
  // A user's file of that name would stop the folder from being made on disk.
  if (events.document(name)) {
    warn_("Notes: a file stands where an event folder would go; using the next free name");
    return true;
  }
  return false;
}

EventNotesStore::Writing EventNotesStore::writeUnchanged(const NotesEvent& event, const std::string& path,
                                                         const Unchanged& unchanged, const std::string& text,
                                                         NotesLocation::WriteSyncs syncs) {
  std::string now;
  if (!usablePath(path)) return unchanged(Reading::Missing, now) ? Writing::Failed : Writing::Changed;
  // One lookup for the read and the write, with nothing written between them.
  auto folder = findEventFolder(event);
  std::shared_ptr<NotesDocument> document;
  if (folder) {
    // The lookup just found the folder held in place, or held it: a note directly in it that is
    // missing is told by one look through the held folder, rather than at its whole path.
    const auto held = path.find('/') == std::string::npos ? heldAs(event, folder) : nullptr;
    if (!held || held->holds(path) != false) document = documentIn(folder, path);
  }
  const Reading read = readFrom(document, now, true);
  if (read == Reading::Saving || !unchanged(read, now)) return Writing::Changed;
  bool done = false;
  if (!folder) {
    // Made for the write; a note found in it (a folder of the event that came meanwhile) is
    // left alone, as it was not what was read.
    folder = makeEventFolder(event);
    done = folder && writeNew(folder, path, text, syncs);
  } else if (document) {
    done = writeOver(document, text, syncs, read == Reading::Read ? &now : nullptr);
  } else {
    done = writeNew(folder, path, text, syncs);
  }
  return done ? Writing::Written : Writing::Failed;
}

bool EventNotesStore::writeOver(const std::shared_ptr<NotesDocument>& document, const std::string& text,
                                NotesLocation::WriteSyncs syncs, const std::string* current) {
  // Only the note itself is written so.
  WritesAs scope(*location_, syncs);
  if (current) return document->writeOver(text, *current);
  document->write(text);
  return document->readExact() == text;
}

std::shared_ptr<NotesFolder> EventNotesStore::makeEventFolder(const NotesEvent& event) {
  // Folders made here are durable at once, and claims too but within `GroupedClaims`. Within a
  // pass the one held for it, so that a search for the event's other folders goes through it.
  auto events = eventsFolder();
  if (!events && lookups_.inPass() && lookups_.index().seen) {
    // It went away during this pass: a new one would start an empty tree, which the next
    // full check would read as every other note deleted.
    warn_("Notes: the events folder went away during the pass; the note is written once it is back");
    return nullptr;
  }
  std::shared_ptr<NotesFolder> folder;
  if (!events) {
    // Made now: looked in again, as the lookup before had nowhere to look.
    events = location_->events(true);
    if (!events) return nullptr;
    folder = findEventFolder(event);
    if (folder) return folder;
  }
  std::string title = NotesLayout::sanitise(event.title);
  if (isBlank(title)) return nullptr;
  int n = 1;
  while (nameTaken(*events, numbered(title, n))) ++n;
  auto made = events->makeFolder(numbered(title, n));
  if (!made) return nullptr;
  folder = made;
  if (event.id) {
    claimFound(*made, *event.id);
    // Made as the event's own: where others are recorded, only those are merged into it; where
    // none is, every folder carrying the claim is.
    const bool recorded = record_->folders(*event.id) != nullptr;
    if (recorded) recordAlso(*made, *event.id, false);
    if (auto keeper = mergeClaimed(events, made->name(), *event.id)) folder = keeper;
    if (!recorded) recordAlso(*folder, *event.id, false);
    if (!lookups_.inPass()) record_->keep();
  }
  return folder;
}

bool EventNotesStore::writeNew(const std::shared_ptr<NotesFolder>& folder, const std::string& path,
                               const std::string& text, NotesLocation::WriteSyncs syncs) {
  auto [folders, name] = splitNotePath(path);
  auto parent = makeFolderAt(folder, folders);
  if (!parent) return false;
  WritesAs scope(*location_, syncs);
  auto document = parent->writeNewDocument(name, text);
  // A staged note is read back at its path once put there.
  return document && (document->isStaged() || document->readExact() == text);
}

}  // namespace vostrelle::notes
