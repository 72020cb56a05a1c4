#include "notes/persisted_notes_tree.h"

#include <algorithm>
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
#include "notes/notes_layout.h"
#include "sharing/sync/sharing_log.h"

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
  if (!warn_) warn_ = [](const std::string& message) { sharing::SharingLog::w(message); };
  root_ = MemoryNotesFolder::make("root", clock_, nullptr, [this] { save(); });
  location_ = std::make_shared<TreeLocation>(root_);
}

namespace {

// A place in a document's text (at the start of a character) and where it falls in the text's
// escaped form.
struct Mark {
  std::size_t raw;
  std::size_t escaped;
};

// One document as last saved.
struct Piece {
  std::shared_ptr<const std::string> text;
  std::int64_t modified = 0;
  std::size_t at = 0;  // the entry object in the saved text
  std::size_t size = 0;
  std::size_t textAt = 0;  // its escaped text in the saved text
  std::size_t textSize = 0;
  std::vector<Mark> marks{};  // the first at 0 for any text that is not empty
};

}  // namespace

struct PersistedNotesTree::Saved {
  std::string all;
  std::unordered_map<std::string, Piece> pieces;  // by path
};

PersistedNotesTree::~PersistedNotesTree() = default;

namespace {

// Long texts are escaped in pieces of about this many bytes.
constexpr std::size_t kEscapedPiece = 64 * 1024;

bool continues(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Escapes text[from, to) onto `out` as inside a JSON string, exactly as dumping the whole text
// would (escaping goes character by character), a mark at the start of each piece; `base` is
// where the escaped text starts in `out`. Fails as dumping does on text that is not UTF-8.
void escapeRange(std::string& out, std::size_t base, const std::string& text, std::size_t from,
                 std::size_t to, std::vector<Mark>& marks) {
  while (from < to) {
    marks.push_back({from, out.size() - base});
    std::size_t end = std::min(to, from + kEscapedPiece);
    while (end < to && continues(text[end])) ++end;
    std::string dumped = json::dumpJson(json::Json(text.substr(from, end - from)), "notes tree");
    out.append(dumped, 1, dumped.size() - 2);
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

// The escaped form of `text` onto `out`, with its marks; `before` (the same document as last
// saved, its escaped text at `escaped`) gives what is unchanged at either end.
void escapeText(std::string& out, const std::string& text, const Piece* before, std::string_view escaped,
                std::vector<Mark>& marks) {
  const std::size_t base = out.size();
  if (before == nullptr) {
    escapeRange(out, base, text, 0, text.size(), marks);
    return;
  }
  const std::string& old = *before->text;
  const std::size_t prefix = commonPrefix(old, text);
  const std::size_t suffix = commonSuffix(old, text, std::min(old.size(), text.size()) - prefix);
  // The last mark at or before the change, and the first at or after it ends (else the end).
  Mark low{0, 0};
  Mark high{old.size(), escaped.size()};
  std::size_t highIndex = before->marks.size();
  for (std::size_t i = 0; i < before->marks.size(); ++i) {
    const Mark& mark = before->marks[i];
    if (mark.raw <= prefix) low = mark;
    if (mark.raw >= old.size() - suffix) {
      high = mark;
      highIndex = i;
      break;
    }
  }
  for (const auto& mark : before->marks) {
    if (mark.raw >= low.raw) break;
    marks.push_back(mark);
  }
  out.append(escaped.substr(0, low.escaped));
  const std::size_t end = high.raw + text.size() - old.size();
  escapeRange(out, base, text, low.raw, end, marks);
  const std::size_t shifted = out.size() - base;
  out.append(escaped.substr(high.escaped));
  for (std::size_t i = highIndex; i < before->marks.size(); ++i) {
    const Mark& mark = before->marks[i];
    marks.push_back({mark.raw - high.raw + end, mark.escaped - high.escaped + shifted});
  }
}

}  // namespace

void PersistedNotesTree::save() {
  if (restoring_) return;
  auto next = std::make_unique<Saved>();
  std::string& out = next->all;
  // Room for the last saved text and some growth, so that a few changes do not double it.
  out.reserve(saved_ ? saved_->all.size() + saved_->all.size() / 16 + 4096 : 4096);
  try {
    // Byte for byte what `encode` writes for the same entries.
    out += '[';
    for (const auto& [path, document] : documentsBelow(*root_, "")) {
      if (out.size() > 1) out += ',';
      Piece piece{document->readShared(), document->modifiedAtEpochMillis()};
      piece.at = out.size();
      Piece* before = nullptr;
      if (saved_) {
        auto it = saved_->pieces.find(path);
        if (it != saved_->pieces.end()) before = &it->second;
      }
      if (before && before->text == piece.text && before->modified == piece.modified) {
        out.append(saved_->all, before->at, before->size);
        piece.textAt = before->textAt - before->at + piece.at;
        piece.textSize = before->textSize;
        piece.marks = std::move(before->marks);
      } else {
        out += R"({"path":)";
        out += json::dumpJson(json::Json(path), "notes tree");
        out += R"(,"text":")";
        piece.textAt = out.size();
        std::string_view escaped;
        if (before) escaped = std::string_view(saved_->all).substr(before->textAt, before->textSize);
        escapeText(out, *piece.text, before, escaped, piece.marks);
        piece.textSize = out.size() - piece.textAt;
        out += R"(","modified":)";
        out += std::to_string(piece.modified);
        out += '}';
      }
      piece.size = out.size() - piece.at;
      next->pieces.insert_or_assign(path, std::move(piece));
    }
    out += ']';
  } catch (const std::exception&) {
    // Only text that is not UTF-8 has no saved form; the tree keeps it in memory and the
    // record keeps its last good contents.
    warn_("Notes: the notes tree holds text that cannot be saved; the last saved tree stays");
    // The marks taken above are gone: the next save starts afresh.
    saved_.reset();
    return;
  }
  // The last saved text is let go of before the new one is sealed and written: a write that
  // fails leaves no marks, and the next save starts afresh.
  saved_.reset();
  blob_->write(out);
  // Kept until the next save, so without the room it grew into while it was made.
  if (out.capacity() - out.size() > out.size() / 8) out.shrink_to_fit();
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
