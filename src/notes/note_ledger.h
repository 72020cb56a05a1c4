// The notes sync's bookkeeping beside the notes: the ledger of the version of each note last
// in step with the other devices, the list of notes the user marked private, and the audience
// published notes go to. The ledger and the privacy list are documents of the ledger folder
// ("Ledgers" in the persisted tree), never of the notes folder on disk.
//
// Ledger document: one compact JSON object; each member is a note record id whose value is
//   {"f": fingerprint, "t": text, "mf": made-from fingerprint, "mt": made-from text}
// with absent fields left out. An empty "mf" (made from no version) is not an absent one: each
// reads and writes back as itself, as the desktop application weighs the two differently. A member whose
// value is a plain JSON value (written by earlier versions) is a text-form entry: the value's text is the
// note's text, read back as an entry whose fingerprint and text both hold it, so that a text of 64
// hexadecimal digits is never taken for a fingerprint. A document that cannot be read counts as an empty
// ledger.
//
// Privacy document "private-notes.txt": one key (event id, ":", path) per line, sorted by
// UTF-16 code units, joined by line feeds. A key holding a line break, or beginning with a
// double quotation mark, is written as a JSON string so that it reads back as itself.
//
// The entries last read or written are kept once per process with the text they came from,
// so that a pass reading the same document again neither parses nor copies it, and a flush
// after a few changes formats only those.
//
// One thread at a time; no locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "models/event_series.h"
#include "notes/notes_tree.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/note_reconciler.h"

namespace vostrelle::notes {

using sharing::sync::NoteAddress;
using sharing::sync::NoteVersion;

// Answers the ledger folder, making it when missing.
using LedgerFolder = std::function<std::shared_ptr<NotesFolder>()>;
using NoteFingerprint = std::function<std::string(const std::string&)>;

// Each note's entry is the version last agreed between the file and the record (`NoteVersion`):
// its fingerprint and text, and for a version this device published or merged, its base and the
// base's text. No entry keeps a place on a lane.
class NoteLedger {
 public:
  virtual ~NoteLedger() = default;
  std::optional<NoteVersion> entry(const std::string& recordId) {
    const auto* found = find(recordId);
    return found ? std::optional(*found) : std::nullopt;
  }
  // The entry as held, valid until the next `find`, `set` or `flush`; null when there is none.
  virtual const NoteVersion* find(const std::string& recordId) = 0;
  // Whether any note has an entry: notes were in step with the folder it is kept for.
  virtual bool holdsAny() = 0;
  // Visits the record id of every note that has an entry, each once.
  virtual void forEachId(const std::function<void(std::string_view)>& visit) = 0;
  // Writes the document when an entry changed.
  virtual void flush() = 0;
  // Stores the entry, or removes it for none.
  virtual void set(const std::string& recordId, const std::optional<NoteVersion>& version) = 0;
  // Whether `found`, as `find` answered it, has a text whose `fingerprint` is its fingerprint.
  // `by` stands for that function alone and is never 0: a ledger may keep the answer with the
  // entry it holds, until that entry changes.
  virtual bool fingerprintHolds(const NoteVersion& found, std::uint64_t by,
                                const NoteFingerprint& fingerprint) {
    (void)by;
    return found.text && found.fingerprint == fingerprint(*found.text);
  }
  // Where the ledger is kept, and what is wrong with what was found there: none when it read
  // (or there was none). A ledger that does not read holds no entry, so every note is weighed
  // as at a first sync: merged or kept both ways, never removed or reverted on its account.
  virtual std::optional<std::string> damage() { return std::nullopt; }
};

class FolderNoteLedger final : public NoteLedger {
 public:
  struct Stored {
    std::string f;
    std::optional<std::string> t;
    std::optional<std::string> mf;
    std::optional<std::string> mt;
    json::Json toJson() const;
    static Stored fromJson(const json::Json& json);
  };

  FolderNoteLedger(LedgerFolder folder, std::string name);

  const NoteVersion* find(const std::string& recordId) override;
  bool holdsAny() override;
  void forEachId(const std::function<void(std::string_view)>& visit) override;
  void flush() override;
  void set(const std::string& recordId, const std::optional<NoteVersion>& version) override;
  bool fingerprintHolds(const NoteVersion& found, std::uint64_t by,
                        const NoteFingerprint& fingerprint) override;

