#include "notes/note_ledger.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <vector>

#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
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

// The 32 bytes that `text` stands for when it is 64 lowercase hexadecimal digits.
std::optional<std::array<std::uint8_t, 32>> digestOf(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  if (!fromHexInto(text, digest, true)) return std::nullopt;
  return digest;
}

void digestInto(const std::array<std::uint8_t, 32>& digest, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.resize(2 * digest.size());
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
}

// Replaces `out` with an entry as held (`Held`, `Change`), reusing its buffers.
template <typename Rare>
void fillVersion(const std::array<std::uint8_t, 32>& digest, const Rare* rare,
                 std::optional<std::string_view> text, NoteVersion& out) {
  if (rare && rare->fingerprint) {
    out.fingerprint = *rare->fingerprint;
  } else {
    digestInto(digest, out.fingerprint);
  }
  if (!text) {
    out.text.reset();
  } else if (out.text) {
    out.text->assign(*text);
  } else {
    out.text.emplace(*text);
  }
  if (rare) {
    out.base = rare->madeFrom.value_or(std::string());
    out.baseNamed = rare->madeFrom && rare->madeFrom->empty();
    out.baseText = rare->madeFromText;
  } else {
    out.base.clear();
    out.baseNamed = false;
    out.baseText.reset();
  }
}

// The base of a version as the ledger stores it: none for a version that names none, and the
// empty text for one made from no version.
std::optional<std::string> madeFromOf(const NoteVersion& version) {
  return version.base.empty() && !version.baseNamed ? std::nullopt : std::optional(version.base);
}

}  // namespace

std::size_t FolderNoteLedger::Entries::indexOf(std::string_view id) const {
  const auto it =
      std::lower_bound(held.begin(), held.end(), id,
                       [this](const Held& entry, std::string_view key) { return view(entry.id) < key; });
  return it != held.end() && view(it->id) == id ? static_cast<std::size_t>(it - held.begin()) : held.size();
}

void FolderNoteLedger::Entries::copyTo(std::size_t index, NoteVersion& out) const {
  const Held& entry = held[index];
  fillVersion(entry.digest, entry.rare.get(), entry.hasText ? std::optional(view(entry.text)) : std::nullopt,
              out);
}

FolderNoteLedger::Change FolderNoteLedger::Change::of(const std::optional<NoteVersion>& version) {
  Change change;
  if (!version) return change;
  change.present = true;
  if (version->text) {
    change.text = *version->text;
    change.hasText = true;
  }
  const auto digest = digestOf(version->fingerprint);
  if (digest) change.digest = *digest;
  if (!digest || madeFromOf(*version) || version->baseText) {
    change.rare = std::make_shared<const Held::Rare>(
        Held::Rare{digest ? std::nullopt : std::optional(version->fingerprint), madeFromOf(*version),
                   version->baseText});
  }
  return change;
}

void FolderNoteLedger::Change::copyTo(NoteVersion& out) const {
  fillVersion(digest, rare.get(), hasText ? std::optional<std::string_view>(text) : std::nullopt, out);
}

NoteVersion FolderNoteLedger::Entries::version(std::size_t index) const {
  NoteVersion out;
  copyTo(index, out);
  return out;
}

std::size_t FolderNoteLedger::EntriesBuilder::poolBytes(std::string_view id, const NoteVersion& version) {
  return id.size() + (version.text ? version.text->size() : 0);
}

void FolderNoteLedger::EntriesBuilder::reserve(std::size_t count, std::size_t poolBytes) {
  entries_.held.reserve(count);
  entries_.pool.reserve(poolBytes);
}

FolderNoteLedger::Span FolderNoteLedger::EntriesBuilder::put(std::string_view bytes) {
  const Span span{entries_.pool.size(), bytes.size()};
  entries_.pool.append(bytes);
  return span;
}

