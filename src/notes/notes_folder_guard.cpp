#include "notes/notes_folder_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/damaged_file.h"
#include "base/errors.h"
#include "logging/logger.h"
#include "notes/note_sync.h"
#include "sharing/sync/note_mapping.h"

namespace vostrelle::notes {

using sharing::sync::NoteMapping;

namespace {

// A write of the file that a stop cut short leaves its temporary file beside it. Only this
// process writes the file, one run at a time, and none runs while the memory is made: whatever
// of that shape is there now is left from an earlier process, and goes.
void dropUnfinishedWrites(const std::string& file) {
  const std::filesystem::path path(file);
  const std::string name = path.filename().string();
  std::error_code error;
  std::vector<std::filesystem::path> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string each = entry.path().filename().string();
    const auto target = atomicWriteTarget(each);
    if (target && *target == name && entry.is_regular_file(error)) leftovers.push_back(entry.path());
  }
  for (const auto& leftover : leftovers) std::filesystem::remove(leftover, error);
}

// Reads the marks of the third line, "<born> <handle>" ("-" for each not told), into `identity`;
// false when it does not read so.
bool readMarks(const std::string& line, NotesLocation::FolderIdentity& identity) {
  const auto space = line.find(' ');
  if (space == std::string::npos) return false;
  const std::string born = line.substr(0, space), handle = line.substr(space + 1);
  if (born != "-") {
    std::int64_t nanoseconds = 0;
    auto [at, error] = std::from_chars(born.data(), born.data() + born.size(), nanoseconds);
    if (error != std::errc() || at != born.data() + born.size()) return false;
    identity.bornNanoseconds = nanoseconds;
  }
  if (handle.empty() || handle.find_first_of(" \t") != std::string::npos) return false;
  if (handle != "-") identity.handle = handle;
  return true;
}

}  // namespace

EventsInStepMemory EventsInStepMemory::inFile(const std::string& file, const std::string& folderKey) {
  dropUnfinishedWrites(file);
  using Identity = NotesLocation::FolderIdentity;
  auto recall = [file, folderKey]() -> std::optional<Recalled> {
    // A few lines: anything larger is damage.
    constexpr std::size_t kMostBytes = 64 * 1024;
    const OwnFile kept = readOwnFile(file, kMostBytes);
    if (kept.state == OwnFile::State::Missing) return std::nullopt;
    if (kept.state != OwnFile::State::Read) throw StateError(file + " " + kept.told);
    std::istringstream in(kept.text);
    const auto damaged = [&] { return StateError(file + " does not read as the \"Events\" folder kept"); };
    std::string line;
    if (!std::getline(in, line)) throw damaged();
    Recalled recalled;
    if (line != "-") {
      Identity identity;
      const char* end = line.data() + line.size();
      auto [at, error] = std::from_chars(line.data(), end, identity.device);
      if (error != std::errc() || at == end || *at != ' ') throw damaged();
      auto [last, inodeError] = std::from_chars(at + 1, end, identity.inode);
      if (inodeError != std::errc() || last != end) throw damaged();
      recalled.identity = identity;
    }
    if (std::getline(in, line)) recalled.thisNotesFolder = line == folderKey;
    if (std::getline(in, line)) {
      if (!recalled.identity || !readMarks(line, *recalled.identity)) throw damaged();
    }
    return recalled;
  };
  auto keep = [file, folderKey](const std::optional<Identity>& identity) {
    std::string text = (identity ? std::to_string(identity->device) + " " + std::to_string(identity->inode)
                                 : std::string("-")) +
                       "\n" + folderKey + "\n";
    if (identity && (identity->bornNanoseconds || !identity->handle.empty())) {
      text += (identity->bornNanoseconds ? std::to_string(*identity->bornNanoseconds) : std::string("-")) +
              " " + (identity->handle.empty() ? std::string("-") : identity->handle) + "\n";
    }
    try {
      replaceFileAtomically(file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } catch (const std::exception& e) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, std::string("Notes daemon: ") + e.what());
    }
  };
  return {recall, keep, file};
}

NotesFolderGuard::NotesFolderGuard(std::shared_ptr<EventNotesStore> store, LedgerFactory ledgers,
                                   NoteFingerprint fingerprint, std::function<void()> forgot,
                                   std::function<void(const std::string&)> tell)
    : store_(std::move(store)),
      ledgers_(std::move(ledgers)),
      fingerprint_(std::move(fingerprint)),
      forgot_(std::move(forgot)),
      tell_(std::move(tell)) {}

void NotesFolderGuard::tellLost(const std::string& done) {
  const std::string what = unreadable_ ? *std::exchange(unreadable_, std::nullopt)
                                       : memory_->where +
                                             " is missing (a state folder made anew, or left out "
                                             "of a backup)";
  const std::string text = "Notes: " + what +
                           ", so no \"Events\" folder is known to be the one the notes "
                           "were in step with; " +
                           done;
  if (tell_) {
    tell_(text);
  } else {
    logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, text);
  }
}

