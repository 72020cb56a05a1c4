// Parts of lanes a device lacks: a lane drained by the relay beyond what a restored device holds
// of it, asked for again from its author.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "kiv/crypto/crypto_exception.h"
#include "sharing/sync/lane_chain.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync {

std::vector<const LaneSummaries::Entry*> byLaneName(const LaneSummaries& cursor) {
  std::vector<const LaneSummaries::Entry*> sorted;
  sorted.reserve(cursor.size());
  for (const auto& entry : cursor) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

void SyncEngine::lacksFrom(const std::string& laneName, std::int32_t count) {
  if (store_->lacking().contains(laneName)) return;
  store_->setLacking(laneName, LaneBase{count, headAt(laneName, count)});
}

std::map<std::string, LaneBase> SyncEngine::askedParts() const {
  return lock_.withLock([&] {
    std::map<std::string, LaneBase> out;
    for (const auto& [laneName, wait] : waiting_) {
      if (laneName == lane()) continue;
      const std::int32_t held = store_->nextSeq(laneName);
      out.emplace(laneName, LaneBase{held, headAt(laneName, held)});
    }
    if (ownWaitSince_) {
      const std::int32_t held = store_->nextSeq(lane());
      out.emplace(lane(), LaneBase{held, headAt(lane(), held)});
    }
    return out;
  });
}

bool SyncEngine::laneWaits(const std::string& laneName, std::int32_t from) {
  return lock_.withLock([&] {
    const auto [at, fresh] = waiting_.try_emplace(laneName, WaitingLane{from, clock_()});
    at->second.from = from;
    if (laneName != lane()) lacksFrom(laneName, store_->nextSeq(laneName));
    return fresh;
  });
}

std::int32_t SyncEngine::keepAhead(const std::string& laneName, const std::vector<LaneEnvelope>& served) {
  return lock_.withLock([&] {
    if (laneName == lane()) return 0;
    const std::int32_t next = store_->nextSeq(laneName);
    std::set<std::pair<std::int32_t, Bytes>> kept;
    for (const LaneEnvelope& e : store_->kept(laneName)) kept.emplace(e.seq(), e.serialise());
    std::vector<LaneEnvelope> ahead;
    for (const LaneEnvelope& e : served) {
      if (e.lane() != laneName || e.seq() <= next || e.calendarId() != store_->calendarId()) continue;
      if (kept.contains({e.seq(), e.serialise()})) continue;
      try {
        if (!openOp(e).syncOp()) continue;
      } catch (const kiv::CryptoException&) {
        continue;  // not its author's to this device
      }
      ahead.push_back(e);
    }
    if (ahead.empty()) return 0;
    lacksFrom(laneName, next);
    store_->keep(ahead);
    rebuildState();
    return static_cast<std::int32_t>(ahead.size());
  });
}

std::optional<SyncEngine::WaitingLane> SyncEngine::laneGoesOn(const std::string& laneName) {
  return lock_.withLock([&]() -> std::optional<WaitingLane> {
    const auto at = waiting_.find(laneName);
    if (at == waiting_.end()) return std::nullopt;
    const WaitingLane ended = at->second;
    waiting_.erase(at);
    return ended;
  });
}

std::map<std::string, SyncEngine::WaitingLane> SyncEngine::waitingLanes() const {
  return lock_.withLock([&] { return waiting_; });
}

std::vector<LaneEnvelope> SyncEngine::carried() const {
  return lock_.withLock([&] { return offLanes_; });
}

std::int32_t SyncEngine::takeCarried(const std::vector<LaneEnvelope>& envelopes) {
  if (envelopes.empty()) return 0;
  return lock_.withLock([&] {
    std::vector<LaneEnvelope> taking;
    std::vector<LaneEnvelope> ours;
    std::set<Bytes> seen;
    for (const LaneEnvelope& e : envelopes) {
      if (e.calendarId() != store_->calendarId() || e.lane().empty()) continue;
      Bytes bytes = e.serialise();
      if (!seen.insert(bytes).second) continue;
      if (const auto held = store_->envelopeAt(e.lane(), e.seq()); held && held->serialise() == bytes)
        continue;
      const auto kept = store_->kept(e.lane());
      if (std::any_of(kept.begin(), kept.end(),
                      [&](const LaneEnvelope& k) { return k.serialise() == bytes; }))
        continue;
      try {
        if (!openOp(e).syncOp()) continue;
      } catch (const std::exception&) {
        continue;  // not its author's to this device
      }
      (e.lane() == lane() ? ours : taking).push_back(e);
    }
    if (taking.empty() && ours.empty()) return 0;
    if (!taking.empty()) store_->keep(taking);
    if (!ours.empty()) placeCarriedBack(ours);
    rebuildState();
    return static_cast<std::int32_t>(taking.size() + ours.size());
  });
}

bool SyncEngine::ownLaneWaits() {
  return lock_.withLock([&] {
    if (!ownWaitSince_) {
      // A floor raised less than two waits ago was raised when this device found it lacks part of
      // its lane (a wait began, and the daemon started again since): the wait goes on, or stays
      // over, from then, and the floor already lies above every op it lost.
      const std::int64_t now = clock_();
      const std::int64_t floor = store_->counterFloor(lane());
      if (floor <= now && now - floor < 2 * kOwnLaneWaitMillis) {
        ownWaitSince_ = floor;
      } else {
        raiseCounterFloor(state_.greatestCounter().value_or(0));
        ownWaitSince_ = now;
      }
    }
    return clock_() - *ownWaitSince_ < kOwnLaneWaitMillis;
  });
}

bool SyncEngine::ownLaneWaiting() const {
  return lock_.withLock([&] { return ownWaitSince_.has_value(); });
}

void SyncEngine::ownLaneGoesOn() {
  lock_.withLock([&] { ownWaitSince_.reset(); });
}

std::int32_t SyncEngine::takeOwnCopy(const std::vector<LaneEnvelope>& carried, const LaneSummary& end) {
  const std::string own = lane();
  std::vector<LaneEnvelope> offered;
  bool reachesEnd = false;
  bool belowBase = false;
  lock_.withLock([&] {
    const std::int32_t start = laneStart(own);
    const std::int32_t next = store_->nextSeq(own);
    // Partners may carry more than one envelope of ours for a seq: our lane as they hold it, and
    // ours given up for another copy of it, which they keep and carry too.
    std::map<std::int32_t, std::vector<const LaneEnvelope*>> bySeq;
    std::set<Bytes> seen;
    for (const LaneEnvelope& e : carried) {
      if (e.lane() == own && e.calendarId() == store_->calendarId() && e.seq() < end.count &&
          seen.insert(e.serialise()).second)
        bySeq[e.seq()].push_back(&e);
    }
    const auto first = bySeq.lower_bound(start);
    if (first == bySeq.end() && !(start > 0 && bySeq.contains(0))) return;
    std::int32_t seq = first == bySeq.end() ? end.count : first->first;
    // What both copies hold alike is no part of what we lack.
    for (; seq < next && bySeq.contains(seq); ++seq) {
      const auto held = store_->envelopeAt(own, seq);
      const auto& those = bySeq.at(seq);
      if (!held || std::none_of(those.begin(), those.end(),
                                [&](const LaneEnvelope* e) { return held->serialise() == e->serialise(); }))
        break;
    }
    // The run that takes our lane up to the relay's end is the one whose chain ends at its head:
    // followed seq by seq over every head the envelopes carried so far lead to, at most
    // `kMostCarried` of them, as no more are carried for a seq by one partner. Where our lane
    // begins at a base (taken from the relay's word, which a later copy of the relay can belie),
    // a run from seq 0 that reaches that head is our lane as we signed it below our base too.
    struct Step {
      Bytes head;
      std::vector<const LaneEnvelope*> run;
    };
    auto runToEnd = [&](std::int32_t from, Bytes below) -> std::vector<const LaneEnvelope*> {
      std::vector<Step> steps{{std::move(below), {}}};
      for (std::int32_t at = from; at < end.count && !steps.empty(); ++at) {
        const auto those = bySeq.find(at);
        if (those == bySeq.end()) return {};
        std::vector<Step> after;
        std::set<Bytes> heads;
        for (const Step& step : steps) {
          for (const LaneEnvelope* e : those->second) {
            Bytes head = chainStep(crypto_, step.head, e->serialise());
            if (after.size() >= kMostCarried || !heads.insert(head).second) continue;
            std::vector<const LaneEnvelope*> run = step.run;
            run.push_back(e);
            after.push_back({std::move(head), std::move(run)});
          }
        }
        steps = std::move(after);
      }
      for (Step& step : steps) {
        if (from < end.count && toHex(step.head) == end.head) return std::move(step.run);
      }
      return {};
    };
    auto run = seq <= next ? runToEnd(seq, fromHex(headAt(own, seq))) : std::vector<const LaneEnvelope*>();
    if (run.empty() && start > 0 && bySeq.contains(0)) {
      run = runToEnd(0, Bytes());
      belowBase = !run.empty();
    }
    if (!run.empty()) {
      for (const LaneEnvelope* e : run) offered.push_back(*e);
      reachesEnd = true;
      if (!belowBase) return;
      // Our lane becomes the run, each envelope of it one we sealed, and what we hold of ours above
      // our base goes on after it as partners' carry would place it (`placeCarriedBack`), kept
      // first: nothing we hold is lost.
      try {
        for (const LaneEnvelope& e : offered) (void)openedOf(e);
      } catch (const SyncException&) {
        offered.clear();
        return;
      }
      std::vector<LaneEnvelope> held;
      for (std::int32_t at = start; at < next; ++at) {
        if (auto e = store_->envelopeAt(own, at)) held.push_back(std::move(*e));
      }
      store_->keep(held);
      rewriteLane([&] { store_->restartAt(own, std::nullopt, offered); });
      placeCarriedBack(std::move(held));
      rebuildState();
      return;
    }
    // Short of the relay's end, only a run that continues our lane as it ends is of use.
    if (seq > next) return;
    for (auto at = bySeq.find(seq); at != bySeq.end() && at->first == seq; ++at, ++seq)
      offered.push_back(*at->second.front());
    if (offered.empty() || offered.front().seq() != next || seq == end.count) offered.clear();
  });
  if (offered.empty()) return 0;
  if (belowBase) return static_cast<std::int32_t>(offered.size());
  if (!reachesEnd) {
    ingest(offered);
    return static_cast<std::int32_t>(offered.size());
  }
  if (!continuesTo(own, offered, end)) return 0;
  takeLaneCopy(offered, end);
  return static_cast<std::int32_t>(offered.size());
}

std::vector<LaneEnvelope> SyncEngine::carryBack(const std::string& laneName, const LaneBase& from,
                                                bool toAuthor) const {
  if (laneName == lane()) return {};
  const bool passes = from.count > 0 && passesThrough(laneName, LaneSummary{from.count, from.head});
  return lock_.withLock([&] {
    std::vector<LaneEnvelope> out;
    const std::int32_t start = laneStart(laneName);
    const std::int32_t next = store_->nextSeq(laneName);
    std::size_t bytes = 0;
    auto fits = [&](const LaneEnvelope& e) {
      const std::size_t size = e.serialise().size();
      if (out.size() >= kMostCarried || bytes + size > kMostCarriedBytes) return false;
      bytes += size;
      return true;
    };
    if (passes || from.count == 0) {
      for (std::int32_t seq = std::max(from.count, start); seq < next; ++seq) {
        const auto e = store_->envelopeAt(laneName, seq);
        if (!e || !fits(*e)) break;
        out.push_back(*e);
      }
      return out;
    }
    if (!toAuthor) return out;
    for (std::int32_t seq = next - 1; seq >= start; --seq) {
      const auto e = store_->envelopeAt(laneName, seq);
      if (!e || !fits(*e)) break;
      out.push_back(*e);
    }
    std::reverse(out.begin(), out.end());
    return out;
  });
}

}  // namespace vostrelle::sharing::sync
