#include "notes/note_ledger.h"

#include <mutex>

#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/white_space.h"

namespace vostrelle::notes {

namespace {

json::Json text(const std::string& value, std::string_view key) {
  return json::textValue(value, json::JsonPlace{"FolderNoteLedger.Stored", key, std::nullopt});
}

}  // namespace

json::Json FolderNoteLedger::Stored::toJson() const {
  json::JsonRecordWriter writer(json::JsonDefaults::LeaveOut);
  writer.put("f", text(f, "f"));
  writer.putNullable("t", t, [](const std::string& v) { return text(v, "t"); });
  writer.putNullable("mf", mf, [](const std::string& v) { return text(v, "mf"); });
  writer.putNullable("mt", mt, [](const std::string& v) { return text(v, "mt"); });
  return writer.take();
}

FolderNoteLedger::Stored FolderNoteLedger::Stored::fromJson(const json::Json& json) {
  json::JsonRecordReader reader(json, "FolderNoteLedger.Stored");
  Stored stored;
  auto f = reader.required("f", json::readText);
  stored.t = reader.nullable("t", json::readText);
  stored.mf = reader.nullable("mf", json::readText);
  stored.mt = reader.nullable("mt", json::readText);
  reader.finish();
  stored.f = *f;
  return stored;
}

namespace {

// The last ledger text read or written, with its entries: every pass makes a new ledger and
// reads the same document again, which holds the whole text of every note.
struct ParsedLedger {
  std::mutex mutex;
  std::string text;
  std::shared_ptr<const std::map<std::string, SyncedVersion>> entries;
};

ParsedLedger& lastParsed() {
  static ParsedLedger parsed;
  return parsed;
}

std::shared_ptr<const std::map<std::string, SyncedVersion>> parsedOnce(const std::string& text) {
  auto& last = lastParsed();
  {
    std::lock_guard lock(last.mutex);
    if (last.entries && last.text == text) return last.entries;
  }
  auto entries = std::make_shared<const std::map<std::string, SyncedVersion>>(FolderNoteLedger::parse(text));
  std::lock_guard lock(last.mutex);
  last.text = text;
  last.entries = entries;
  return entries;
}

void remember(const std::string& text, const std::map<std::string, SyncedVersion>& entries) {
  auto copy = std::make_shared<const std::map<std::string, SyncedVersion>>(entries);
  auto& last = lastParsed();
  std::lock_guard lock(last.mutex);
  last.text = text;
  last.entries = std::move(copy);
}

}  // namespace

FolderNoteLedger::FolderNoteLedger(LedgerFolder folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

std::map<std::string, SyncedVersion> FolderNoteLedger::parse(const std::string& document) {
  std::map<std::string, SyncedVersion> out;
  if (isBlank(document)) return out;
  try {
    auto json = json::parseJson(document, "note ledger");
    if (!json.is_object()) return {};
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& value = it.value();
      if (value.is_array()) return {};
      if (value.is_object()) {
        auto stored = Stored::fromJson(value);
        out[it.key()] = SyncedVersion{stored.f, stored.t, stored.mf, stored.mt};
      } else {
        // A text-form entry: the value is the note's text.
        std::string content =
            value.is_string() ? value.get<std::string>() : json::dumpJson(value, "note ledger");
        out[it.key()] = SyncedVersion{content, content, std::nullopt, std::nullopt};
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string FolderNoteLedger::format(const std::map<std::string, SyncedVersion>& entries) {
  json::Json object = json::Json::object();
  for (const auto& [id, version] : entries) {
    json::appendMember(
        object, id,
        Stored{version.fingerprint, version.text, version.madeFrom, version.madeFromText}.toJson());
  }
  return json::dumpJson(object, "note ledger");
}

const FolderNoteLedger::Entries& FolderNoteLedger::entries() {
  if (entries_) return *entries_;
  if (!read_) {
    auto document = folder_()->document(name_);
    read_ = document ? parsedOnce(document->read()) : std::make_shared<const Entries>();
  }
  return *read_;
}

FolderNoteLedger::Entries& FolderNoteLedger::changing() {
  if (!entries_) {
    entries_ = entries();
    read_.reset();
  }
  return *entries_;
}

const SyncedVersion* FolderNoteLedger::find(const std::string& recordId) {
  const auto& all = entries();
  auto it = all.find(recordId);
  return it == all.end() ? nullptr : &it->second;
}

void FolderNoteLedger::set(const std::string& recordId, const std::optional<SyncedVersion>& version) {
  const auto& now = entries();
  auto it = now.find(recordId);
  if (version ? (it != now.end() && it->second == *version) : it == now.end()) return;
  auto& all = changing();
  if (version) {
    all[recordId] = *version;
  } else {
    all.erase(recordId);
  }
  changed_ = true;
}

void FolderNoteLedger::flush() {
  if (!changed_) return;
  auto document = folder_()->makeDocument(name_);
  if (!document) return;
  std::string text = format(entries());
  document->write(text);
  remember(text, entries());
  changed_ = false;
}

FolderNotePrivacy::FolderNotePrivacy(LedgerFolder folder) : folder_(std::move(folder)) {}

std::set<std::string, NotesNameLess> FolderNotePrivacy::parse(const std::string& text) {
  std::set<std::string, NotesNameLess> keys;
  std::size_t start = 0;
  auto take = [&](std::string_view line) {
    if (isBlank(line)) return;
    if (line.front() == '"') {
      try {
        auto json = json::parseJson(line, "privacy list");
        if (json.is_string()) {
          keys.insert(json.get<std::string>());
          return;
        }
      } catch (const std::exception&) {
      }
    }
    keys.emplace(line);
  };
  std::string_view all(text);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\n' || all[i] == '\r') {
      take(all.substr(start, i - start));
      if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < all.size()) take(all.substr(start));
  return keys;
}

std::string FolderNotePrivacy::format(const std::set<std::string, NotesNameLess>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += '\n';
    bool quoted = key.find_first_of("\r\n") != std::string::npos || (!key.empty() && key.front() == '"');
    out += quoted ? json::dumpJson(json::Json(key), "privacy list") : key;
  }
  return out;
}

std::set<std::string, NotesNameLess>& FolderNotePrivacy::keys() {
  if (!keys_) {
    auto document = folder_()->document(std::string(kDocument));
    keys_ = document ? parse(document->read()) : std::set<std::string, NotesNameLess>{};
  }
  return *keys_;
}

bool FolderNotePrivacy::isPrivate(const NoteAddress& address) {
  return keys().contains(keyOf(address));
}

void FolderNotePrivacy::setPrivate(const NoteAddress& address, bool isPrivate) {
  auto& all = keys();
  std::string key = keyOf(address);
  bool changed = isPrivate ? all.insert(key).second : all.erase(key) > 0;
  if (!changed) return;
  if (auto document = folder_()->makeDocument(std::string(kDocument))) document->write(format(all));
}

std::shared_ptr<OwnDevicesAudience> OwnDevicesAudience::instance() {
  static const auto audience = std::make_shared<OwnDevicesAudience>();
  return audience;
}

}  // namespace vostrelle::notes
