#include "sharing/storage/sealed/sealed_lane_store.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/utf8.h"
#include "daemon/logger.h"
#include "sharing/sync/sharing_log.h"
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

std::string causeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "null";
}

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
  const SealedRead read = store.read(std::string(record));
  if (read.state == SealedRead::State::Absent) return std::nullopt;
  std::optional<Map> map;
  if (read.state == SealedRead::State::Present) map = decode(read.plaintext);
  if (!map) warn("the record " + std::string(record) + " did not read; " + std::string(consequence));
  return map;
}

// SyncException "Could not store <record>: <cause>" when the vault does not take it.
void putRecord(const SealedStore& store, const std::string& name, ByteView bytes) {
  try {
    store.putChecked(name, bytes);
  } catch (...) {
    throw SyncException("Could not store " + name + ": " + causeOf(std::current_exception()));
  }
}

// The SHA-256 chain over the lane's entries from `from` up to `next`, in hex: "held" of
// "lane-replaced".
std::string chainOver(const sync::InMemoryLaneStore& memory, const kiv::CryptoProvider& provider,
                      const std::string& lane, std::int32_t from, std::int32_t next) {
  Bytes head;
  for (std::int32_t seq = from; seq < next; ++seq) {
    const auto envelope = memory.envelopeAt(lane, seq);
    if (!envelope) return "none";
    const Bytes bytes = envelope->serialise();
    head.insert(head.end(), bytes.begin(), bytes.end());
    head = provider.sha256(head);
  }
  return toHex(head);
}

// Whether the lane holds the whole tail at its place already.
bool holdsTail(const sync::InMemoryLaneStore& memory, const std::vector<LaneEnvelope>& tail) {
  for (const LaneEnvelope& envelope : tail) {
    const auto held = memory.envelopeAt(envelope.lane(), envelope.seq());
    if (!held || held->serialise() != envelope.serialise()) return false;
  }
  return true;
}

}  // namespace