void FolderNoteLedger::EntriesBuilder::add(std::string_view id, const NoteVersion& version) {
  Held entry;
  entry.id = put(id);
  if (version.text) {
    entry.text = put(*version.text);
    entry.hasText = true;
  }
  const auto digest = digestOf(version.fingerprint);
  if (digest) entry.digest = *digest;
  if (!digest || madeFromOf(version) || version.baseText) {
    entry.rare = std::make_shared<const Held::Rare>(Held::Rare{
        digest ? std::nullopt : std::optional(version.fingerprint), madeFromOf(version), version.baseText});
  }
  entries_.held.push_back(std::move(entry));
}

void FolderNoteLedger::EntriesBuilder::add(const Entries& from, std::size_t index) {
  Held entry = from.held[index];
  entry.id = put(from.view(entry.id));
  if (entry.hasText) entry.text = put(from.view(entry.text));
  entries_.held.push_back(std::move(entry));
}

FolderNoteLedger::Entries FolderNoteLedger::EntriesBuilder::take(std::vector<Place> places) {
  entries_.places = std::move(places);
  entries_.places.resize(entries_.held.size());
  return std::move(entries_);
}

namespace {

// The ledger texts last read or written, each with its entries: every pass makes a new ledger
// and reads the same document again, which holds the whole text of every note. One per text
// still held by a document, so that ledgers of several vaults in one process do not push each
// other's out; a text no document holds any more is forgotten, but for the one last used.
struct ParsedLedger {
  std::weak_ptr<const std::string> text;
  std::shared_ptr<FolderNoteLedger::Entries> entries;  // places in `text`, where known
};
struct ParsedLedgers {
  std::mutex mutex;
  std::vector<ParsedLedger> held;
  std::shared_ptr<const std::string> recent;

  // Drops what no document holds any more; the caller holds the lock.
  void prune() {
    std::erase_if(held, [](const ParsedLedger& parsed) { return parsed.text.expired(); });
  }
};

ParsedLedgers& lastParsed() {
  static ParsedLedgers parsed;
  return parsed;
}

std::shared_ptr<FolderNoteLedger::Entries> parsedOnce(const std::shared_ptr<const std::string>& text,
                                                      std::shared_ptr<const std::string>& basis) {
  auto& last = lastParsed();
  {
    std::lock_guard lock(last.mutex);
    last.prune();
    // The same buffer is the same text; another buffer may hold it too.
    for (const auto& parsed : last.held) {
      auto held = parsed.text.lock();
      if (held && (held == text || *held == *text)) {
        basis = held;
        last.recent = held;
        return parsed.entries;
      }
    }
  }
  std::shared_ptr<FolderNoteLedger::Entries> entries;
  {
    const auto parsed = FolderNoteLedger::parse(*text);
    FolderNoteLedger::EntriesBuilder builder;
    std::size_t bytes = 0;
    for (const auto& [id, version] : parsed)
      bytes += FolderNoteLedger::EntriesBuilder::poolBytes(id, version);
    builder.reserve(parsed.size(), bytes);
    for (const auto& [id, version] : parsed) builder.add(id, version);
    entries = std::make_shared<FolderNoteLedger::Entries>(builder.take({}));
  }
  std::lock_guard lock(last.mutex);
  last.held.push_back({text, entries});
  last.recent = text;
  basis = text;
  return entries;
}

void remember(const std::shared_ptr<const std::string>& text,
              const std::shared_ptr<FolderNoteLedger::Entries>& entries) {
  auto& last = lastParsed();
  std::lock_guard lock(last.mutex);
  last.prune();
  last.held.push_back({text, entries});
  last.recent = text;
}

// Drops what `last` holds of the entries, which are about to be replaced.
void forget(const std::shared_ptr<const FolderNoteLedger::Entries>& entries) {
  auto& last = lastParsed();
  std::lock_guard lock(last.mutex);
  std::erase_if(last.held, [&](const ParsedLedger& parsed) { return parsed.entries == entries; });
  last.prune();
}

// Takes `entries` out of `last` when nothing but it and the caller's one pointer hold them, so
// that the caller alone does; false, with nothing changed, when another holds them too. Every
// other pointer to entries is got from `last` under its lock, so none can appear meanwhile.
bool takeAlone(const std::shared_ptr<FolderNoteLedger::Entries>& entries) {
  auto& last = lastParsed();
  std::lock_guard lock(last.mutex);
  const long kept = std::count_if(last.held.begin(), last.held.end(),
                                  [&](const ParsedLedger& parsed) { return parsed.entries == entries; });
  if (entries.use_count() != kept + 1) return false;
  std::erase_if(last.held, [&](const ParsedLedger& parsed) { return parsed.entries == entries; });
  last.prune();
  return true;
}

#ifndef NDEBUG
// The bytes of the pool that entries use: what `Entries::stale` leaves of it. A walk of the
// entries, checked in debug builds only, beside the flush's walk of the whole text.
std::size_t liveBytes(const FolderNoteLedger::Entries& entries) {
  std::size_t live = 0;
  for (const auto& entry : entries.held) live += entry.id.size + entry.text.size;
  return live;
}
#endif

// What a text made piece by piece keeps of `basis`, as `NotesDocument::Kept` tells it: the
// bytes at its start that were copied from the same places of `basis`, and those at its end that
// were copied from one run of `basis` ending where `basis` ends. Known from how each piece came
// to be, never by comparing the texts; a single byte is compared where it is appended.
class KeptOf {
 public:
  static constexpr std::size_t kMadeAfresh = std::string::npos;

