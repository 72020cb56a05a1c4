/*
 * Persists append-only lanes of lane envelopes in a SealedStore, while an InMemoryLaneStore holds
 * the working copy and is given readEntry as its reader. Each entry is its own record named by
 * lane and seq, and an index record holds each lane's next seq; only entries below that mark are
 * loaded. Other records hold bases, counter floors and lacking marks, and load carries them into
 * memory. A change that spans many records (replace, restart, truncate) first writes a rewrite
 * record as its commit point, then changes memory and finishes the disk writes. Load settles a
 * record left by a crash by finishing it, discarding it, or handing its tail back as a dropped
 * copy. Appends write the entry and then the index; between deferAppends and commitAppends they
 * are staged instead, and a single index follows a sync, with the appends undone when that fails.
 */
#include "sharing/storage/sealed/sealed_lane_store.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "base/base64.h"
#include "base/errors.h"
#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "logging/logger.h"
#include "sharing/sync/lane_chain.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::storage::sealed {
namespace {

using sync::LaneBase;
using sync::LaneBases;
using sync::LaneEnvelope;
using sync::LaneMarks;
using sync::SyncException;

void warn(const std::string& message) {
  logger::Logger::warning(logger::LogTags::CALENDAR_SHARING, "Vault: " + message);
}

// The message of a std::exception; anything not derived from it gives "null".
std::string causeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "null";
}

