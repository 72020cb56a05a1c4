/*
 * Keeps, for each event id, the identities of the folders on disk that are its own, as text: a
 * first line with the folder key as a JSON string, then one line per folder. The text is loaded
 * lazily, once, by the first call to `folders`, `set`, `add` or `damage`. A missing or unreadable
 * text starts the record empty and marks it changed. `set` and `add` mark it changed only when
 * something differs. `keep` writes the whole text through the keep function and clears the mark
 * only once that write succeeds.
 */
#include "notes/event_folder_record.h"

#include <charconv>
#include <exception>
#include <utility>

#include "base/atomic_file.h"
#include "base/damaged_file.h"
#include "base/errors.h"
#include "base/json/json_parser.h"
#include "logging/logger.h"

namespace vostrelle::notes {

namespace {

// A line: "<device> <inode> <born nanoseconds or -> <handle or -> <event id as a JSON string>".
std::optional<std::pair<std::string, FolderIdentity>> parseLine(std::string_view line) {
  // Takes the four space-ended fields in turn; a line with fewer than four spaces, or with an
  // empty field (a leading or doubled space), does not read. The rest after the fourth space is
  // the id.
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  // The whole field must parse: "12x" stops at 'x', and "" or a value out of range sets an error,
  // so each fails.
  const auto number = [](std::string_view text, auto& out) {
    auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && at == text.data() + text.size();
  };
  FolderIdentity identity;
  if (!number(fields[0], identity.device) || !number(fields[1], identity.inode)) return std::nullopt;
  // "-" marks a field as absent, as `format` writes it for no born time or an empty handle.
  if (fields[2] != "-") {
    std::int64_t born = 0;
    if (!number(fields[2], born)) return std::nullopt;
    identity.bornNanoseconds = born;
  }
  if (fields[3] != "-") identity.handle = std::string(fields[3]);
  // `parseJson` can throw on bad input, which is caught and counted as a line that does not read.
  try {
    auto id = json::parseJson(line, "event folder record");
    if (!id.is_string()) return std::nullopt;
    return std::pair{id.get<std::string>(), std::move(identity)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

EventFolderRecord::EventFolderRecord(std::string folderKey, Load load, Keep keep, std::string where)
    : folderKey_(std::move(folderKey)),
      load_(std::move(load)),
      keep_(std::move(keep)),
      where_(std::move(where)) {}

std::shared_ptr<EventFolderRecord> EventFolderRecord::inFile(const std::string& file, std::string folderKey) {
  auto load = [file]() -> std::optional<std::string> {
    // A line of a hundred bytes or so for each event folder: anything near this is damage.
    constexpr std::size_t kMostBytes = std::size_t{64} << 20;
    // The limit is 64 << 20 = 67,108,864 bytes.
    OwnFile kept = readOwnFile(file, kMostBytes);
    if (kept.state == OwnFile::State::Missing) return std::nullopt;
    // A state other than missing or read is thrown, and `load` keeps its message as the damage.
    if (kept.state != OwnFile::State::Read) throw StateError(kept.told);
    return std::move(kept.text);
  };
  auto keep = [file](const std::string& text) {
    try {
      replaceFileAtomically(file, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            0600);
      return true;
    } catch (const std::exception& e) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, std::string("Notes daemon: ") + e.what());
      return false;
    }
  };
  return std::make_shared<EventFolderRecord>(std::move(folderKey), std::move(load), std::move(keep),
                                             "the record of event folders " + file);
}

std::string EventFolderRecord::format(
    const std::string& folderKey,
    const std::unordered_map<std::string, std::vector<FolderIdentity>>& events) {
  // Device 5, inode 42, no born time, empty handle and id "a" give the line: 5 42 - - "a".
  std::string text = json::dumpJson(json::Json(folderKey), "event folder record") + "\n";
  for (const auto& [id, folders] : events) {
    for (const auto& folder : folders) {
      text += std::to_string(folder.device) + " " + std::to_string(folder.inode) + " " +
              (folder.bornNanoseconds ? std::to_string(*folder.bornNanoseconds) : std::string("-")) + " " +
              (folder.handle.empty() ? std::string("-") : folder.handle) + " " +
              json::dumpJson(json::Json(id), "event folder record") + "\n";
    }
  }
  return text;
}

std::optional<std::unordered_map<std::string, std::vector<FolderIdentity>>> EventFolderRecord::parse(
    const std::string& folderKey, const std::string& text) {
  std::unordered_map<std::string, std::vector<FolderIdentity>> events;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    // Every line ends in a line feed: a text cut short does not read.
    if (end == std::string::npos) return std::nullopt;
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (first) {
      first = false;
      try {
        auto key = json::parseJson(line, "event folder record");
        if (!key.is_string()) return std::nullopt;
        // Kept for another notes folder: nothing of it is this one's.
        if (key.get<std::string>() != folderKey) return decltype(events){};
      } catch (const std::exception&) {
        return std::nullopt;
      }
      continue;
    }
    auto entry = parseLine(line);
    if (!entry) return std::nullopt;
    events[entry->first].push_back(std::move(entry->second));
  }
  // An empty text has no key line and does not read; a key line alone reads as no events.
  if (first) return std::nullopt;
  return events;
}

void EventFolderRecord::load() {
  if (loaded_) return;
  // Set before reading, so a load that throws or does not parse is not tried again.
  loaded_ = true;
  // Without a load function the record lives in memory only and is never missing or damaged.
  if (!load_) return;
  std::optional<std::string> text;
  try {
    text = load_();
  } catch (const std::exception& e) {
    damage_ = e.what();
  }
  // The load function gave no text and threw nothing: nothing is kept yet.
  if (!text && !damage_) {
    missing_ = true;
  } else if (text) {
    if (auto events = parse(folderKey_, *text)) {
      events_ = std::move(*events);
      return;
    }
    damage_ = "does not read as a record of event folders (damaged, or cut short)";
  }
  // Written anew at the next keep, so that a start after tells it no more.
  changed_ = true;
}

const std::vector<FolderIdentity>* EventFolderRecord::folders(const std::string& id) {
  load();
  const auto it = events_.find(id);
  // An id whose list is empty counts as having no folders.
  return it != events_.end() && !it->second.empty() ? &it->second : nullptr;
}

void EventFolderRecord::set(const std::string& id, std::vector<FolderIdentity> folders) {
  load();
  // `operator[]` adds an empty list for a new id; setting an empty list on it changes nothing and
  // marks nothing.
  auto& kept = events_[id];
  if (kept == folders) return;
  kept = std::move(folders);
  changed_ = true;
}

void EventFolderRecord::add(const std::string& id, const FolderIdentity& folder) {
  load();
  auto& kept = events_[id];
  // A folder already recorded for the id is not added twice.
  for (const auto& each : kept) {
    if (each == folder) return;
  }
  kept.push_back(folder);
  changed_ = true;
}

void EventFolderRecord::keep() {
  if (!changed_) return;
  // Still changed until a write of it succeeds, so that the next keep tries again.
  if (keep_ && !keep_(format(folderKey_, events_))) return;
  changed_ = false;
  // Once written, a missing text is no longer told.
  missing_ = false;
}

std::optional<std::string> EventFolderRecord::damage(bool missed) {
  load();
  // Damage is told whenever present; a missing text only when `missed`. Either is told once per
  // record.
  if (told_ || (!damage_ && !(missing_ && missed))) return std::nullopt;
  told_ = true;
  return where_ + " " +
         (damage_ ? *damage_ : std::string("is missing (a state folder made anew, or left out of a backup)"));
}

}  // namespace vostrelle::notes
