#include "notes/persisted_notes_tree.h"

#include <chrono>
#include <limits>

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

void PersistedNotesTree::save() {
  if (restoring_) return;
  std::vector<Entry> entries;
  for (const auto& [path, document] : documentsBelow(*root_, "")) {
    entries.push_back(Entry{path, document->read(), document->modifiedAtEpochMillis()});
  }
  std::string text;
  try {
    text = encode(entries);
  } catch (const std::exception&) {
    // Only text that is not UTF-8 has no saved form; the tree keeps it in memory and the
    // record keeps its last good contents.
    warn_("Notes: the notes tree holds text that cannot be saved; the last saved tree stays");
    return;
  }
  blob_->write(text);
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