// Any parse or value error gives nothing instead of throwing, so a damaged record reads the same
// as an undecodable one.
template <typename Map, typename Read>
std::optional<Map> decodeObject(ByteView bytes, std::string_view what, Read readValue) {
  try {
    return json::readMap<Map>(json::parseJson(asText(bytes), what), json::JsonPlace{what, "", std::nullopt},
                              readValue);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A JSON record of the vault, or nothing (warned when it is there but does not read).
template <typename Map>
std::optional<Map> readRecord(const SealedStore& store, std::string_view record,
                              std::optional<Map> (*decode)(ByteView), std::string_view consequence) {
  // Absent gives nothing quietly. Unreadable, or present but undecodable, warns with `consequence`
  // and gives nothing.
  const SealedRead read = store.read(std::string(record));
  if (read.state == SealedRead::State::Absent) return std::nullopt;
  std::optional<Map> map;
  if (read.state == SealedRead::State::Present) map = decode(read.plaintext);
  if (!map) warn("the record " + std::string(record) + " did not read; " + std::string(consequence));
  return map;
}

// SyncException "Could not store <record>: <cause>" when the vault does not take it.
void putRecord(const SealedStore& store, const std::string& name, ByteView bytes) {
  // Any failure to store, whatever its type, becomes a SyncException that carries the cause text.
  try {
    store.putChecked(name, bytes);
  } catch (...) {
    throw SyncException("Could not store " + name + ": " + causeOf(std::current_exception()));
  }
}

// The lane chain over the serialised envelopes handed to `add`, from the empty head: "held" of
// a rewrite.
class Chain {
 public:
  explicit Chain(const kiv::CryptoProvider& provider) : provider_(provider) {}
  // Each add folds the bytes into the head with chainStep, starting from empty Bytes. The same
  // envelopes in the same order give the same hex, which is compared with Rewrite::held.
  void add(ByteView bytes) { head_ = sync::chainStep(provider_, std::move(head_), bytes); }
  std::string hex() const { return toHex(head_); }

 private:
  const kiv::CryptoProvider& provider_;
  Bytes head_;
};

// A copy of `map` without `key`; an absent key gives an equal copy.
template <typename Map>
Map without(const Map& map, const std::string& key) {
  Map out;
  for (const auto& [k, v] : map) {
    if (k != key) out.put(k, v);
  }
  return out;
}

LaneBases withBase(const LaneBases& bases, const std::string& lane, const std::optional<LaneBase>& base) {
  // No base removes the lane from the bases; otherwise the lane's base is set or replaced.
  if (!base) return without(bases, lane);
  LaneBases out = bases;
  out.put(lane, *base);
  return out;
}

LaneMarks withMark(const LaneMarks& marks, const std::string& lane, std::int32_t next, bool hasBase) {
  // A lane at 0 with no base leaves the index altogether, so a truncated lane carries no mark.
  if (next == 0 && !hasBase) return without(marks, lane);
  LaneMarks out = marks;
  out.put(lane, next);
  return out;
}

void removeRecord(const SealedStore& store, const std::string& name) {
  if (!store.remove(name)) throw SyncException("Could not remove " + name);
}

}  // namespace

std::string SealedLaneStore::entryName(const std::string& lane, std::int32_t seq) {
  // For example lane "a" and seq 3 give "lane/a/3".
  return "lane/" + lane + "/" + std::to_string(seq);
}

Bytes SealedLaneStore::encodeIndex(const LaneMarks& marks) {
  json::Json object = json::Json::object();
  for (const auto& [lane, mark] : marks) json::appendMember(object, lane, json::Json(mark));
  return toBytes(json::dumpJson(object, "lane index"));
}

Bytes SealedLaneStore::encodeBases(const LaneBases& bases) {
  json::Json object = json::Json::object();
  for (const auto& [lane, base] : bases) json::appendMember(object, lane, base.toJson());
  return toBytes(json::dumpJson(object, "lane bases"));
}

Bytes SealedLaneStore::encodeFloors(const std::map<std::string, std::int64_t>& floors) {
  json::Json object = json::Json::object();
  for (const auto& [lane, floor] : floors) json::appendMember(object, lane, json::Json(floor));
  return toBytes(json::dumpJson(object, "lane floors"));
}

std::optional<std::map<std::string, std::int64_t>> SealedLaneStore::decodeFloors(ByteView bytes) {
  using Floors = InsertionOrderedMap<std::string, std::int64_t>;
  const auto read = decodeObject<Floors>(bytes, "lane floors", json::readInt64);
  if (!read) return std::nullopt;
  std::map<std::string, std::int64_t> out;
  for (const auto& [lane, floor] : *read) {
    // A single negative floor rejects the whole record.
    if (floor < 0) return std::nullopt;
    out.emplace(lane, floor);
  }
  return out;
}

std::optional<LaneMarks> SealedLaneStore::decodeIndex(ByteView bytes) {
  return decodeObject<LaneMarks>(bytes, "lane index", json::readInt32);
}

std::optional<LaneBases> SealedLaneStore::decodeBases(ByteView bytes) {
  return decodeObject<LaneBases>(bytes, "lane bases", [](const json::Json& value, const json::JsonPlace&) {
    return LaneBase::fromJson(value, true);
  });
}

std::int32_t SealedLaneStore::Rewrite::oldStart() const {
  // The first seq the lane held before the rewrite: the old base's count, or 0 without one.
  return oldBase ? oldBase->count : 0;
}

std::int32_t SealedLaneStore::Rewrite::newStart() const {
  return newBase ? newBase->count : 0;
}

std::int32_t SealedLaneStore::Rewrite::newNext() const {
  // One past the last tail seq; for example from 5 with 3 envelopes gives 8.
  return from + static_cast<std::int32_t>(tail.size());
}

std::int32_t SealedLaneStore::Rewrite::cut() const {
  // The index mark written before the tail. With the base unchanged it is `from`, since entries
  // below it stay. With a new base it is the lower of the two starts; for example old count 10 and
  // new count 4 give 4.
  return oldBase == newBase ? from : std::min(oldStart(), newStart());
}

Bytes SealedLaneStore::encodeRewrite(const Rewrite& rewrite) {
  json::Json object = json::Json::object();
  json::appendMember(object, "lane", json::Json(rewrite.lane));
  if (rewrite.oldBase) json::appendMember(object, "oldBase", rewrite.oldBase->toJson());
  json::appendMember(object, "oldNext", json::Json(rewrite.oldNext));
  json::appendMember(object, "held", json::Json(rewrite.held));
  if (rewrite.newBase) json::appendMember(object, "newBase", rewrite.newBase->toJson());
  json::appendMember(object, "from", json::Json(rewrite.from));
  json::Json tail = json::Json::array();
  for (const LaneEnvelope& envelope : rewrite.tail) tail.push_back(encodeBase64(envelope.serialise()));
  json::appendMember(object, "tail", std::move(tail));
  // "cut" is written only when cutFirst is set. Its value is derived, and decodeRewrite checks
  // that it still matches.
  if (rewrite.cutFirst) json::appendMember(object, "cut", json::Json(rewrite.cut()));
  return toBytes(json::dumpJson(object, "lane rewrite"));
}

// Refuses unknown keys and needs each tail envelope on the record's lane at consecutive seqs from
// `from`. Then it checks that both bases are readable, oldNext is not below oldStart, and from is
// not below the new start. A base change must also start at the new base, the same base must not
// start past oldNext, and newNext must fit in int32. Any failure gives nothing, and the caller
// warns and removes the record.
std::optional<SealedLaneStore::Rewrite> SealedLaneStore::decodeRewrite(ByteView bytes) {
  try {
    const json::Json object = json::parseJson(asText(bytes), "lane rewrite");
    json::JsonRecordReader reader(object, "lane rewrite", json::UnknownKeys::Refuse);
    const auto readBase = [](const json::Json& value, const json::JsonPlace&) {
      return LaneBase::fromJson(value, true);
    };
    Rewrite rewrite;
    rewrite.lane = reader.required("lane", json::readText).value_or("");
    rewrite.oldBase = reader.nullable("oldBase", readBase);
    rewrite.oldNext = reader.required("oldNext", json::readInt32).value_or(0);
    rewrite.held = reader.required("held", json::readText).value_or("");
    rewrite.newBase = reader.nullable("newBase", readBase);
    rewrite.from = reader.required("from", json::readInt32).value_or(0);
    const auto texts = reader.required("tail", json::readTexts);
    const auto cut = reader.nullable("cut", json::readInt32);
    reader.finish();
    rewrite.cutFirst = cut.has_value();
    for (const std::string& text : *texts) {
      rewrite.tail.push_back(
          LaneEnvelope::deserialiseHeld(std::make_shared<const Bytes>(decodeBase64(text))));
      const LaneEnvelope& envelope = rewrite.tail.back();
      if (envelope.lane() != rewrite.lane ||
          envelope.seq() != rewrite.from + static_cast<std::int64_t>(rewrite.tail.size() - 1)) {
        return std::nullopt;
      }
    }
    const std::int32_t newStart = rewrite.newBase ? rewrite.newBase->count : 0;
    if ((rewrite.oldBase && !rewrite.oldBase->readable()) ||
        (rewrite.newBase && !rewrite.newBase->readable()) || rewrite.oldNext < rewrite.oldStart() ||
        rewrite.from < newStart || (rewrite.oldBase != rewrite.newBase && rewrite.from != newStart) ||
        (rewrite.oldBase == rewrite.newBase && rewrite.from > rewrite.oldNext) ||
        (cut && *cut != rewrite.cut()) ||
        static_cast<std::int64_t>(rewrite.from) + static_cast<std::int64_t>(rewrite.tail.size()) >
            std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return rewrite;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SealedLaneStore::SealedLaneStore(std::string calendarId, std::shared_ptr<const SealedStore> store,
                                 std::shared_ptr<sync::InMemoryLaneStore> memory)
    : calendarId_(std::move(calendarId)), store_(std::move(store)), memory_(std::move(memory)) {
  // The lambda holds its own copy of the store pointer, so the reader does not depend on this
  // object being alive.
  memory_->setReader(
      [store = store_](const std::string& lane, std::int32_t seq) { return readEntry(*store, lane, seq); });
}

SealedLaneStore::Entry SealedLaneStore::openEntry(const SealedStore& store, const std::string& lane,
                                                  std::int32_t seq) {
  // Absent maps to Missing and unreadable to Unopened. An envelope that does not parse, or names
  // another lane or seq, is Damaged, so a record found under the wrong name is never taken.
  const SealedRead read = store.read(entryName(lane, seq));
  if (read.state == SealedRead::State::Absent) return EntryFault::Missing;
  if (read.state == SealedRead::State::Unreadable) return EntryFault::Unopened;
  try {
    LaneEnvelope envelope =
        LaneEnvelope::deserialiseHeld(std::make_shared<const Bytes>(exposeSecret(read.plaintext)));
    if (envelope.lane() == lane && envelope.seq() == seq) return envelope;
  } catch (const std::exception&) {
  }
  return EntryFault::Damaged;
}

// Used as the memory store's reader: a faulty entry is warned about and thrown as a SyncException.
LaneEnvelope SealedLaneStore::readEntry(const SealedStore& store, const std::string& lane, std::int32_t seq) {
  Entry entry = openEntry(store, lane, seq);
  if (auto* envelope = std::get_if<LaneEnvelope>(&entry)) return std::move(*envelope);
  const EntryFault fault = std::get<EntryFault>(entry);
  const char* said = fault == EntryFault::Missing    ? "is missing"
                     : fault == EntryFault::Unopened ? "does not open"
                                                     : "is damaged";
  const std::string message = "lane " + logger::Logger::shown(lane) + " entry " + std::to_string(seq) + " " +
                              said + " since it was stored; the lane cannot be read past it";
  warn(message);
  throw SyncException("Vault: " + message);
}

SealedLaneStore::Dropped SealedLaneStore::loadInto(sync::InMemoryLaneStore& memory,
                                                   const SealedStore& store) {
  const std::optional<LaneMarks> readIndex =
      readRecord<LaneMarks>(store, kIndexRecord, &decodeIndex, "the lanes start empty");
  LaneMarks index = readIndex.value_or(LaneMarks{});
  LaneBases bases = readRecord<LaneBases>(store, kBasesRecord, &decodeBases, "the lanes start from 0")
                        .value_or(LaneBases{});
  Dropped dropped;
  // Settling runs when the index decodes or no index record exists at all. When an index record
  // exists but does not read, the settle records are warned about and removed instead.
  if (readIndex || !store.storage().get(store.keyFor(std::string(kIndexRecord)))) {
    dropped.tail = settleRewrite(store, index, bases);
    dropped.records = {std::string(kRewriteRecord)};
    // One dropped copy at a time: an earlier form's waits for the next load.
    if (dropped.tail.empty()) {
      dropped.tail = settleReplacement(store, index, bases);
      dropped.records = {std::string(kReplacementRecord), std::string(kReplacedRecord)};
    }
  } else {
    // Without the index, where a rewrite stopped cannot be told; the lanes start empty.
    for (const std::string_view name : {kRewriteRecord, kReplacementRecord, kReplacedRecord}) {
      if (store.storage().get(store.keyFor(std::string(name)))) {
        warn("the record " + std::string(name) + " cannot be settled; the lanes stay as stored");
        (void)store.remove(std::string(name));
      }
    }
  }
  // A base whose lane the index no longer counts is what a truncation that stopped between its
  // two records left: it goes before the index can count the lane again.
  if (readIndex) {
    LaneBases counted;
    for (const auto& [lane, base] : bases) {
      if (index.contains(lane)) counted.put(lane, base);
    }
    // For example, with bases for lanes a and b but only a counted by the index, the bases record
    // is rewritten with a only.
    if (counted.size() != bases.size()) {
      putRecord(store, std::string(kBasesRecord), encodeBases(counted));
      bases = std::move(counted);
    }
  }

  std::map<std::string, std::int32_t, Utf16Less> ordered(index.begin(), index.end());
  for (const auto& [lane, next] : ordered) {
    const std::string shown = logger::Logger::shown(lane);
    // A base that is unreadable, or that memory.startAt refuses, is warned about, and the lane is
    // read from 0.
    if (const LaneBase* base = bases.find(lane)) {
      bool fits = base->readable();
      if (fits) {
        try {
          memory.startAt(lane, *base);
        } catch (const std::exception&) {
          fits = false;
        }
      }
      if (!fits) warn("lane " + shown + " has a base that does not fit; it starts from 0");
    }
    // The memory store's next seq after any base: the base's count, or 0.
    const std::int32_t first = memory.nextSeq(lane);
    // Entries are loaded in order up to the index mark. The first one missing, unopened, damaged
    // or refused by append ends the lane there, so memory keeps a prefix with no gaps and the rest
    // is left without throwing.
    for (std::int32_t seq = first; seq < next; ++seq) {
      Entry entry = openEntry(store, lane, seq);
      if (const auto* envelope = std::get_if<LaneEnvelope>(&entry)) {
        try {
          memory.append(*envelope);
          // The lane's length is known: room for the rest at once.
          if (seq == first) memory.reserve(lane, static_cast<std::size_t>(next - seq - 1));
          continue;
        } catch (const std::exception&) {
          entry = EntryFault::Damaged;
        }
      }
      const EntryFault fault = std::get<EntryFault>(entry);
      const char* said = fault == EntryFault::Missing    ? "is missing"
                         : fault == EntryFault::Unopened ? "did not open"
                                                         : "is damaged";
      warn("lane " + shown + " ends at " + std::to_string(seq) + " of " + std::to_string(next) +
           ": its entry " + std::to_string(seq) + " " + said + "; the relay can refill the rest");
      break;
    }
  }
  return dropped;
}

std::vector<LaneEnvelope> SealedLaneStore::settleRewrite(const SealedStore& store, LaneMarks& index,
                                                         LaneBases& bases) {
  const std::string record(kRewriteRecord);
  const SealedRead read = store.read(record);
  // An unreadable or undecodable record is warned about and removed, and the lanes stay as stored.
  if (read.state == SealedRead::State::Absent) return {};
  std::optional<Rewrite> found;
  if (read.state == SealedRead::State::Present) found = decodeRewrite(read.plaintext);
  if (!found) {
    warn("the record " + record + " did not read; the lanes stay as stored");
    (void)store.remove(record);
    return {};
  }
  return settle(store, *found, index, bases, {record});
}

// The earlier form has a replacement record, a JSON array of base64 envelopes, and a replaced
// record. The replaced record holds the lane's next seq, its held chain and the sha256 of the
// replacement's plaintext.
std::vector<LaneEnvelope> SealedLaneStore::settleReplacement(const SealedStore& store, LaneMarks& index,
                                                             LaneBases& bases) {
  const std::string replacement(kReplacementRecord), replaced(kReplacedRecord);
  const SealedRead read = store.read(replacement);
  if (read.state == SealedRead::State::Absent) {
    // Stored just before its replacement and removed just after it: alone, it is a leftover.
    if (store.storage().get(store.keyFor(replaced))) (void)store.remove(replaced);
    return {};
  }
  // A tail from its first seq on, in order; that replacement cut the index to it before writing.
  std::optional<Rewrite> found;
  if (read.state == SealedRead::State::Present) {
    try {
      const std::vector<std::string> texts =
          json::readTexts(json::parseJson(asText(read.plaintext), "lane replacement"),
                          json::JsonPlace{"lane replacement", "", std::nullopt});
      Rewrite r;
      for (const std::string& text : texts) {
        r.tail.push_back(LaneEnvelope::deserialise(std::make_shared<const Bytes>(decodeBase64(text))));
        const LaneEnvelope& e = r.tail.back();
        // The tail must stay on one lane at consecutive seqs, with no seq at int32's maximum,
        // since newNext must fit in int32.
        if (e.lane() != r.tail.front().lane() ||
            e.seq() != r.tail.front().seq() + static_cast<std::int64_t>(r.tail.size() - 1) ||
            e.seq() == std::numeric_limits<std::int32_t>::max()) {
          throw ArgumentError("not a tail");
        }
      }
      // An empty array leaves `found` unset, so both records are warned about and removed.
      if (!r.tail.empty()) {
        r.lane = r.tail.front().lane();
        r.from = r.tail.front().seq();
        if (const LaneBase* base = bases.find(r.lane)) r.oldBase = *base;
        // A replacement keeps the lane's base, so the settle treats it as a same-base rewrite.
        r.newBase = r.oldBase;
        // The lane as the replacement found it, where its record names this replacement; else
        // unknown, and only a lane cut to the tail's start is taken for it stopped.
        r.oldNext = r.from;
        // "unknown" can never equal a hex chain, so unless the replaced record matches, oldWhole
        // never holds.
        r.held = "unknown";
        const SealedRead lane = store.read(replaced);
        if (lane.state == SealedRead::State::Present) {
          try {
            const json::Json object = json::parseJson(asText(lane.plaintext), "lane replaced");
            json::JsonRecordReader reader(object, "lane replaced", json::UnknownKeys::Refuse);
            const auto next = reader.required("next", json::readInt32);
            const auto held = reader.required("held", json::readText);
            const auto of = reader.required("replacement", json::readText);
            reader.finish();
            // The replaced record counts only if it names this replacement's digest and its next
            // is at least the tail's start.
            if (*of == toHex(store.provider().sha256(exposeSecret(read.plaintext))) && *next >= r.from) {
              r.oldNext = *next;
              r.held = *held;
            }
          } catch (const std::exception&) {
          }
        }
        found = std::move(r);
      }
    } catch (const std::exception&) {
    }
  }
  if (!found) {
    warn("the record " + replacement + " did not read; the lanes stay as stored");
    (void)store.remove(replacement);
    (void)store.remove(replaced);
    return {};
  }
  return settle(store, *found, index, bases, {replacement, replaced});
}

// Compares the index mark x and the stored base with the rewrite's old next n, new next m and cut
// c. For example, an old lane of next 10 rewritten from 6 with 2 envelopes gives n 10, m 8, c 6. x
// 6 means the cut was written, so the rest is finished. x 10 with old entries intact means nothing
// had started. x 8 with the tail in place means only cleanup remained.
std::vector<LaneEnvelope> SealedLaneStore::settle(const SealedStore& store, const Rewrite& r,
                                                  LaneMarks& index, LaneBases& bases,
                                                  const std::vector<std::string>& records) {
  const std::string shown = logger::Logger::shown(r.lane);
  const std::int32_t n = r.oldNext;
  const std::int32_t m = r.newNext();
  const std::int32_t c = r.cut();
  const std::int32_t* mark = index.find(r.lane);
  const std::int32_t x = mark ? *mark : 0;
  const LaneBase* found = bases.find(r.lane);
  const std::optional<LaneBase> stored = found ? std::optional<LaneBase>(*found) : std::nullopt;
  const bool sameBase = r.oldBase == r.newBase;
  const bool atOld = stored == r.oldBase;
  const bool atNew = stored == r.newBase;
  // On a lane that keeps its base, a later one is the application's compaction, which keeps
  // the lane's entries above it.
  const std::int32_t start = stored ? stored->count : 0;
  // For example oldStart 0, a stored base of count 4 and x of 8: the base is taken as a later
  // compaction, and the rewrite still applies.
  const bool compacted = sameBase && !atOld && start > r.oldStart() && start <= x;

  // The old entries the rewrite may write over, all still there; the tail's, all in place.
  auto oldWhole = [&] {
    Chain chain(store.provider());
    for (std::int32_t seq = std::max(r.from, r.oldStart()); seq < n; ++seq) {
      const SealedRead entry = store.read(entryName(r.lane, seq));
      if (entry.state != SealedRead::State::Present) return false;
      chain.add(exposeSecret(entry.plaintext));
    }
    return chain.hex() == r.held;
  };
  // Each stored entry from max(from, start) to m must equal the tail envelope at seq - from,
  // serialised.
  auto tailWhole = [&] {
    for (std::int32_t seq = std::max(r.from, start); seq < m; ++seq) {
      const SealedRead entry = store.read(entryName(r.lane, seq));
      if (entry.state != SealedRead::State::Present ||
          exposeSecret(entry.plaintext) != r.tail[static_cast<std::size_t>(seq - r.from)].serialise()) {
        return false;
      }
    }
    return true;
  };
  auto finish = [&](bool cutDone) {
    // Bases are written only when the stored base is the old one and the rewrite changes it. The
    // end mark is m, and the lane drops out of the index when m is 0 with no base.
    const bool writeBases = atOld && !sameBase;
    const LaneBases end = writeBases ? withBase(bases, r.lane, r.newBase) : bases;
    const LaneMarks endIndex = withMark(index, r.lane, m, end.contains(r.lane));
    writeRewrite(store, r, endIndex, end, cutDone, writeBases, records);
    index = endIndex;
    bases = end;
  };

  if (x == c && (atOld || atNew || compacted)) {
    // With x equal to c, the cut counts as done when the lane has a mark; with no mark x is 0 and
    // the cut is written again.
    finish(mark != nullptr);
  } else if (x == n && (atOld || atNew) && oldWhole()) {
    finish(false);
  } else if (x >= m && (atNew || compacted) && tailWhole()) {
    // Stopped after the index moved: what the application appended after it stays.
    for (const std::string& name : records) removeRecord(store, name);
    removeOldPast(store, r, x);
  } else if (!r.cutFirst && x == m && (atNew || compacted)) {
    // Written before the index was cut first, this rewrite moved the index before the tail.
    finish(true);
  } else if (x < c || (sameBase && r.from < start)) {
    warn("lane " + shown + " no longer reaches seq " + std::to_string(r.from) +
         ", where its unfinished rewrite starts; the lane stays as stored");
    for (const std::string& name : records) (void)store.remove(name);
  } else {
    warn("lane " + shown + " changed since its rewrite from seq " + std::to_string(r.from) +
         " was recorded; the rewrite is dropped and the lane stays as stored");
    // Records stay with a non-empty tail so the dropped copy keeps its source until
    // forgetDroppedCopy removes them.
    if (r.tail.empty()) {
      for (const std::string& name : records) (void)store.remove(name);
    }
    return r.tail;
  }
  return {};
}

void SealedLaneStore::writeRewrite(const SealedStore& store, const Rewrite& r, const LaneMarks& index,
                                   const LaneBases& bases, bool cutDone, bool writeBases,
                                   const std::vector<std::string>& records) {
  // A new base is written only under a mark, so that no reader meets a base its index does not
  // count (such a reader ignores the base and reads the lane from 0).
  if (!cutDone && (r.cut() < r.oldNext || writeBases)) {
    LaneMarks cut = index;
    cut.put(r.lane, r.cut());
    putRecord(store, std::string(kIndexRecord), encodeIndex(cut));
  }
  if (writeBases) putRecord(store, std::string(kBasesRecord), encodeBases(bases));
  // Tail entries land above the cut mark, where no load reads them until the final index counts
  // them.
  for (const LaneEnvelope& e : r.tail) putRecord(store, entryName(r.lane, e.seq()), e.serialise());
  putRecord(store, std::string(kIndexRecord), encodeIndex(index));
  // Records are removed only after the final index, so a crash before that leaves a record that
  // load settles.
  for (const std::string& name : records) removeRecord(store, name);
  const std::int32_t* mark = index.find(r.lane);
  removeOldPast(store, r, mark ? *mark : 0);
}

void SealedLaneStore::removeOldPast(const SealedStore& store, const Rewrite& r, std::int32_t end) {
  // Up to the first already gone: a removal that a crash cut short leaves the rest above the
  // index, where an entry is never read and is written over before the index counts it.
  for (std::int32_t seq = std::max(end, r.oldStart()); seq < r.oldNext; ++seq) {
    const std::string name = entryName(r.lane, seq);
    if (!store.storage().get(store.keyFor(name))) break;
    (void)store.remove(name);
  }
}

void SealedLaneStore::forgetDroppedCopy() {
  if (dropped_.empty()) return;
  dropped_.clear();
  for (const std::string& name : std::exchange(droppedRecords_, {})) {
    // A rewrite made since and not finished has its own record under that name.
    if (name != kRewriteRecord || !unfinished_) (void)store_->remove(name);
  }
}

std::shared_ptr<SealedLaneStore> SealedLaneStore::load(const std::string& calendarId,
                                                       std::shared_ptr<const SealedStore> store) {
  auto memory = std::make_shared<sync::InMemoryLaneStore>(calendarId);
  // Read first: where it does not read, nothing else is touched either.
  const SealedRead floors = store->read(std::string(kFloorsRecord));
  if (floors.state != SealedRead::State::Absent) {
    const auto read =
        floors.state == SealedRead::State::Present ? decodeFloors(floors.plaintext) : std::nullopt;
    // Unreadable or negative floors throw here, before lacking or lane records are touched.
    if (!read) {
      const std::string message = "the record " + std::string(kFloorsRecord) +
                                  " does not read; this device cannot tell which change counters it used, "
                                  "and the calendar stays closed until the record is mended";
      warn(message);
      throw SyncException("Vault: " + message);
    }
    for (const auto& [lane, floor] : *read) memory->raiseCounterFloor(lane, floor);
  }
  if (const auto lacking =
          readRecord<LaneBases>(*store, kLackingRecord, &decodeBases, "no lane is known to lack a part")) {
    for (const auto& [lane, at] : *lacking) memory->setLacking(lane, at);
  }
  Dropped dropped = loadInto(*memory, *store);
  auto lanes = std::make_shared<SealedLaneStore>(calendarId, std::move(store), std::move(memory));
  lanes->dropped_ = std::move(dropped.tail);
  // Records are kept only with a non-empty dropped tail, since otherwise settling has already
  // removed them.
  if (!lanes->dropped_.empty()) lanes->droppedRecords_ = std::move(dropped.records);
  return lanes;
}

void SealedLaneStore::syncStaged() {
  // Only staged appends need the sync. A failure is reported as the index not stored, and
  // unsynced_ stays set until a sync succeeds.
  if (!unsynced_) return;
  // The entries the index is about to count reach the disk first.
  try {
    store_->sync();
  } catch (...) {
    throw SyncException("Could not store " + std::string(kIndexRecord) + ": " +
                        causeOf(std::current_exception()));
  }
  unsynced_ = false;
}

void SealedLaneStore::writeIndex() {
  syncStaged();
  writeRecord(kIndexRecord, encodeIndex(memory_->highWaterMarks()));
  // What the index now counts is stored for good: a failed commit no longer takes it back.
  if (deferredFrom_) deferredFrom_ = memory_->highWaterMarks();
}

void SealedLaneStore::raiseCounterFloor(const std::string& lane, std::int64_t floor) {
  // Floors only rise. The record is written before memory changes, so a failed write leaves memory
  // as it was.
  if (floor <= memory_->counterFloor(lane)) return;
  std::map<std::string, std::int64_t> floors = memory_->counterFloors();
  floors[lane] = floor;
  writeRecord(kFloorsRecord, encodeFloors(floors));
  memory_->raiseCounterFloor(lane, floor);
}

void SealedLaneStore::setLacking(const std::string& lane, const LaneBase& at) {
  // The first mark for a lane is kept and later ones are ignored. The record is written before
  // memory changes.
  if (memory_->lacking().contains(lane)) return;
  LaneBases marks;
  for (const auto& [held, mark] : memory_->lacking()) marks.put(held, mark);
  marks.put(lane, at);
  writeRecord(kLackingRecord, encodeBases(marks));
  memory_->setLacking(lane, at);
}

void SealedLaneStore::writeBases() const {
  writeRecord(kBasesRecord, encodeBases(memory_->bases()));
}

void SealedLaneStore::writeRecord(std::string_view record, ByteView bytes) const {
  putRecord(*store_, std::string(record), bytes);
}

// Replays the recorded rewrite against memory's current marks and bases. unfinished_ is cleared
// only after the writes succeed, so a throw leaves it for the next call to retry.
void SealedLaneStore::finishUnfinished() {
  if (!unfinished_) return;
  syncStaged();
  writeRewrite(*store_, *unfinished_, memory_->highWaterMarks(), memory_->bases(), false,
               unfinished_->newBase != unfinished_->oldBase, {std::string(kRewriteRecord)});
  unfinished_.reset();
  if (deferredFrom_) deferredFrom_ = memory_->highWaterMarks();
}

void SealedLaneStore::rewrite(const std::string& lane, const std::optional<LaneBase>& base, std::int32_t from,
                              const std::vector<LaneEnvelope>& tail, bool restart) {
  syncStaged();
  Rewrite r;
  r.lane = lane;
  r.oldBase = memory_->baseOf(lane);
  r.oldNext = memory_->nextSeq(lane);
  Chain chain(store_->provider());
  // Every old entry the rewrite covers must be in memory; a missing one throws before anything is
  // written.
  for (std::int32_t seq = std::max(from, r.oldStart()); seq < r.oldNext; ++seq) {
    const auto envelope = memory_->envelopeAt(lane, seq);
    if (!envelope) throw SyncException("Lane " + lane + " misses its seq " + std::to_string(seq));
    chain.add(envelope->serialise());
  }
  r.held = chain.hex();
  r.newBase = base;
  r.from = from;
  r.tail = tail;
  // The committing write: from here on a load finishes the rewrite, or drops it whole where the
  // application changed the lane since.
  writeRecord(kRewriteRecord, encodeRewrite(r));
  // A restart empties the lane and starts it at the base; otherwise entries are popped down to
  // `from`.
  if (restart) {
    memory_->truncate(lane);
    if (base) memory_->startAt(lane, *base);
  } else {
    while (memory_->nextSeq(lane) > from) memory_->removeLast(lane);
  }
  for (const LaneEnvelope& envelope : tail) memory_->append(envelope);
  unfinished_ = std::move(r);
  finishUnfinished();
}

void SealedLaneStore::replaceFrom(const std::string& lane, std::int32_t from,
                                  const std::vector<LaneEnvelope>& tail) {
  finishUnfinished();
  checkReplacement(lane, from, tail);
  // For example next 10 and from 7: memory pops to 7, the index marks 7, and entries 7 to 9 are
  // removed after it.
  if (tail.empty()) {
    // A cut is one write of the index; the entries it lets go of are never read again.
    const std::int32_t next = memory_->nextSeq(lane);
    while (memory_->nextSeq(lane) > from) memory_->removeLast(lane);
    writeIndex();
    for (std::int32_t seq = from; seq < next; ++seq) (void)store_->remove(entryName(lane, seq));
    return;
  }
  rewrite(lane, memory_->baseOf(lane), from, tail, false);
}

void SealedLaneStore::restartAt(const std::string& lane, const std::optional<LaneBase>& base,
                                const std::vector<LaneEnvelope>& tail) {
  finishUnfinished();
  // The restart begins at the base's count, or 0 without a base.
  const std::int32_t from = base ? base->count : 0;
  checkRestart(lane, from, tail);
  rewrite(lane, base, from, tail, true);
}

void SealedLaneStore::append(const LaneEnvelope& envelope) {
  // Any rewrite that is not finished is completed first, so appends follow it on disk.
  finishUnfinished();
  memory_->append(envelope);
  const std::string entry = entryName(envelope.lane(), envelope.seq());
  try {
    // While deferred, the entry is only staged and the index waits for commitAppends.
    if (deferredFrom_) {
      unsynced_ = true;
      store_->stage(entry, envelope.serialise());
      return;
    }
    store_->putChecked(entry, envelope.serialise());
    store_->putChecked(std::string(kIndexRecord), encodeIndex(memory_->highWaterMarks()));
  } catch (...) {
    // On failure memory drops the envelope again, and the stored entry is removed when possible.
    const std::string cause = causeOf(std::current_exception());
    memory_->removeLast(envelope.lane());
    try {
      (void)store_->remove(entry);
    } catch (...) {
      // The index does not count the entry, so a leftover is never read.
    }
    throw SyncException("Could not store " + envelope.lane() + "/" + std::to_string(envelope.seq()) + ": " +
                        cause);
  }
}

std::string SealedLaneStore::keptName(const std::string& lane, std::int64_t n) {
  // For example lane "a" and n 0 give "lane-kept/a/0".
  return "lane-kept/" + lane + "/" + std::to_string(n);
}

void SealedLaneStore::keep(const std::vector<LaneEnvelope>& envelopes) {
  for (const LaneEnvelope& envelope : envelopes) {
    const std::string& lane = envelope.lane();
    auto [it, first] = kept_.try_emplace(lane);
    KeptLane& kept = it->second;
    // On a lane's first use, records are scanned from 0 to the first absent one. next lands past
    // them, and the digests of the readable ones are collected; for example records 0 and 1 give
    // next 2.
    if (first) {
      for (;; ++kept.next) {
        const SealedRead read = store_->read(keptName(lane, kept.next));
        if (read.state == SealedRead::State::Absent) break;
        if (read.state == SealedRead::State::Present) {
          kept.digests.insert(store_->provider().sha256(exposeSecret(read.plaintext)));
        }
      }
    }
    const Bytes bytes = envelope.serialise();
    Bytes digest = store_->provider().sha256(bytes);
    // An envelope whose serialised bytes are already kept is skipped.
    if (kept.digests.contains(digest)) continue;
    putRecord(*store_, keptName(lane, kept.next), bytes);
    ++kept.next;
    kept.digests.insert(std::move(digest));
  }
}

std::vector<LaneEnvelope> SealedLaneStore::kept(const std::string& lane) const {
  std::vector<LaneEnvelope> out;
  // Numbering ends at the first absent record. Unreadable records and envelopes of another lane
  // are passed over.
  for (std::int64_t n = 0;; ++n) {
    const SealedRead read = store_->read(keptName(lane, n));
    if (read.state == SealedRead::State::Absent) break;
    if (read.state != SealedRead::State::Present) continue;
    try {
      LaneEnvelope envelope =
          LaneEnvelope::deserialiseHeld(std::make_shared<const Bytes>(exposeSecret(read.plaintext)));
      if (envelope.lane() == lane) out.push_back(std::move(envelope));
    } catch (const std::exception&) {
      // Not an envelope: passed over, and left where it is.
    }
  }
  return out;
}

void SealedLaneStore::deferAppends() {
  // Nested calls keep the marks of the first call.
  if (!deferredFrom_) deferredFrom_ = memory_->highWaterMarks();
}

void SealedLaneStore::commitAppends() {
  if (!deferredFrom_) return;
  // Deferral ends here whatever follows; with nothing staged, no index is written.
  const LaneMarks from = *std::exchange(deferredFrom_, std::nullopt);
  if (!unsynced_) return;
  try {
    writeIndex();
  } catch (const SyncException&) {
    // The staged appends are undone newest first, down to each lane's mark at deferral, or its
    // base count when it had none. For example a deferral at 5 with memory at 8 removes 7, 6 and
    // 5.
    unsynced_ = false;
    for (const auto& [lane, next] : memory_->highWaterMarks()) {
      const std::int32_t* mark = from.find(lane);
      const std::int32_t start = mark ? *mark : memory_->baseOf(lane).value_or(LaneBase{}).count;
      for (std::int32_t seq = next - 1; seq >= std::max(start, 0); --seq) {
        memory_->removeLast(lane);
        (void)store_->remove(entryName(lane, seq));
      }
    }
    throw;
  }
}

bool SealedLaneStore::appendIfNew(const LaneEnvelope& envelope) {
  finishUnfinished();
  // A seq the lane already holds is not written again.
  if (envelope.seq() < memory_->nextSeq(envelope.lane())) return false;
  append(envelope);
  return true;
}

void SealedLaneStore::startAt(const std::string& lane, const LaneBase& base) {
  finishUnfinished();
  // A lane that holds envelopes meets the memory store's own refusal.
  if (memory_->nextSeq(lane) > memory_->baseOf(lane).value_or(LaneBase{}).count) memory_->startAt(lane, base);
  std::optional<LaneBase> start;
  // A base of count 0 is stored as no base.
  if (base.count >= 1) start = base;
  rewrite(lane, start, base.count >= 1 ? base.count : 0, {}, true);
}

void SealedLaneStore::truncate(const std::string& lane) {
  finishUnfinished();
  // A restart from 0 without a base and with no tail, which removes the lane from the index.
  rewrite(lane, std::nullopt, 0, {}, true);
}

void SealedLaneStore::compactTo(const LaneBases& bases) {
  finishUnfinished();
  std::vector<std::pair<std::string, std::int32_t>> previous;
  for (const auto& [lane, base] : bases) {
    previous.emplace_back(lane, memory_->baseOf(lane).value_or(LaneBase{}).count);
  }
  // Memory is compacted and the bases written before the entries below each new base are removed,
  // starting from the lane's previous base count.
  memory_->compactTo(bases);
  writeBases();
  for (const auto& [lane, from] : previous) {
    const std::int32_t to = bases.find(lane)->count;
    for (std::int32_t seq = std::max(from, 0); seq < to; ++seq) (void)store_->remove(entryName(lane, seq));
  }
}

}  // namespace vostrelle::sharing::storage::sealed
