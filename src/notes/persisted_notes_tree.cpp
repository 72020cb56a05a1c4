#include "notes/persisted_notes_tree.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "base/base64.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "logging/logger.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {

namespace {

class TreeLocation final : public NotesLocation {
 public:
  explicit TreeLocation(std::weak_ptr<MemoryNotesFolder> root) : root_(std::move(root)) {}
  std::shared_ptr<NotesFolder> events(bool create) override {
    auto root = root_.lock();
    if (!root) return nullptr;
    if (create) return root->makeFolder("Events");
    return root->folder("Events");
  }
  const std::string& name() const { return name_; }

 private:
  std::weak_ptr<MemoryNotesFolder> root_;
  std::string name_ = "This Device";
};

}  // namespace

void NotesBlob::writePieces(std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const auto piece : pieces) text += piece;
  write(text);
}

json::Json PersistedNotesTree::Entry::toJson() const {
  json::JsonRecordWriter writer(json::JsonDefaults::Write);
  json::JsonPlace place{"PersistedNotesTree.Entry", "path", std::nullopt};
  writer.put("path", json::textValue(path, place));
  writer.put("text", json::textValue(text, {"PersistedNotesTree.Entry", "text", std::nullopt}));
  writer.put("modified", json::Json(modified));
  return writer.take();
}

PersistedNotesTree::Entry PersistedNotesTree::Entry::fromJson(const json::Json& json) {
  json::JsonRecordReader reader(json, "PersistedNotesTree.Entry", json::UnknownKeys::Refuse);
  auto path = reader.required("path", json::readText);
  auto text = reader.required("text", json::readText);
  auto modified = reader.required("modified", json::readInt64);
  reader.finish();
  return Entry{*path, *text, *modified};
}

std::string PersistedNotesTree::encode(const std::vector<Entry>& entries) {
  json::Json array = json::Json::array();
  for (const auto& entry : entries) array.push_back(entry.toJson());
  return json::dumpJson(array, "notes tree");
}

std::vector<PersistedNotesTree::Entry> PersistedNotesTree::decode(const std::string& text) {
  auto json = json::parseJson(text, "notes tree");
  return json::readList(json, json::JsonPlace{"notes tree", "entries", std::nullopt},
                        json::nested(&Entry::fromJson));
}

std::int64_t PersistedNotesTree::wallClockMillis() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  auto seconds = duration_cast<std::chrono::seconds>(now).count();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return duration_cast<milliseconds>(now).count();
}

PersistedNotesTree::PersistedNotesTree(std::shared_ptr<NotesBlob> blob, Clock clock, Warn warn)
    : blob_(std::move(blob)),
      clock_(clock ? std::move(clock) : Clock(&wallClockMillis)),
      warn_(std::move(warn)) {
  if (!warn_)
    warn_ = [](const std::string& message) {
      logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, message, "in");
    };
  root_ = MemoryNotesFolder::make("root", clock_, nullptr, [this] { save(); });
  location_ = std::make_shared<TreeLocation>(root_);
}

namespace {

// A run of a document's escaped text: the escaped form of its text from `raw` (the start of a
// character) up to where the next run starts.
struct Run {
  std::size_t raw;
  std::string escaped;
};

// One document as last saved: its entry is the frame's head, its runs, then the frame's rest.
struct Piece {
  std::shared_ptr<const std::string> text;  // null once taken over by the next save
  std::int64_t modified = 0;
  std::string frame{};  // {"path":<path>,"text":"  and  ","modified":<stamp>}
  std::size_t headSize = 0;
  std::vector<Run> runs{};  // none for an empty text
};

}  // namespace

struct PersistedNotesTree::Saved {
  std::vector<Piece> pieces;  // in the order of the saved text
  std::unordered_map<std::string, std::size_t> byPath;
};

PersistedNotesTree::~PersistedNotesTree() = default;

