// Construction, lanes and chains, reads and keys of the sync engine.
#include "sharing/sync/sync_engine.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "base/errors.h"
#include "base/hex.h"
#include "models/date_time_anchor.h"
#include "sharing/sync/lane_chain.h"

namespace vostrelle::sharing::sync {

std::string SyncEngine::Opened::toString() const {
  switch (kind_) {
    case Kind::Op:
      return "Op(" + op_->recordId + ")";
    case Kind::Locked:
      return "Locked";
    case Kind::Forged:
      return "Forged";
    case Kind::Unchecked:
      break;
  }
  return "Unchecked";
}

SyncEngine::SyncEngine(const kiv::CryptoProvider& crypto, std::string device,
                       std::shared_ptr<LaneStore> store,
                       std::shared_ptr<kiv::envelope::FreshnessStore> freshness,
                       kiv::identity::DeviceKeys deviceKeys, MemberIdentity memberIdentity,
                       StoreCalendarKeyring storeCalendarKeyring, kiv::envelope::EpochKeys keys,
                       std::optional<CalendarKeyring> keyring)
    : crypto_(crypto),
      device_(std::move(device)),
      store_(std::move(store)),
      freshness_(std::move(freshness)),
      clock_([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      deviceKeys_(std::move(deviceKeys)),
      memberIdentity_(std::move(memberIdentity)),
      storeCalendarKeyring_(std::move(storeCalendarKeyring)),
      keys_(std::make_shared<const kiv::envelope::EpochKeys>(std::move(keys))),
      keyring_(keyring ? std::make_shared<const CalendarKeyring>(std::move(*keyring)) : nullptr) {
  if (!store_) throw ArgumentError("A sync engine needs a lane store");
  if (!freshness_) throw ArgumentError("A sync engine needs a freshness store");
  lock_.withLock([this] { rebuildChains(); });
}

SyncState SyncEngine::state() const {
  return lock_.withLock([this] { return state_; });
}

std::shared_ptr<const kiv::envelope::EpochKeys> SyncEngine::keys() const {
  return keys_.load(std::memory_order_acquire);
}

std::shared_ptr<const CalendarKeyring> SyncEngine::keyring() const {
  return keyring_.load(std::memory_order_acquire);
}

void SyncEngine::setKeyring(CalendarKeyring keyring) {
  auto next = std::make_shared<const CalendarKeyring>(std::move(keyring));
  // Held only once stored: a key the vault did not take stays out of memory too, so the next
  // rebuild meets its grant again and stores it then.
  if (storeCalendarKeyring_) storeCalendarKeyring_(*next);
  keyring_.store(next, std::memory_order_release);
}

void SyncEngine::adoptKeys(const kiv::envelope::EpochKeys& offered) {
  lock_.withLock([&] {
    if (offered.currentEpoch() > keys()->currentEpoch()) {
      keys_.store(std::make_shared<const kiv::envelope::EpochKeys>(offered), std::memory_order_release);
    }
  });
}

LaneSummary SyncEngine::summaryOf(const std::string& lane, std::int32_t count) const {
  auto it = heads_.find(lane);
  return LaneSummary{count, it == heads_.end() ? std::string() : toHex(it->second)};
}

LaneMarks SyncEngine::checkedMarks() const {
  LaneMarks out;
  for (const auto& [lane, next] : store_->highWaterMarks()) {
    if (checkedLanes_.contains(lane)) out.put(lane, next);
  }
  return out;
}

LaneMarks SyncEngine::highWaterMarks() const {
  return lock_.withLock([this] { return checkedMarks(); });
}

LaneSummaries SyncEngine::laneSummaries() const {
  return lock_.withLock([this] {
    LaneSummaries out;
    for (const auto& [lane, next] : checkedMarks()) out.put(lane, summaryOf(lane, next));
    return out;
  });
}

LaneSummaries SyncEngine::heldSummaries() const {
  return lock_.withLock([this] {
    LaneSummaries out;
    for (const auto& [lane, next] : store_->highWaterMarks()) out.put(lane, summaryOf(lane, next));
    return out;
  });
}

std::vector<LaneEnvelope> SyncEngine::opsSince(const LaneMarks& marks) const {
  return lock_.withLock([&] {
    std::vector<LaneEnvelope> out = store_->opsSince(marks);
    std::erase_if(out, [this](const LaneEnvelope& e) { return !checkedLanes_.contains(e.lane()); });
    return out;
  });
}

namespace {

// Whether the record is one that `EventSeriesMapping::sharedEventSeries` builds a series of.
bool bearsOnSeries(const SharedRecordPtr& record) {
  if (!record || record->isDeleted()) return false;
  const SharedRelation relation = record->relation();
  return relation == SharedRelation::BASE || relation == SharedRelation::INNER ||
         relation == SharedRelation::VARIANT;
}

}  // namespace

std::shared_ptr<const EventSeriesMapping::SeriesList> SyncEngine::sharedEventSeriesList() const {
  SyncState now = SyncState::empty();
  std::uint64_t mark = 0;
  std::shared_ptr<const SeriesMemo> memo;
  std::optional<std::vector<std::string>> changed;
  lock_.withLock([&] {
    now = state_;
    mark = stateMark();
    memo = seriesMemo_;
    if (memo) changed = changedSince(memo->mark);
  });
  const std::string zone = vostrelle::models::systemTimeZoneId();
  if (memo && changed && memo->zone == zone) {
    const bool same = std::none_of(changed->begin(), changed->end(), [&](const std::string& id) {
      return bearsOnSeries(memo->state.find(id)) || bearsOnSeries(now.find(id));
    });
    if (same) {
      if (mark != memo->mark) {
        auto moved = std::make_shared<SeriesMemo>(SeriesMemo{mark, zone, std::move(now), memo->series});
        lock_.withLock([&] {
          if (seriesMemo_ == memo) seriesMemo_ = moved;
        });
      }
      return memo->series;
    }
  }
  auto series =
      std::make_shared<const EventSeriesMapping::SeriesList>(EventSeriesMapping::sharedEventSeries(now));
  auto made = std::make_shared<const SeriesMemo>(SeriesMemo{mark, zone, std::move(now), series});
  lock_.withLock([&] { seriesMemo_ = std::move(made); });
  return series;
}

std::uint64_t SyncEngine::stateMark() const {
  return lock_.withLock([this] { return changesStart_ + changes_.size(); });
}

std::optional<std::vector<std::string>> SyncEngine::changedSince(std::uint64_t mark) const {
  return lock_.withLock([&]() -> std::optional<std::vector<std::string>> {
    const std::uint64_t end = changesStart_ + changes_.size();
    if (mark < changesStart_ || mark > end) return std::nullopt;
    return std::vector<std::string>(changes_.begin() + static_cast<std::ptrdiff_t>(mark - changesStart_),
                                    changes_.end());
  });
}

void SyncEngine::changedRecord(const std::string& recordId) {
  if (changes_.size() >= kChangesKept) {
    changedEveryRecord();
    return;
  }
  changes_.push_back(recordId);
}

void SyncEngine::changedEveryRecord() {
  changesStart_ += changes_.size() + 1;
  changes_.clear();
  changes_.shrink_to_fit();
}

void SyncEngine::advanceChain(const LaneEnvelope& envelope) {
  // The chain steps over the lane in seq order, with no gap: an envelope just held goes on the
  // lane's end.
  assert(store_->nextSeq(envelope.lane()) == envelope.seq() + 1);
  stepChain(envelope);
}

void SyncEngine::stepChain(const LaneEnvelope& envelope) {
  Bytes& head = heads_[envelope.lane()];
  head = chainStep(crypto_, std::move(head), envelope.serialise());
  if ((envelope.seq() + 1) % kChainMarkEvery == 0) chainMarks_[envelope.lane()][envelope.seq() + 1] = head;
}

std::string SyncEngine::headAt(const std::string& lane, std::int32_t upTo) const {
  return lock_.withLock([&] {
    const auto base = store_->baseOf(lane);
    Bytes head = base ? fromHex(base->head) : Bytes();
    // Only this lane is read: every other lane is asked for from its end.
    LaneMarks from = store_->highWaterMarks();
    from.put(lane, base ? base->count : 0);
    std::vector<LaneEnvelope> mine;
    for (LaneEnvelope& e : store_->opsSince(from)) {
      if (e.lane() == lane && e.seq() < upTo) mine.push_back(std::move(e));
    }
    std::stable_sort(mine.begin(), mine.end(),
                     [](const auto& a, const auto& b) { return a.seq() < b.seq(); });
    for (const LaneEnvelope& e : mine) head = chainStep(crypto_, std::move(head), e.serialise());
    return toHex(head);
  });
}

void SyncEngine::rebuildChains() {
  lastAsked_.clear();
  std::unordered_map<std::string, std::map<std::int32_t, Bytes>> marks;
  std::unordered_map<std::string, Bytes> heads;
  std::unordered_set<std::string> checked;
  for (const auto& [lane, next] : store_->highWaterMarks()) {
    if (const auto base = store_->baseOf(lane)) {
      heads[lane] = fromHex(base->head);
      checked.insert(lane);
    }
  }
  // Computed aside and swapped in, so that a failure leaves the old chains in place.
  std::swap(heads, heads_);
  std::swap(checked, checkedLanes_);
  std::swap(marks, chainMarks_);
  try {
    // Lane by lane in order of name, each envelope handed over in seq order rather than every
    // lane copied out first.
    std::vector<std::string> lanes;
    for (const auto& [lane, next] : store_->highWaterMarks()) lanes.push_back(lane);
    std::sort(lanes.begin(), lanes.end());
    const auto epochs = keys()->epochs();
    const std::int32_t lowest = *std::min_element(epochs.begin(), epochs.end());
    std::unordered_map<std::string, std::int64_t> uncheckedBytes;
    for (const std::string& lane : lanes) {
      std::size_t held = 0;
      bool current = false;
      std::int64_t bytes = 0;
      store_->forEachHeld(lane, [&](const LaneEnvelope& e) {
        stepChain(e);
        ++held;
        current = current || e.epoch() >= lowest;
        bytes += static_cast<std::int64_t>(e.ciphertext().size());
      });
      if (held == 0) continue;
      if (current) checkedLanes_.insert(lane);
      if (!checkedLanes_.contains(lane)) uncheckedBytes[lane] += bytes;
    }
    uncheckedBytes_ = std::move(uncheckedBytes);
  } catch (...) {
    std::swap(heads, heads_);
    std::swap(checked, checkedLanes_);
    std::swap(marks, chainMarks_);
    throw;
  }
}

}  // namespace vostrelle::sharing::sync
