#include "notes/note_write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/damaged_file.h"
#include "base/descriptor.h"
#include "base/errors.h"

namespace vostrelle::notes {

namespace {

// No entry of a note's comes near this; a length beyond it is damage, not an entry.
constexpr std::size_t kLongest = std::size_t{1} << 30;

bool number(std::string_view& text, char after, std::size_t& out) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out);
  if (error != std::errc() || at == end || *at != after || out > kLongest) return false;
  text.remove_prefix(static_cast<std::size_t>(at - text.data()) + 1);
  return true;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw StateError("cannot " + what + " " + path + ": " + errnoText(error));
}

void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const auto wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void syncDirectoryOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  Descriptor directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || ::fsync(directory.get()) != 0) fail("sync the folder of", path, errno);
}

// A length, or `mark` in its place (answered as none).
bool numberOr(std::string_view& text, char mark, char after, std::optional<std::size_t>& out) {
  if (text.size() >= 2 && text[0] == mark && text[1] == after) {
    out.reset();
    text.remove_prefix(2);
    return true;
  }
  std::size_t length = 0;
  if (!number(text, after, length)) return false;
  out = length;
  return true;
}

// The entries of `text` and where the last whole one ends.
std::vector<NoteWriteJournal::Entry> entriesOf(std::string_view text, std::size_t& wholeUpTo) {
  std::vector<NoteWriteJournal::Entry> out;
  const std::size_t size = text.size();
  wholeUpTo = 0;
  if (text.starts_with(NoteWriteJournal::kHead)) {
    text.remove_prefix(NoteWriteJournal::kHead.size());
    wholeUpTo = NoteWriteJournal::kHead.size();
  }
  while (text.starts_with("w ") || text.starts_with("t ")) {
    const bool keepsTexts = text[0] == 't';
    std::string_view rest = text.substr(2);
    std::size_t calendarLength = 0;
    std::size_t idLength = 0;
    std::size_t baseLength = 0;
    std::optional<std::size_t> textLength;
    std::optional<std::size_t> replacedLength;
    if (!number(rest, ' ', calendarLength) || !number(rest, ' ', idLength)) break;
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) break;
    std::string written(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    if (keepsTexts) {
      if (!number(rest, ' ', baseLength) || !numberOr(rest, '=', ' ', textLength) ||
          !numberOr(rest, '-', '\n', replacedLength))
        break;
    } else if (!number(rest, '\n', baseLength)) {
      break;
    }
    const std::size_t body =
        calendarLength + idLength + baseLength + textLength.value_or(0) + replacedLength.value_or(0);
    if (rest.size() < body + 1 || rest[body] != '\n') break;
    NoteWriteJournal::Entry entry{std::string(rest.substr(0, calendarLength)),
                                  std::string(rest.substr(calendarLength, idLength)), std::move(written),
                                  std::string(rest.substr(calendarLength + idLength, baseLength))};
    if (keepsTexts) {
      std::size_t at = calendarLength + idLength + baseLength;
      entry.keepsTexts = true;
      entry.text = textLength ? std::string(rest.substr(at, *textLength)) : entry.base;
      at += textLength.value_or(0);
      if (replacedLength) entry.replaced = std::string(rest.substr(at, *replacedLength));
    }
    out.push_back(std::move(entry));
    text = rest.substr(body + 1);
    wholeUpTo = size - text.size();
  }
  return out;
}

}  // namespace

std::string NoteWriteJournal::encode(const Entry& entry) {
  const std::string head = std::to_string(entry.calendar.size()) + " " +
                           std::to_string(entry.recordId.size()) + " " + entry.written + " " +
                           std::to_string(entry.base.size());
  if (!entry.keepsTexts) return "w " + head + "\n" + entry.calendar + entry.recordId + entry.base + "\n";
  const bool textIsBase = entry.text == entry.base;
  return "t " + head + " " + (textIsBase ? std::string("=") : std::to_string(entry.text.size())) + " " +
         (entry.replaced ? std::to_string(entry.replaced->size()) : std::string("-")) + "\n" +
         entry.calendar + entry.recordId + entry.base + (textIsBase ? std::string() : entry.text) +
         entry.replaced.value_or("") + "\n";
}

