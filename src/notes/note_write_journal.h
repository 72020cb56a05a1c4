// `NoteWriteJournal`: the notes a pass wrote, kept in a file of the daemon's own (never in the
// ledger the desktop application reads), so that a run cut short by a crash or a power cut is
// recognised at the next one. Each entry names the note's record, the fingerprint of the text
// written and the text of the version it was made from (the remote version merged with, or the
// one written itself), and with them the text written and the note's text it was written over.
//
// Invariant: an entry is durable before the note it names can be found written (`sync` before
// a write that lands at once, and before staged notes are put in place), on disk only once the
// note's new text is whole beside its path, a step from taking its name (the notes folder's
// hook, `NotesLocation::setBeforeNaming`), and the journal is emptied only once the ledger that
// holds what those writes did is durable. So a note that holds
// a text the ledger does not know of, and that the journal names, was written by this device
// from the version the journal gives: that version, not the ledger's older one, is what the next
// merge goes against. And a note that the journal's last entry for it says was written over a
// note there, that is not at its path, and whose write left no staged file beside it, was removed
// by its user after that write landed: a removal of the version written. A write that did not
// land is followed by an entry that says so (`Entry::notWritten`), made durable as the write was.
//
// File format: the line "notes written\n" (`kHead`), written with the first entries and made
// durable with them, then entries one after another, each a header line "t <calendar length> <record id
// length> <written fingerprint> <base length> <text length> <replaced length>\n" followed by the
// calendar id, the record id, the base text, the text written and the text replaced, each of its
// length in bytes, and "\n"; the text length "=" stands for the text written being the base
// text, and the replaced length "-" for no note having been there. An entry that does not keep
// the two texts (as an earlier version wrote them) has the header "w <calendar length> <record
// id length> <written fingerprint> <base length>\n" and the first three parts only; so has one
// that says a write did not land, its fingerprint "-" and its base empty. A torn last
// entry (a crash while it was appended) is ignored, as is everything after the first entry that
// does not read. `clear` cuts the file back to its first line, so a file that holds only that line
// holds nothing, and an empty file is never what this code leaves. A file without the line (as an
// earlier version wrote it) reads from its first entry.
//
// A journal that is not what this code leaves (empty, cut inside an entry, bytes that are no
// entry, or no file that reads at all: no plain file, or larger than `kMostBytes`) cannot prove
// which notes this device wrote: `read` gives the entries that do read and says what is wrong
// (`damage`), so that the notes the rest named are weighed as edits of their own, merged, never
// taken as written here. One that does not read at all is set aside beside it
// (`setAsideDamaged`), so that the next append makes the file anew. It is never waited on
// (`readOwnFile`): a named pipe at its path is set aside like a folder.
//
// Used by one thread at a time (the notes sync pass).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrelle::notes {

class NoteWriteJournal {
 public:
  struct Entry {
    std::string calendar;
    std::string recordId;
    std::string written;  // the fingerprint of the text written
    std::string base;     // the text of the version it was made from
    // Whether the entry keeps `text`, the text written, and `replaced`, the note's text it was
    // written over (none: no note was there): so that a note the user edited after it was
    // written is still told for an edit of the text written, or of the one before it.
    bool keepsTexts = false;
    std::string text{};
    std::optional<std::string> replaced{};
    bool operator==(const Entry&) const = default;
    // That the write the entry before it for the note named did not land (it failed, or the note
    // changed first): the fingerprint "-", which no text has.
    static Entry notWritten(std::string calendar, std::string recordId) {
      return {std::move(calendar), std::move(recordId), "-", ""};
    }
    bool isNotWritten() const { return written == "-"; }
  };

  explicit NoteWriteJournal(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The file's first line.
  static constexpr std::string_view kHead = "notes written\n";
  // Beyond this the file is damage: no pass writes that much text.
  static constexpr std::size_t kMostBytes = std::size_t{1} << 30;

  // The entries that the file holds; none when there is no file, or when it is there but cannot
  // be read (it is then set aside, as `damage` tells).
  std::vector<Entry> read();
  // What the last `read` found wrong with the file, said after its path ("is empty", "cannot be
  // read: ..."), and where it went; none when it read as this code leaves it.
  const std::optional<std::string>& damage() const { return damage_; }
  // Whether the file may hold entries: false once `clear` emptied it and nothing was added since.
  bool mayHold() const { return mayHold_; }
  // Adds an entry, durable only at the next `sync`.
  void add(const Entry& entry);
  // Appends what was added since the last sync and makes it durable. Throws StateError.
  void sync();
  // Forgets what was added since the last sync (the staged writes it was for were dropped).
  void dropPending() { pending_.clear(); }
  // Empties the journal. Throws StateError.
  void clear();

  static std::string encode(const Entry& entry);

 private:
  std::string path_;
  std::string pending_;
  bool mayHold_ = true;
  // Where a torn last entry begins, as `read` found it; cut off before the next append.
  std::optional<std::size_t> tornAt_;
  std::optional<std::string> damage_;
};

}  // namespace vostrelle::notes
