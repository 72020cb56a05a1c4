#include "notes/note_write_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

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

// The entries of `text` and where the last whole one ends.
std::vector<NoteWriteJournal::Entry> entriesOf(std::string_view text, std::size_t& wholeUpTo) {
  std::vector<NoteWriteJournal::Entry> out;
  const std::size_t size = text.size();
  wholeUpTo = 0;
  while (text.starts_with("w ")) {
    std::string_view rest = text.substr(2);
    std::size_t calendarLength = 0;
    std::size_t idLength = 0;
    std::size_t baseLength = 0;
    if (!number(rest, ' ', calendarLength) || !number(rest, ' ', idLength)) break;
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) break;
    std::string written(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    if (!number(rest, '\n', baseLength)) break;
    const std::size_t body = calendarLength + idLength + baseLength;
    if (rest.size() < body + 1 || rest[body] != '\n') break;
    out.push_back({std::string(rest.substr(0, calendarLength)),
                   std::string(rest.substr(calendarLength, idLength)), std::move(written),
                   std::string(rest.substr(calendarLength + idLength, baseLength))});
    text = rest.substr(body + 1);
    wholeUpTo = size - text.size();
  }
  return out;
}

}  // namespace

std::string NoteWriteJournal::encode(const Entry& entry) {
  return "w " + std::to_string(entry.calendar.size()) + " " + std::to_string(entry.recordId.size()) + " " +
         entry.written + " " + std::to_string(entry.base.size()) + "\n" + entry.calendar + entry.recordId +
         entry.base + "\n";
}

std::vector<NoteWriteJournal::Entry> NoteWriteJournal::decode(std::string_view text) {
  std::size_t whole = 0;
  return entriesOf(text, whole);
}

std::vector<NoteWriteJournal::Entry> NoteWriteJournal::read() {
  Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) {
      mayHold_ = false;
      return {};
    }
    fail("open", path_, errno);
  }
  std::string all;
  char buffer[1 << 16];
  for (;;) {
    const auto got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", path_, errno);
    }
    if (got == 0) break;
    all.append(buffer, static_cast<std::size_t>(got));
  }
  // Emptied by the last pass that finished.
  if (all.empty()) mayHold_ = false;
  std::size_t whole = 0;
  auto entries = entriesOf(all, whole);
  // What follows the last whole entry is cut off before the next append, so that the entries
  // appended after it read.
  if (whole != all.size()) tornAt_ = whole;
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
  Descriptor file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!file) fail("open", path_, errno);
  if (tornAt_) {
    if (::ftruncate(file.get(), static_cast<off_t>(*tornAt_)) != 0) fail("truncate", path_, errno);
    tornAt_.reset();
  }
  writeAll(file.get(), pending_, path_);
  if (::fdatasync(file.get()) != 0) fail("sync", path_, errno);
  if (!existed) syncDirectoryOf(path_);
  pending_.clear();
}

void NoteWriteJournal::clear() {
  pending_.clear();
  tornAt_.reset();
  if (!mayHold_) return;
  // Not synced: an entry that comes back after a crash names a note the ledger holds as written,
  // which the next run passes over. Emptied rather than removed, so that the next pass's first
  // sync finds the file in its folder and makes only its contents durable, not the folder too.
  Descriptor file(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file && errno != ENOENT) fail("empty", path_, errno);
  mayHold_ = false;
}

}  // namespace vostrelle::notes