std::vector<NoteWriteJournal::Entry> NoteWriteJournal::read() {
  damage_.reset();
  tornAt_.reset();
  OwnFile file = readOwnFile(path_, kMostBytes);
  switch (file.state) {
    case OwnFile::State::Missing:
      mayHold_ = false;
      return {};
    case OwnFile::State::Unreadable: {
      const SetAside aside = setAsideDamaged(path_);
      file.told += "; " + aside.told;
      file.moved = aside.moved;
      [[fallthrough]];
    }
    case OwnFile::State::SetAside:
      // What was set aside is gone from the path; what stays there is read again next time.
      if (file.moved) mayHold_ = false;
      damage_ = std::move(file.told);
      return {};
    case OwnFile::State::Read:
      break;
  }
  const std::string& all = file.text;
  std::size_t whole = 0;
  auto entries = entriesOf(all, whole);
  // Emptied by the last pass that finished (or never written to).
  if (entries.empty() && whole == all.size()) mayHold_ = false;
  // What follows the last whole entry is cut off before the next append, so that the entries
  // appended after it read.
  if (whole != all.size()) tornAt_ = whole;
  // Emptied or cut, only a crash as an entry was first appended leaves it so, before the note it
  // names was written; but so does damage after the notes were, which nothing here can tell apart.
  if (all.empty()) {
    damage_ = "is empty";
  } else if (whole != all.size()) {
    const std::size_t rest = all.size() - whole;
    damage_ = "holds " + std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
              ", then " + std::to_string(rest) + (rest == 1 ? " byte" : " bytes") +
              " that are no whole entry (cut short, or damaged)";
  }
  return entries;
}

void NoteWriteJournal::add(const Entry& entry) {
  pending_ += encode(entry);
  mayHold_ = true;
}

void NoteWriteJournal::sync() {
  if (pending_.empty()) return;
  struct stat before {};
  const bool existed = ::stat(path_.c_str(), &before) == 0;
  Descriptor file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) fail("open", path_, errno);
  std::size_t size = existed ? static_cast<std::size_t>(before.st_size) : 0;
  if (tornAt_) {
    if (::ftruncate(file.get(), static_cast<off_t>(*tornAt_)) != 0) fail("truncate", path_, errno);
    size = *tornAt_;
    tornAt_.reset();
  }
  if (size == 0) writeAll(file.get(), kHead, path_);
  writeAll(file.get(), pending_, path_);
  if (::fdatasync(file.get()) != 0) fail("sync", path_, errno);
  if (!existed) syncDirectoryOf(path_);
  pending_.clear();
}

void NoteWriteJournal::clear() {
  pending_.clear();
  tornAt_.reset();
  if (!mayHold_ && !damage_) return;
  // Not synced: an entry that comes back after a crash names a note the ledger holds as written,
  // which the next run passes over. Cut back to its first line rather than removed, so that the next
  // pass's first sync finds the file in its folder and makes only its contents durable, not the
  // folder too; that line, durable since the file was made, stays, so that an empty file is
  // damage and never what this code leaves.
  Descriptor file(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno != ENOENT) fail("empty", path_, errno);
    mayHold_ = false;
    return;
  }
  std::string head(kHead.size(), '\0');
  const auto got = ::pread(file.get(), head.data(), head.size(), 0);
  if (got == static_cast<ssize_t>(kHead.size()) && head == kHead) {
    if (::ftruncate(file.get(), static_cast<off_t>(kHead.size())) != 0) fail("empty", path_, errno);
  } else {
    // As an earlier version wrote it, or damaged: made anew with its first line.
    if (::ftruncate(file.get(), 0) != 0) fail("empty", path_, errno);
    writeAll(file.get(), kHead, path_);
  }
  mayHold_ = false;
}

}  // namespace vostrelle::notes