FolderCheck NotesFolderGuard::check(const std::string& calendarId) {
  using State = NotesLocation::Presence::State;
  const auto presence = store_->location().presence();
  if (memory_ && !recalled_) {
    recalled_ = true;
    try {
      kept_ = memory_->recall();
    } catch (const StateError& e) {
      kept_.reset();
      unreadable_ = e.what();
    }
  }
  if (kept_ && !kept_->thisNotesFolder && presence.state != State::Unusable) {
    forgetLedger(calendarId);
    keep(presence.state == State::Present ? presence.identity : std::nullopt);
  }
  if (presence.state == State::Present) {
    auto check = checkIdentity(calendarId, presence);
    checked_ = check.usable ? presence.identity : std::nullopt;
    return check;
  }
  checked_.reset();
  std::string problem = presence.folder + " " + presence.problem;
  if (presence.state == State::Unusable || ledgers_(calendarId)->holdsAny())
    return {false, false, std::move(problem)};
  return {true, true, std::move(problem)};
}

namespace {

// Whether two looks found the very same folder; where neither could tell a folder (a tree not on
// disk), they did.
bool sameFolder(const std::optional<NotesLocation::FolderIdentity>& a,
                const std::optional<NotesLocation::FolderIdentity>& b) {
  if (!a || !b) return !a && !b;
  return a->sameAs(*b) == NotesLocation::FolderIdentity::Same::Yes;
}

}  // namespace

bool NotesFolderGuard::stillChecked() const {
  const auto presence = store_->location().presence();
  return presence.state == NotesLocation::Presence::State::Present &&
         (!checked_ || sameFolder(presence.identity, checked_));
}

bool NotesFolderGuard::walkedAgain() {
  return sameFolder(std::exchange(walked_, checked_), checked_);
}

FolderCheck NotesFolderGuard::checkIdentity(const std::string& calendarId,
                                            const NotesLocation::Presence& presence) {
  if (!memory_ || !presence.identity) return {};
  using Same = NotesLocation::FolderIdentity::Same;
  const auto& now = *presence.identity;
  // Unknown, as where nothing is remembered, where the folder kept cannot be told from this one.
  const Same same = kept_ && kept_->identity ? kept_->identity->sameAs(now) : Same::Unknown;
  if (same != Same::Yes && ledgers_(calendarId)->holdsAny()) {
    if (!holdsLedgerFolder(calendarId)) {
      if (!kept_ && !std::exchange(told_, true)) {
        tellLost("nothing is written, removed or withdrawn until one that holds their event folders is back");
      }
      return {false, false,
              presence.folder +
                  " is not the folder the notes were in step with and holds none of their event folders",
              true};
    }
    // Nothing kept, though notes were in step: not known to be the folder, so taken as another.
    if (!kept_ && !std::exchange(told_, true)) {
      tellLost(presence.folder +
               " is synced as at a first sync, which removes and reverts nothing and keeps both texts where "
               "they differ");
    }
    if (same == Same::No || !kept_) forgetLedger(calendarId);
  }
  // A memory that does not read, where no note was in step, is replaced below all the same.
  if (unreadable_) tellLost("it is written anew");
  // Kept again where it tells more now (an identity kept before its marks were).
  if (!kept_ || kept_->identity != now) keep(now);
  return {};
}

void NotesFolderGuard::keep(const std::optional<NotesLocation::FolderIdentity>& identity) {
  memory_->keep(identity);
  kept_ = EventsInStepMemory::Recalled{identity, true};
}

void NotesFolderGuard::forgetLedger(const std::string& calendarId) {
  auto ledger = ledgers_(calendarId);
  if (!ledger->holdsAny()) return;
  std::vector<std::string> ids;
  ledger->forEachId([&](std::string_view id) { ids.emplace_back(id); });
  forgetEntries(calendarId, *ledger, ids);
  ledger->flush();
  if (forgot_) forgot_();
}

void NotesFolderGuard::forgetEntries(const std::string& calendarId, NoteLedger& ledger,
                                     const std::vector<std::string>& ids) {
  // Kept before they go: a stop in between leaves them in the ledger, to be forgotten again.
  auto forgotten = ledgers_(forgottenName(calendarId));
  for (const auto& id : ids) {
    const auto* entry = ledger.find(id);
    if (!entry) continue;
    NoteVersion kept = *entry;
    if (!NoteSync::isFingerprint(kept.fingerprint) || kept.text == kept.fingerprint) {
      // A text-form entry: its fingerprint field is the note's text.
      kept = NoteVersion{fingerprint_(kept.fingerprint), kept.fingerprint};
    }
    forgotten->set(id, kept);
  }
  forgotten->flush();
  for (const auto& id : ids) ledger.set(id, std::nullopt);
}

std::shared_ptr<NoteLedger> NotesFolderGuard::forgotten(const std::string& calendarId) const {
  auto ledger = ledgers_(forgottenName(calendarId));
  return ledger->holdsAny() ? std::move(ledger) : nullptr;
}

bool NotesFolderGuard::holdsLedgerFolder(const std::string& calendarId) {
  std::unordered_set<std::string> eventIds;
  ledgers_(calendarId)->forEachId([&](std::string_view id) {
    if (auto parts = NoteMapping::addressIn(id)) eventIds.emplace(parts->first);
  });
  auto events = store_->location().events(false);
  if (!events) return false;
  for (const auto& folder : events->folders()) {
    const auto id = EventNotesStore::idIn(*folder);
    if (id && eventIds.contains(*id)) return true;
  }
  return false;
}

}  // namespace vostrelle::notes