  explicit KeptOf(std::shared_ptr<const std::string> basis)
      : basis_(std::move(basis)), headOpen_(basis_ != nullptr) {}

  // `size` bytes appended at `into`, copied from `from` of the basis or made afresh.
  void appended(std::size_t into, std::size_t size, std::size_t from) {
    if (headOpen_) {
      if (from == into) {
        head_ = into + size;
      } else {
        headOpen_ = false;
      }
    }
    if (!basis_ || from == kMadeAfresh) {
      tailStart_ = into + size;
    } else if (tailStart_ == into || from - into != delta_) {
      tailStart_ = into;
      delta_ = from - into;
    }
  }
  // The byte `c` appended at `into`: kept where the basis holds it at the place it stands for.
  void appendedByte(std::size_t into, char c) {
    if (headOpen_) {
      if (into < basis_->size() && (*basis_)[into] == c) {
        head_ = into + 1;
      } else {
        headOpen_ = false;
      }
    }
    const bool tailGoesOn =
        basis_ && tailStart_ < into && into + delta_ < basis_->size() && (*basis_)[into + delta_] == c;
    if (!tailGoesOn) tailStart_ = into + 1;
  }
  // What the text of `size` bytes keeps of the basis.
  NotesDocument::Kept of(std::size_t size) const {
    if (!basis_) return {};
    std::size_t tail = tailStart_ < size && size + delta_ == basis_->size() ? size - tailStart_ : 0;
    tail = std::min(tail, std::min(size, basis_->size()) - head_);
    return {basis_, head_, tail};
  }

 private:
  std::shared_ptr<const std::string> basis_;
  bool headOpen_;
  std::size_t head_ = 0;
  // The text from `tailStart_` on was copied from the basis `delta_` bytes further on (modulo).
  std::size_t tailStart_ = 0;
  std::size_t delta_ = 0;
};

// One member of the ledger object, exactly as dumping the whole object writes it.
void appendMember(std::string& out, const std::string& id, const NoteVersion& version) {
  out += json::dumpJson(json::Json(id), "note ledger");
  out += ':';
  out += json::dumpJson(
      FolderNoteLedger::Stored{version.fingerprint, version.text, madeFromOf(version), version.baseText}
          .toJson(),
      "note ledger");
}

}  // namespace