  // The entries of a ledger document; empty when it cannot be read, and then, where `why` is
  // given, what is wrong with it.
  static std::map<std::string, NoteVersion> parse(const std::string& text, std::string* why = nullptr);
  std::optional<std::string> damage() override;
  static std::string format(const std::map<std::string, NoteVersion>& entries);

  // An entry. `checkedBy`: the fingerprint function last found to give the entry's fingerprint
  // from its text (0: none). It goes with the entry's content, so a copy keeps it and a new entry
  // starts without; atomic, as entries held once per process may be read by ledgers on other
  // threads.
  struct CheckedBy {
    std::atomic<std::uint64_t> by{0};
    CheckedBy() = default;
    CheckedBy(const CheckedBy& other) : by(other.by.load(std::memory_order_relaxed)) {}
    CheckedBy& operator=(const CheckedBy& other) {
      by.store(other.by.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  // A run of bytes of the entries' pool.
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  // An entry as held: its id and text in the entries' pool, and a fingerprint of 64 lowercase
  // hexadecimal digits as the 32 bytes they stand for. What few entries carry (a fingerprint
  // of another form, what a version this device made was made from) is kept apart, shared by
  // copies.
  struct Held {
    struct Rare {
      std::optional<std::string> fingerprint;   // when it is not held as `digest`
      std::optional<std::string> madeFrom;      // the version's base; none for none
      std::optional<std::string> madeFromText;  // the base's text
    };
    Span id;
    Span text;
    std::array<std::uint8_t, 32> digest{};
    bool hasText = false;
    std::shared_ptr<const Rare> rare;  // none when the entry carries none of it
    mutable CheckedBy checkedBy{};
  };
  // Where an entry's member ("id":{...}) stands in the text last written; `at` is npos when the
  // text was read rather than written here.
  struct Place {
    std::size_t at = std::string::npos;
    std::size_t size = 0;
  };
  // The entries in the order of their ids (bytewise, the order they are written in): lists of
  // one length, so that finding an entry is a binary search and copying the unchanged members
  // into a new text walks only the places. The ids and texts of all of them stand one after
  // another in one buffer, made at its final size: held as long as the ledger is, they are
  // neither a heap block each nor strewn among what a pass made and dropped.
  //
  // A flush that alone holds its entries (no other ledger and no text kept once per process
  // shares them) brings them up to date where they stand rather than making them again: a
  // changed entry's new text is appended to the pool, and the bytes its old one took (and a
  // removed entry's id) count as `stale` until the pool is made afresh, which happens once they
  // are as many as the live ones. A changed entry keeps its id where it stands.
  // So the entries are right for the text last written exactly when they came from that text or
  // from the flush that wrote it; any other text written to the document makes them stale, and
  // they are then read from it again.
  struct Entries {
    std::string pool;
    std::vector<Held> held;
    std::vector<Place> places;
    // Bytes of the pool no entry uses any more: the pool less every entry's id and text, so that
    // a pool made afresh is reserved at its final size (checked in debug builds).
    std::size_t stale = 0;
    // The text a flush wrote these entries for (made here, never a constant); and the buffers a
    // flush that holds the entries alone makes its text and places in: those of the text before
    // the last, which nothing holds any more. The text's buffer is taken only where the new text
    // fits in it; a buffer made afresh has a little room beyond its text, so that it mostly fits
    // the text after the next.
    const std::string* written = nullptr;
    std::string spareText;
    std::vector<Place> sparePlaces;
    std::size_t size() const { return held.size(); }
    std::string_view id(std::size_t index) const { return view(held[index].id); }
    // The index of `id`, or size() when there is none.
    std::size_t indexOf(std::string_view id) const;
    // Replaces `out` with the version of the entry at `index`, reusing its buffers.
    void copyTo(std::size_t index, NoteVersion& out) const;
    NoteVersion version(std::size_t index) const;
    std::string_view view(const Span& span) const {
      return std::string_view(pool).substr(span.at, span.size);
    }
  };
  // Makes entries: `reserve` for the whole count and pool first, then `add` each in id order.
  class EntriesBuilder {
   public:
    // The bytes `add` puts into the pool for this entry.
    static std::size_t poolBytes(std::string_view id, const NoteVersion& version);
    void reserve(std::size_t count, std::size_t poolBytes);
    void add(std::string_view id, const NoteVersion& version);
    // The entry at `index` of `from`, with what was found of it.
    void add(const Entries& from, std::size_t index);
    Entries take(std::vector<Place> places);

   private:
    Span put(std::string_view bytes);
    Entries entries_;
  };

 private:
  // As read or last written, shared with the last parse or write of the same text.
  const Entries& entries();
  // The version of the entry at `index` of `read_`, made into `shown_`.
  const NoteVersion& shown(std::size_t index);

  // Applies `changes_` to `read_`, which this ledger alone holds, where it stands; false, with
  // nothing changed, when its pool is due to be made afresh. `places` are those of the text just
  // written.
  bool updateInPlace(std::vector<Place>& places);

  LedgerFolder folder_;
  std::string name_;
  std::shared_ptr<Entries> read_;             // shared with no-one who may change it but this ledger
  std::shared_ptr<const std::string> basis_;  // the text the entries' places are in
  // An entry `set` made, or none for one removed, held as one of many: the fingerprint as the
  // 32 bytes its 64 lowercase hexadecimal digits stand for, and what few entries carry apart,
  // as `Held` keeps them.
  struct Change {
    std::string text;
    std::shared_ptr<const Held::Rare> rare;  // none when the entry carries none of it
    std::array<std::uint8_t, 32> digest{};
    bool present = false;
    bool hasText = false;
    static Change of(const std::optional<NoteVersion>& version);
    // Replaces `out` with the entry, reusing its buffers; only for one present.
    void copyTo(NoteVersion& out) const;
  };
  // What `set` changed since. A flush writes the entries with these applied and makes them the
  // entries held.
  std::map<std::string, Change> changes_;
  // The version `find` last answered from `changes_`.
  NoteVersion changedShown_;
  // The index of the entry `find` last found in `read_`, and the entries it is in (none: no entry).
  const Entries* hintIn_ = nullptr;
  std::size_t hint_ = 0;
  // The version `find` last answered from `read_`: the entry at `shownIndex_` of `shownIn_`
  // (none: it stands for no entry).
  NoteVersion shown_;
  const Entries* shownIn_ = nullptr;
  std::size_t shownIndex_ = 0;
};

class NotePrivacy {
 public:
  virtual ~NotePrivacy() = default;
  virtual bool isPrivate(const NoteAddress& address) = 0;
  virtual void setPrivate(const NoteAddress& address, bool isPrivate) = 0;
};

class FolderNotePrivacy final : public NotePrivacy {
 public:
  static constexpr std::string_view kDocument = "private-notes.txt";

  explicit FolderNotePrivacy(LedgerFolder folder);
  bool isPrivate(const NoteAddress& address) override;
  void setPrivate(const NoteAddress& address, bool isPrivate) override;

  static std::string keyOf(const NoteAddress& address) { return address.eventId + ":" + address.path; }
  static std::set<std::string, files::NameLess> parse(const std::string& text);
  static std::string format(const std::set<std::string, files::NameLess>& keys);

 private:
  std::set<std::string, files::NameLess>& keys();

  LedgerFolder folder_;
  std::optional<std::set<std::string, files::NameLess>> keys_;
};

class NoteAudience {
 public:
  virtual ~NoteAudience() = default;
  virtual bool toCoDevice() const = 0;
  virtual bool accepts(const models::EventSeries& series, const std::optional<std::string>& path,
                       const std::optional<std::string>& author) const = 0;
};

// The user's own other devices: the one audience of the system.
class OwnDevicesAudience final : public NoteAudience {
 public:
  static std::shared_ptr<OwnDevicesAudience> instance();
  bool toCoDevice() const override { return true; }
  bool accepts(const models::EventSeries&, const std::optional<std::string>&,
               const std::optional<std::string>&) const override {
    return true;
  }
};

class GeneratedNotes {
 public:
  virtual ~GeneratedNotes() = default;
};

// Built and held by the daemon; nothing reads or writes its document.
class FolderGeneratedNotes final : public GeneratedNotes {
 public:
  FolderGeneratedNotes(LedgerFolder folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}

 private:
  LedgerFolder folder_;
  std::string name_;
};

}  // namespace vostrelle::notes