namespace {

// Long texts are escaped in pieces of about this many bytes.
constexpr std::size_t kEscapedPiece = 8 * 1024;

bool continues(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Escapes text[from, to) as inside a JSON string, exactly as dumping the whole text would
// (escaping goes character by character), as runs of about kEscapedPiece bytes of the text.
// Fails as dumping does on text that is not UTF-8.
void escapeRange(std::vector<Run>& runs, const std::string& text, std::size_t from, std::size_t to) {
  while (from < to) {
    std::size_t end = std::min(to, from + kEscapedPiece);
    while (end < to && continues(text[end])) ++end;
    const std::string dumped = json::dumpJson(json::Json(text.substr(from, end - from)), "notes tree");
    runs.push_back({from, dumped.substr(1, dumped.size() - 2)});
    from = end;
  }
}

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  constexpr std::size_t kBlock = 4096;
  while (i + kBlock <= n && std::memcmp(a.data() + i, b.data() + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t commonSuffix(std::string_view a, std::string_view b, std::size_t limit) {
  std::size_t n = std::min({a.size(), b.size(), limit});
  std::size_t i = 0;
  constexpr std::size_t kBlock = 4096;
  while (i + kBlock <= n &&
         std::memcmp(a.data() + a.size() - i - kBlock, b.data() + b.size() - i - kBlock, kBlock) == 0) {
    i += kBlock;
  }
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The escaped form of `text` as runs; `before` (the same document as last saved) gives the runs
// that are unchanged at either end, which are taken from it. Where the document's writer told
// what the text kept of that very text (`NotesDocument::Kept`), the ends are not compared again.
void escapeText(const std::string& text, Piece* before, const NotesDocument::Kept& kept,
                std::vector<Run>& runs) {
  if (before == nullptr) {
    escapeRange(runs, text, 0, text.size());
    return;
  }
  const std::string& old = *before->text;
  std::vector<Run>& was = before->runs;
  const bool told = kept.of && kept.of == before->text;
  const std::size_t prefix = told ? std::min({kept.head, old.size(), text.size()}) : commonPrefix(old, text);
  const std::size_t most = std::min(old.size(), text.size()) - prefix;
  const std::size_t suffix = told ? std::min(kept.tail, most) : commonSuffix(old, text, most);
  assert(std::string_view(old).substr(0, prefix) == std::string_view(text).substr(0, prefix));
  assert(std::string_view(old).substr(old.size() - suffix) ==
         std::string_view(text).substr(text.size() - suffix));
  // The last run starting at or before the change, and the first starting at or after it ends
  // (else the end).
  std::size_t low = 0;
  std::size_t lowRaw = 0;
  std::size_t high = was.size();
  std::size_t highRaw = old.size();
  for (std::size_t i = 0; i < was.size(); ++i) {
    if (was[i].raw <= prefix) {
      low = i;
      lowRaw = was[i].raw;
    }
    if (was[i].raw >= old.size() - suffix) {
      high = i;
      highRaw = was[i].raw;
      break;
    }
  }
  for (std::size_t i = 0; i < low; ++i) runs.push_back(std::move(was[i]));
  const std::size_t end = highRaw + text.size() - old.size();
  escapeRange(runs, text, lowRaw, end);
  for (std::size_t i = high; i < was.size(); ++i)
    runs.push_back({was[i].raw - highRaw + end, std::move(was[i].escaped)});
}

}  // namespace

void PersistedNotesTree::save() {
  if (restoring_) return;
  auto next = std::make_unique<Saved>();
  try {
    // Byte for byte what `encode` writes for the same entries, once the pieces are put together.
    for (const auto& [path, document] : documentsBelow(*root_, "")) {
      Piece piece{document->readShared(), document->modifiedAtEpochMillis()};
      Piece* before = nullptr;
      if (saved_) {
        auto it = saved_->byPath.find(path);
        if (it != saved_->byPath.end() && saved_->pieces[it->second].text)
          before = &saved_->pieces[it->second];
      }
      if (before && before->text == piece.text && before->modified == piece.modified) {
        piece = std::move(*before);
      } else {
        piece.frame = R"({"path":)";
        piece.frame += json::dumpJson(json::Json(path), "notes tree");
        piece.frame += R"(,"text":")";
        piece.headSize = piece.frame.size();
        escapeText(*piece.text, before, document->kept(), piece.runs);
        piece.frame += R"(","modified":)";
        piece.frame += std::to_string(piece.modified);
        piece.frame += '}';
      }
      // What was taken over is not taken again.
      if (before) before->text = nullptr;
      next->byPath.insert_or_assign(path, next->pieces.size());
      next->pieces.push_back(std::move(piece));
    }
  } catch (const std::exception&) {
    // Only text that is not UTF-8 has no saved form; the tree keeps it in memory and the
    // record keeps its last good contents.
    warn_("Notes: the notes tree holds text that cannot be saved; the last saved tree stays");
    // The runs taken above are gone: the next save starts afresh.
    saved_.reset();
    return;
  }
  // What the last save kept and this one did not take over is let go of before the new text is
  // sealed and written: a write that fails leaves nothing kept, and the next save starts afresh.
  saved_.reset();
  // The text is handed on as the pieces it is held in, never put together whole.
  std::vector<std::string_view> text;
  std::size_t count = 2;
  for (const Piece& piece : next->pieces) count += 3 + piece.runs.size();
  text.reserve(count);
  text.emplace_back("[");
  for (const Piece& piece : next->pieces) {
    if (text.size() > 1) text.emplace_back(",");
    const std::string_view frame = piece.frame;
    text.push_back(frame.substr(0, piece.headSize));
    for (const Run& run : piece.runs) text.emplace_back(run.escaped);
    text.push_back(frame.substr(piece.headSize));
  }
  text.emplace_back("]");
  blob_->writePieces(text);
  saved_ = std::move(next);
}

void PersistedNotesTree::restore() {
  auto text = blob_->read();
  if (!text || isBlank(*text)) return;
  std::vector<Entry> entries;
  bool damaged = false;
  try {
    entries = decode(*text);
  } catch (const std::exception&) {
    damaged = true;
  }
  restoring_ = true;
  try {
    if (damaged) {
      // Kept whole, so that nothing in it is lost when the next save replaces the record.
      auto stamp = clock_();
      auto folder = root_->makeMemoryFolder(std::string(kRecoveredFolder));
      bool utf8 = isWellFormedUtf8(*text);
      std::string name = "notes " + std::to_string(stamp) + (utf8 ? ".txt" : ".base64");
      std::string kept =
          utf8 ? *text
               : encodeBase64(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
      folder->makeMemoryDocument(name)->restore(kept, stamp);
      warn_(
          "Notes: the saved notes tree could not be read; it was kept aside under \"Recovered\" and the tree "
          "starts empty");
    }
    std::size_t index = 0;
    for (const auto& entry : entries) {
      ++index;
      auto [parts, name] = splitNotePath(entry.path);
      if (parts.size() > kMaxDepth) {
        // Deeper than any tree this system makes; kept, but not as deep as it says.
        parts = {std::string(kRecoveredFolder)};
        name = "deep " + std::to_string(index) + ".txt";
      }
      std::shared_ptr<MemoryNotesFolder> folder = root_;
      for (const auto& part : parts) folder = folder->makeMemoryFolder(part);
      folder->makeMemoryDocument(name)->restore(entry.text, entry.modified);
    }
  } catch (...) {
    restoring_ = false;
    throw;
  }
  restoring_ = false;
}

}  // namespace vostrelle::notes