FolderNoteLedger::FolderNoteLedger(LedgerFolder folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

std::map<std::string, NoteVersion> FolderNoteLedger::parse(const std::string& document, std::string* why) {
  std::map<std::string, NoteVersion> out;
  if (isBlank(document)) return out;
  const auto fail = [&](const char* what) {
    if (why) *why = what;
    return std::map<std::string, NoteVersion>{};
  };
  try {
    auto json = json::parseJson(document, "note ledger");
    if (!json.is_object()) return fail("is no JSON object");
    for (auto it = json.begin(); it != json.end(); ++it) {
      const auto& value = it.value();
      if (value.is_array()) return fail("holds a list where an entry belongs");
      if (value.is_object()) {
        auto stored = Stored::fromJson(value);
        NoteVersion version{stored.f, stored.t, stored.mf.value_or(std::string()), stored.mt};
        version.baseNamed = stored.mf && stored.mf->empty();
        out[it.key()] = std::move(version);
      } else {
        // A text-form entry: the value is the note's text.
        std::string content =
            value.is_string() ? value.get<std::string>() : json::dumpJson(value, "note ledger");
        out[it.key()] = NoteVersion{content, content};
      }
    }
  } catch (const std::exception&) {
    return fail("does not read as a ledger");
  }
  return out;
}

std::optional<std::string> FolderNoteLedger::damage() {
  // Only a ledger that reads as holding nothing can be one that did not read: the text is parsed
  // again then, never on the way of a ledger that holds entries.
  if (entries().size() != 0 || !basis_ || isBlank(*basis_)) return std::nullopt;
  std::string why;
  if (!parse(*basis_, &why).empty() || why.empty()) return std::nullopt;
  return "the ledger " + name_ + " " + why;
}

std::string FolderNoteLedger::format(const std::map<std::string, NoteVersion>& entries) {
  std::string out = "{";
  for (const auto& [id, version] : entries) {
    if (out.size() > 1) out += ',';
    appendMember(out, id, version);
  }
  return out + "}";
}

const FolderNoteLedger::Entries& FolderNoteLedger::entries() {
  if (!read_) {
    auto document = folder_()->document(name_);
    if (document) {
      read_ = parsedOnce(document->readShared(), basis_);
    } else {
      read_ = std::make_shared<Entries>();
    }
  }
  return *read_;
}

const NoteVersion* FolderNoteLedger::find(const std::string& recordId) {
  if (!changes_.empty()) {
    const auto changed = changes_.find(recordId);
    if (changed != changes_.end()) {
      if (!changed->second.present) return nullptr;
      changed->second.copyTo(changedShown_);
      return &changedShown_;
    }
  }
  const auto& all = entries();
  // Notes are mostly asked for in the order of their ids: the entry after the last one found
  // is tried before searching.
  if (hintIn_ == &all && hint_ + 1 < all.size() && all.id(hint_ + 1) == recordId) {
    ++hint_;
    return &shown(hint_);
  }
  const std::size_t index = all.indexOf(recordId);
  if (index == all.size()) return nullptr;
  hintIn_ = &all;
  hint_ = index;
  return &shown(index);
}

const NoteVersion& FolderNoteLedger::shown(std::size_t index) {
  if (shownIn_ != read_.get() || shownIndex_ != index) {
    shownIn_ = nullptr;  // until the copy is whole
    read_->copyTo(index, shown_);
    shownIn_ = read_.get();
    shownIndex_ = index;
  }
  return shown_;
}

bool FolderNoteLedger::holdsAny() {
  std::size_t removed = 0;
  const auto& all = entries();
  for (const auto& [id, change] : changes_) {
    if (change.present) return true;
    if (all.indexOf(id) != all.size()) ++removed;
  }
  return all.size() > removed;
}

void FolderNoteLedger::forEachId(const std::function<void(std::string_view)>& visit) {
  const auto& all = entries();
  for (std::size_t index = 0; index < all.size(); ++index) {
    const std::string_view id = all.id(index);
    if (!changes_.contains(std::string(id))) visit(id);
  }
  for (const auto& [id, change] : changes_) {
    if (change.present) visit(id);
  }
}

bool FolderNoteLedger::fingerprintHolds(const NoteVersion& found, std::uint64_t by,
                                        const NoteFingerprint& fingerprint) {
  // Only the entry `find` last answered is known to be held here; any other is checked afresh.
  const Held* held = &found == &shown_ && shownIn_ != nullptr && shownIn_ == read_.get()
                         ? &read_->held[shownIndex_]
                         : nullptr;
  if (held && held->checkedBy.by.load(std::memory_order_relaxed) == by) return true;
  bool holds = NoteLedger::fingerprintHolds(found, by, fingerprint);
  if (held && holds) held->checkedBy.by.store(by, std::memory_order_relaxed);
  return holds;
}

void FolderNoteLedger::set(const std::string& recordId, const std::optional<NoteVersion>& version) {
  const NoteVersion* now = find(recordId);
  if (version ? (now && *now == *version) : now == nullptr) return;
  changes_.insert_or_assign(recordId, Change::of(version));
}

void FolderNoteLedger::flush() {
  if (changes_.empty()) return;
  auto document = folder_()->makeDocument(name_);
  if (!document) return;
  const Entries& base = entries();
  // Held by this ledger alone, the entries also lend the buffers of the text before the last
  // and of its places, so that a new text is made in memory already in use.
  const bool alone = takeAlone(read_);
  // The whole text is made before anything held changes: a member that cannot be formatted
  // leaves every entry as it was. Runs of unchanged members that stand together in the text
  // last written are copied from it as they are.
  auto text = std::make_shared<std::string>();
  if (alone) {
    text->swap(read_->spareText);
    text->clear();
  }
  // The changed members are formatted first, so that the size of the text is known before it is
  // made: the last text without the members the changes replace or remove, each with a comma,
  // and each changed member with a comma (a few bytes more only where unchanged members were
  // read rather than written here, and are formatted again). They stand one after another in
  // `formatted`, each ending where `ends` says (an empty one for a removal).
  NoteVersion version;  // each change in turn
  std::string formatted;
  std::vector<std::size_t> ends;
  ends.reserve(changes_.size());
  std::size_t estimate = basis_ ? basis_->size() : 2;
  std::size_t members = base.size();
  for (const auto& [id, change] : changes_) {
    const std::size_t index = base.indexOf(id);
    if (index != base.size()) {
      --members;
      if (basis_ && base.places[index].at != std::string::npos)
        estimate -= std::min(estimate, base.places[index].size + 1);
    }
    if (change.present) {
      ++members;
      const std::size_t start = formatted.size();
      change.copyTo(version);
      appendMember(formatted, id, version);
      estimate += formatted.size() - start + 1;
    }
    ends.push_back(formatted.size());
  }
  // One comma fewer than members.
  if (members == 0) {
    estimate = 2;
  } else if (base.size() == 0) {
    estimate -= 1;
  }
  // Made where it never moves as it grows. A buffer made here has a little room beyond the
  // text, so that the text after the next, made in it, mostly fits as well: growing a string
  // in place would double it, and the room would then be given back by a copy.
  if (text->capacity() < estimate) {
    std::string room;
    room.reserve(estimate + estimate / 64 + 64);
    text->swap(room);
  }
  std::vector<Place> places;
  if (alone) {
    places.swap(read_->sparePlaces);
    places.clear();
  }
  places.reserve(base.size() + changes_.size());
  KeptOf kept(basis_);
  kept.appendedByte(0, '{');
  *text += '{';
  std::size_t next = 0;  // the first entry of `base` not yet written
  auto copyUnchanged = [&](std::size_t end) {
    while (next < end) {
      if (text->size() > 1) {
        kept.appendedByte(text->size(), ',');
        *text += ',';
      }
      const Place& first = base.places[next];
      if (basis_ && first.at != std::string::npos) {
        std::size_t last = next;
        while (last + 1 < end &&
               base.places[last + 1].at == base.places[last].at + base.places[last].size + 1)
          ++last;
        const std::size_t from = first.at;
        const std::size_t to = base.places[last].at + base.places[last].size;
        const std::size_t into = text->size();
        text->append(*basis_, from, to - from);
        kept.appended(into, to - from, from);
        for (std::size_t i = next; i <= last; ++i)
          places.push_back({base.places[i].at - from + into, base.places[i].size});
        next = last + 1;
      } else {
        const std::size_t at = text->size();
        appendMember(*text, std::string(base.id(next)), base.version(next));
        kept.appended(at, text->size() - at, KeptOf::kMadeAfresh);
        places.push_back({at, text->size() - at});
        ++next;
      }
    }
  };
  std::size_t changed = 0;
  for (const auto& [id, change] : changes_) {
    const auto at = std::lower_bound(
        base.held.begin() + static_cast<std::ptrdiff_t>(next), base.held.end(), id,
        [&base](const Held& entry, const std::string& key) { return base.view(entry.id) < key; });
    const std::size_t index = static_cast<std::size_t>(at - base.held.begin());
    copyUnchanged(index);
    const bool held = index < base.size() && base.id(index) == id;
    if (held) ++next;
    const std::size_t from = changed == 0 ? 0 : ends[changed - 1];
    const std::size_t to = ends[changed++];
    if (!change.present) continue;
    if (text->size() > 1) {
      kept.appendedByte(text->size(), ',');
      *text += ',';
    }
    kept.appended(text->size(), to - from, KeptOf::kMadeAfresh);
    places.push_back({text->size(), to - from});
    text->append(formatted, from, to - from);
  }
  copyUnchanged(base.size());
  kept.appendedByte(text->size(), '}');
  *text += '}';
  std::string().swap(formatted);
  // The text is held until the next flush: much room (a buffer lent by a far longer text, or
  // members read rather than written here that were formatted again longer) goes.
  if (text->capacity() - text->size() > text->size() / 8) text->shrink_to_fit();
  std::shared_ptr<const std::string> written = std::move(text);
  document->writeSharedKeeping(written, kept.of(written->size()));

  hintIn_ = nullptr;
  shownIn_ = nullptr;
  if (alone && updateInPlace(places)) {
    changes_.clear();
    remember(written, read_);
    // The text replaced, once nothing else holds it, lends its buffer to the next flush; only a
    // text made here is taken, as one read from the document may be a constant.
    if (basis_ && basis_.get() == read_->written && basis_.use_count() == 1)
      read_->spareText = std::move(const_cast<std::string&>(*basis_));
    basis_ = written;
    read_->written = written.get();
    return;
  }
  // The entries with the changes applied, made afresh at their final size: the pool, and its
  // entries in the order of their ids.
  FolderNoteLedger::EntriesBuilder builder;
  std::size_t bytes = base.pool.size() - base.stale;
  {
    std::size_t count = base.size();
    for (const auto& [id, change] : changes_) {
      const std::size_t index = base.indexOf(id);
      if (index != base.size()) {
        --count;
        bytes -= base.held[index].id.size + base.held[index].text.size;
      }
      if (change.present) {
        ++count;
        bytes += id.size() + (change.hasText ? change.text.size() : 0);
      }
    }
    builder.reserve(count, bytes);
  }
  std::size_t i = 0;
  for (const auto& [id, change] : changes_) {
    for (; i < base.size() && base.id(i) < id; ++i) builder.add(base, i);
    if (i < base.size() && base.id(i) == id) ++i;
    if (change.present) {
      change.copyTo(version);
      builder.add(id, version);
    }
  }
  for (; i < base.size(); ++i) builder.add(base, i);
  forget(read_);
  read_.reset();
  changes_.clear();
  auto entries = std::make_shared<Entries>(builder.take(std::move(places)));
  // Reserved for exactly the bytes it took, as the stale ones were counted right.
  assert(entries->pool.size() == bytes);
  entries->written = written.get();
  read_ = entries;
  basis_ = written;
  remember(written, entries);
}

bool FolderNoteLedger::updateInPlace(std::vector<Place>& places) {
  Entries& all = *read_;
  std::size_t stale = all.stale;
  std::size_t live = all.pool.size() - all.stale;
  bool reshaped = false;  // an entry comes or goes
  for (const auto& [id, change] : changes_) {
    const std::size_t index = all.indexOf(id);
    const bool held = index != all.size();
    if (held != change.present) reshaped = true;
    // An entry that stays keeps its id where it stands: only its text goes stale.
    if (held) {
      const std::size_t was = all.held[index].text.size + (change.present ? 0 : all.held[index].id.size);
      stale += was;
      live -= was;
    }
    if (change.present) live += (held ? 0 : id.size()) + (change.hasText ? change.text.size() : 0);
  }
  // Once as many bytes are stale as live, the pool is made afresh; until then each change costs
  // only its own bytes.
  if (stale > live) return false;
  auto fill = [&all](Held& entry, const Change& change) {
    if (change.hasText) {
      entry.text = {all.pool.size(), change.text.size()};
      all.pool += change.text;
    } else {
      entry.text = {};
    }
    entry.hasText = change.hasText;
    entry.digest = change.digest;
    entry.rare = change.rare;
    entry.checkedBy.by.store(0, std::memory_order_relaxed);
  };
  if (!reshaped) {
    // Each change is of an entry held, or takes out one that is not.
    for (const auto& [id, change] : changes_) {
      if (change.present) fill(all.held[all.indexOf(id)], change);
    }
  } else {
    // Merged in the order of their ids; the unchanged entries are moved, their bytes left where
    // they are in the pool.
    std::vector<Held> merged;
    merged.reserve(all.held.size() + changes_.size());
    std::size_t i = 0;
    for (const auto& [id, change] : changes_) {
      for (; i < all.size() && all.id(i) < id; ++i) merged.push_back(std::move(all.held[i]));
      const bool held = i < all.size() && all.id(i) == id;
      if (!change.present) {
        if (held) ++i;
        continue;
      }
      if (held) {
        merged.push_back(std::move(all.held[i++]));
      } else {
        Held entry;
        entry.id = {all.pool.size(), id.size()};
        all.pool += id;
        merged.push_back(std::move(entry));
      }
      fill(merged.back(), change);
    }
    for (; i < all.size(); ++i) merged.push_back(std::move(all.held[i]));
    all.held = std::move(merged);
  }
  all.stale = stale;
  assert(all.stale == all.pool.size() - liveBytes(all));
  all.sparePlaces = std::move(all.places);
  all.places = std::move(places);
  all.places.resize(all.held.size());
  return true;
}

FolderNotePrivacy::FolderNotePrivacy(LedgerFolder folder) : folder_(std::move(folder)) {}

std::set<std::string, files::NameLess> FolderNotePrivacy::parse(const std::string& text) {
  std::set<std::string, files::NameLess> keys;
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

std::string FolderNotePrivacy::format(const std::set<std::string, files::NameLess>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += '\n';
    // Quoted where the line as it stands would read back as something else (a blank line is
    // dropped); a key that is not UTF-8 cannot be quoted and is written as it was read.
    const bool quoted =
        (key.find_first_of("\r\n") != std::string::npos || isBlank(key) || key.front() == '"') &&
        isWellFormedUtf8(key);
    out += quoted ? json::dumpJson(json::Json(key), "privacy list") : key;
  }
  return out;
}

std::set<std::string, files::NameLess>& FolderNotePrivacy::keys() {
  if (!keys_) {
    auto document = folder_()->document(std::string(kDocument));
    keys_ = document ? parse(document->read()) : std::set<std::string, files::NameLess>{};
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
  folder_()->writeDocument(std::string(kDocument), format(all));
}

std::shared_ptr<OwnDevicesAudience> OwnDevicesAudience::instance() {
  static const auto audience = std::make_shared<OwnDevicesAudience>();
  return audience;
}

}  // namespace vostrelle::notes