std::string SealedLaneStore::entryName(const std::string& lane, std::int32_t seq) {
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

std::optional<LaneMarks> SealedLaneStore::decodeIndex(ByteView bytes) {
  return decodeObject<LaneMarks>(bytes, "lane index", json::readInt32);
}

std::optional<LaneBases> SealedLaneStore::decodeBases(ByteView bytes) {
  return decodeObject<LaneBases>(bytes, "lane bases", [](const json::Json& value, const json::JsonPlace&) {
    return LaneBase::fromJson(value, true);
  });
}

Bytes SealedLaneStore::encodeReplacement(const std::vector<LaneEnvelope>& tail) {
  json::Json list = json::Json::array();
  for (const LaneEnvelope& envelope : tail) list.push_back(encodeBase64(envelope.serialise()));
  return toBytes(json::dumpJson(list, "lane replacement"));
}

std::optional<std::vector<LaneEnvelope>> SealedLaneStore::decodeReplacement(ByteView bytes) {
  try {
    const std::vector<std::string> texts =
        json::readTexts(json::parseJson(asText(bytes), "lane replacement"),
                        json::JsonPlace{"lane replacement", "", std::nullopt});
    std::vector<LaneEnvelope> tail;
    for (const std::string& text : texts) {
      tail.push_back(LaneEnvelope::deserialise(std::make_shared<const Bytes>(decodeBase64(text))));
      if (tail.back().lane() != tail.front().lane() ||
          tail.back().seq() != tail.front().seq() + static_cast<std::int64_t>(tail.size() - 1)) {
        return std::nullopt;
      }
    }
    if (tail.empty()) return std::nullopt;
    return tail;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SealedLaneStore::SealedLaneStore(std::string calendarId, std::shared_ptr<const SealedStore> store,
                                 std::shared_ptr<sync::InMemoryLaneStore> memory)
    : calendarId_(std::move(calendarId)), store_(std::move(store)), memory_(std::move(memory)) {
  memory_->setReader(
      [store = store_](const std::string& lane, std::int32_t seq) { return readEntry(*store, lane, seq); });
}

SealedLaneStore::Entry SealedLaneStore::openEntry(const SealedStore& store, const std::string& lane,
                                                  std::int32_t seq) {
  const SealedRead read = store.read(entryName(lane, seq));
  if (read.state == SealedRead::State::Absent) return EntryFault::Missing;
  if (read.state == SealedRead::State::Unreadable) return EntryFault::Unopened;
  try {
    LaneEnvelope envelope =
        LaneEnvelope::deserialise(std::make_shared<const Bytes>(exposeSecret(read.plaintext)));
    if (envelope.lane() == lane && envelope.seq() == seq) return envelope;
  } catch (const std::exception&) {
  }
  return EntryFault::Damaged;
}

LaneEnvelope SealedLaneStore::readEntry(const SealedStore& store, const std::string& lane, std::int32_t seq) {
  Entry entry = openEntry(store, lane, seq);
  if (auto* envelope = std::get_if<LaneEnvelope>(&entry)) return std::move(*envelope);
  const EntryFault fault = std::get<EntryFault>(entry);
  const char* said = fault == EntryFault::Missing    ? "is missing"
                     : fault == EntryFault::Unopened ? "does not open"
                                                     : "is damaged";
  const std::string message = "lane " + SharingLog::shown(lane) + " entry " + std::to_string(seq) + " " +
                              said + " since it was stored; the lane cannot be read past it";
  warn(message);
  throw SyncException("Vault: " + message);
}

std::vector<LaneEnvelope> SealedLaneStore::loadInto(sync::InMemoryLaneStore& memory,
                                                    const SealedStore& store) {
  const LaneMarks index =
      readRecord<LaneMarks>(store, kIndexRecord, &decodeIndex, "the lanes start empty").value_or(LaneMarks{});
  const LaneBases bases = readRecord<LaneBases>(store, kBasesRecord, &decodeBases, "the lanes start from 0")
                              .value_or(LaneBases{});

  std::map<std::string, std::int32_t, Utf16Less> ordered(index.begin(), index.end());
  for (const auto& [lane, next] : ordered) {
    const std::string shown = SharingLog::shown(lane);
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
    const std::int32_t first = memory.nextSeq(lane);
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

  // A replacement that a crash stopped: finished over a lane it can have left so itself, else
  // dropped (see the header).
  const std::string replacement(kReplacementRecord);
  const SealedRead read = store.read(replacement);
  if (read.state == SealedRead::State::Absent) return {};
  std::optional<std::vector<LaneEnvelope>> tail;
  if (read.state == SealedRead::State::Present) tail = decodeReplacement(read.plaintext);
  if (!tail) {
    warn("the record " + replacement + " did not read; the lanes stay as stored");
  } else {
    const std::string& lane = tail->front().lane();
    const std::int32_t from = tail->front().seq();
    const std::int32_t start = memory.baseOf(lane).value_or(LaneBase{}).count;
    const std::int32_t next = memory.nextSeq(lane);
    if (from < start || from > next) {
      warn("lane " + SharingLog::shown(lane) + " no longer reaches seq " + std::to_string(from) +
           ", where its unfinished replacement starts; the lane stays as stored");
    } else if (!holdsTail(memory, *tail)) {  // with the tail in place, only the records are left
      if (next == from || asRecorded(memory, store, read.plaintext, *tail)) {
        finishReplacement(memory, store, *tail);
        return {};
      }
      warn("lane " + SharingLog::shown(lane) + " changed since its replacement from seq " +
           std::to_string(from) + " was recorded; the replacement is dropped and the lane stays as stored");
      // What the tail held is taken in as another copy of the lane, which loses nothing of either.
      return *tail;
    }
  }
  (void)store.remove(replacement);
  (void)store.remove(std::string(kReplacedRecord));
  return {};
}

void SealedLaneStore::forgetDroppedCopy() {
  if (dropped_.empty()) return;
  dropped_.clear();
  (void)store_->remove(std::string(kReplacementRecord));
  (void)store_->remove(std::string(kReplacedRecord));
}

Bytes SealedLaneStore::encodeReplaced(const sync::InMemoryLaneStore& memory, const SealedStore& store,
                                      ByteView record, const std::vector<LaneEnvelope>& tail) {
  const std::string& lane = tail.front().lane();
  const std::int32_t next = memory.nextSeq(lane);
  json::Json object = json::Json::object();
  json::appendMember(object, "next", json::Json(next));
  json::appendMember(object, "held",
                     json::Json(chainOver(memory, store.provider(), lane, tail.front().seq(), next)));
  json::appendMember(object, "replacement", json::Json(toHex(store.provider().sha256(record))));
  return toBytes(json::dumpJson(object, "lane replaced"));
}

bool SealedLaneStore::asRecorded(const sync::InMemoryLaneStore& memory, const SealedStore& store,
                                 ByteView record, const std::vector<LaneEnvelope>& tail) {
  const SealedRead replaced = store.read(std::string(kReplacedRecord));
  if (replaced.state != SealedRead::State::Present) return false;
  try {
    const json::Json object = json::parseJson(asText(replaced.plaintext), "lane replaced");
    json::JsonRecordReader reader(object, "lane replaced", json::UnknownKeys::Refuse);
    const auto next = reader.required("next", json::readInt32);
    const auto held = reader.required("held", json::readText);
    const auto of = reader.required("replacement", json::readText);
    reader.finish();
    const std::string& lane = tail.front().lane();
    return *of == toHex(store.provider().sha256(record)) && *next == memory.nextSeq(lane) &&
           *held == chainOver(memory, store.provider(), lane, tail.front().seq(), *next);
  } catch (const std::exception&) {
    return false;
  }
}

std::shared_ptr<SealedLaneStore> SealedLaneStore::load(const std::string& calendarId,
                                                       std::shared_ptr<const SealedStore> store) {
  auto memory = std::make_shared<sync::InMemoryLaneStore>(calendarId);
  auto dropped = loadInto(*memory, *store);
  auto lanes = std::make_shared<SealedLaneStore>(calendarId, std::move(store), std::move(memory));
  lanes->dropped_ = std::move(dropped);
  return lanes;
}

void SealedLaneStore::writeIndex() {
  if (unsynced_) {
    // The entries the index is about to count reach the disk first.
    try {
      store_->sync();
    } catch (...) {
      throw SyncException("Could not store " + std::string(kIndexRecord) + ": " +
                          causeOf(std::current_exception()));
    }
    unsynced_ = false;
  }
  writeRecord(kIndexRecord, encodeIndex(memory_->highWaterMarks()));
  // What the index now counts is stored for good: a failed commit no longer takes it back.
  if (deferredFrom_) deferredFrom_ = memory_->highWaterMarks();
}

void SealedLaneStore::writeBases() const {
  writeRecord(kBasesRecord, encodeBases(memory_->bases()));
}

void SealedLaneStore::writeRecord(std::string_view record, ByteView bytes) const {
  putRecord(*store_, std::string(record), bytes);
}

void SealedLaneStore::finishReplacement(sync::InMemoryLaneStore& memory, const SealedStore& store,
                                        const std::vector<LaneEnvelope>& tail) {
  const std::string& lane = tail.front().lane();
  const std::int32_t from = tail.front().seq();
  while (memory.nextSeq(lane) > from) memory.removeLast(lane);
  // The index stops the lane below the tail first, so that no load takes a mix of old and new
  // entries for the lane.
  putRecord(store, std::string(kIndexRecord), encodeIndex(memory.highWaterMarks()));
  for (const LaneEnvelope& envelope : tail) {
    memory.append(envelope);
    putRecord(store, entryName(lane, envelope.seq()), envelope.serialise());
  }
  putRecord(store, std::string(kIndexRecord), encodeIndex(memory.highWaterMarks()));
  if (!store.remove(std::string(kReplacementRecord))) {
    throw SyncException("Could not remove " + std::string(kReplacementRecord));
  }
  // Left behind, it is never taken for another replacement's: it names the record it belongs to.
  (void)store.remove(std::string(kReplacedRecord));
}

void SealedLaneStore::finishUnfinished() {
  if (!unfinished_) return;
  finishReplacement(*memory_, *store_, *unfinished_);
  unfinished_.reset();
}

void SealedLaneStore::replaceFrom(const std::string& lane, std::int32_t from,
                                  const std::vector<LaneEnvelope>& tail) {
  finishUnfinished();
  checkReplacement(lane, from, tail);
  if (tail.empty()) {
    while (memory_->nextSeq(lane) > from) memory_->removeLast(lane);
    writeIndex();
    return;
  }
  // The lane as it stands, then the whole tail, are stored before the lane changes: from here on
  // a crash leaves a replacement that the next load finishes, unless the lane changed since.
  const Bytes record = encodeReplacement(tail);
  writeRecord(kReplacedRecord, encodeReplaced(*memory_, *store_, record, tail));
  writeRecord(kReplacementRecord, record);
  unfinished_ = tail;
  finishReplacement(*memory_, *store_, tail);
  unfinished_.reset();
}

void SealedLaneStore::restartAt(const std::string& lane, const std::optional<sync::LaneBase>& base,
                                const std::vector<LaneEnvelope>& tail) {
  finishUnfinished();
  checkRestart(lane, base, tail);
  const std::int32_t oldStart = memory_->baseOf(lane).value_or(LaneBase{}).count;
  const std::int32_t oldNext = memory_->nextSeq(lane);
  if (!tail.empty()) {
    const Bytes record = encodeReplacement(tail);
    writeRecord(kReplacedRecord, encodeReplaced(*memory_, *store_, record, tail));
    writeRecord(kReplacementRecord, record);
    unfinished_ = tail;
  }
  memory_->truncate(lane);
  if (base) memory_->startAt(lane, *base);
  // The bases first: a load that finds the new start before the index has let the old entries
  // go reads none of them there (they lie above it, from the old start on) and finishes the
  // replacement over the empty lane.
  writeBases();
  writeIndex();
  if (unfinished_) {
    finishReplacement(*memory_, *store_, *unfinished_);
    unfinished_.reset();
  }
  const std::int32_t newNext = memory_->nextSeq(lane);
  for (std::int32_t seq = std::max(oldStart, newNext); seq < oldNext; ++seq) {
    (void)store_->remove(entryName(lane, seq));
  }
}

void SealedLaneStore::append(const LaneEnvelope& envelope) {
  finishUnfinished();
  memory_->append(envelope);
  const std::string entry = entryName(envelope.lane(), envelope.seq());
  try {
    if (deferredFrom_) {
      unsynced_ = true;
      store_->stage(entry, envelope.serialise());
      return;
    }
    store_->putChecked(entry, envelope.serialise());
    store_->putChecked(std::string(kIndexRecord), encodeIndex(memory_->highWaterMarks()));
  } catch (...) {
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

void SealedLaneStore::deferAppends() {
  if (!deferredFrom_) deferredFrom_ = memory_->highWaterMarks();
}

void SealedLaneStore::commitAppends() {
  if (!deferredFrom_) return;
  const LaneMarks from = *std::exchange(deferredFrom_, std::nullopt);
  if (!unsynced_) return;
  try {
    writeIndex();
  } catch (const SyncException&) {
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
  if (envelope.seq() < memory_->nextSeq(envelope.lane())) return false;
  append(envelope);
  return true;
}

void SealedLaneStore::startAt(const std::string& lane, const LaneBase& base) {
  finishUnfinished();
  memory_->startAt(lane, base);
  // The bases first: a base without an index entry is not loaded, so a crash between the two
  // leaves the lane as it was.
  writeBases();
  writeIndex();
}

void SealedLaneStore::truncate(const std::string& lane) {
  finishUnfinished();
  const std::int32_t from = memory_->baseOf(lane).value_or(LaneBase{}).count;
  const std::int32_t to = memory_->nextSeq(lane);
  memory_->truncate(lane);
  writeIndex();
  writeBases();
  for (std::int32_t seq = std::max(from, 0); seq < to; ++seq) (void)store_->remove(entryName(lane, seq));
}

void SealedLaneStore::compactTo(const LaneBases& bases) {
  finishUnfinished();
  std::vector<std::pair<std::string, std::int32_t>> previous;
  for (const auto& [lane, base] : bases) {
    previous.emplace_back(lane, memory_->baseOf(lane).value_or(LaneBase{}).count);
  }
  memory_->compactTo(bases);
  writeBases();
  for (const auto& [lane, from] : previous) {
    const std::int32_t to = bases.find(lane)->count;
    for (std::int32_t seq = std::max(from, 0); seq < to; ++seq) (void)store_->remove(entryName(lane, seq));
  }
}

}  // namespace vostrelle::sharing::storage::sealed
