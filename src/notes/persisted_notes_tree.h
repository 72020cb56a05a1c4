// `PersistedNotesTree`: a notes tree held in memory and saved, whole, as one text after every
// change: the sync's own bookkeeping (the "Ledgers" folder) and, when there is no notes folder
// on disk, the notes themselves under "Events".
//
// Saved form, a compact JSON array with one object per document, keys in this order:
//   [{"path": "Ledgers/x.json", "text": "...", "modified": <epoch ms>}, ...]
// Folders appear only through their documents' paths. The reader is strict: an unknown,
// missing or mistyped key makes the whole text unreadable.
//
// A save re-encodes only what changed since the last one: a document whose text (the same
// shared text) and stamp are unchanged keeps its saved form, and a changed one has only the
// changed span of its text escaped again (a long text is escaped in runs of about 8 KiB, kept
// with their places): the span between the ends its writer told it kept, else found by
// comparing the texts. The saved form is held as those pieces and handed to the blob as they are,
// never put together whole; the whole text is still written every time.
//
// A saved text that cannot be read is never dropped silently: it is kept, whole, as the
// document "Recovered/notes <stamp>.txt" of the new tree (and so in the next save), and the
// owner is warned. One thread at a time; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "notes/notes_tree.h"

namespace vostrelle::notes {

// Where the tree is saved.
class NotesBlob {
 public:
  virtual ~NotesBlob() = default;
  virtual std::optional<std::string> read() = 0;
  virtual void write(const std::string& text) = 0;
  // The text as pieces, in order, so that it need not be put together: a blob that can store
  // them as they are does; by default they are put together and written. Each piece is
  // well-formed UTF-8 on its own: made by the JSON writer, which writes nothing else, or of
  // ASCII, and a run of a text cut between characters.
  virtual void writePieces(std::span<const std::string_view> pieces);
};

class PersistedNotesTree {
 public:
  struct Entry {
    std::string path;
    std::string text;
    std::int64_t modified = 0;
    friend bool operator==(const Entry&, const Entry&) = default;

    json::Json toJson() const;
    static Entry fromJson(const json::Json& json);
  };

  static constexpr std::string_view kRecoveredFolder = "Recovered";
  // An entry of more folders than this is restored under kRecoveredFolder instead.
  static constexpr std::size_t kMaxDepth = 256;

  using Clock = std::function<std::int64_t()>;
  using Warn = std::function<void(const std::string&)>;

  // The clock defaults to the wall clock in milliseconds; `warn` to the sharing log.
  explicit PersistedNotesTree(std::shared_ptr<NotesBlob> blob, Clock clock = nullptr, Warn warn = nullptr);
  PersistedNotesTree(const PersistedNotesTree&) = delete;
  PersistedNotesTree& operator=(const PersistedNotesTree&) = delete;
  ~PersistedNotesTree();

  void restore();
  void save();
  const std::shared_ptr<MemoryNotesFolder>& root() const { return root_; }
  std::shared_ptr<NotesLocation> location() const { return location_; }

  // The saved form of a list of entries, and back; `decode` fails with ArgumentError.
  static std::string encode(const std::vector<Entry>& entries);
  static std::vector<Entry> decode(const std::string& text);

  static std::int64_t wallClockMillis();

 private:
  std::shared_ptr<NotesBlob> blob_;
  Clock clock_;
  Warn warn_;
  std::shared_ptr<MemoryNotesFolder> root_;
  std::shared_ptr<NotesLocation> location_;
  bool restoring_ = false;
  struct Saved;
  std::unique_ptr<Saved> saved_;  // what the last save wrote, when it went through
};

}  // namespace vostrelle::notes
