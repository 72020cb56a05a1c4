// The mailbox round: its entry, the full round over a state document, and the chatty round.
#include "sharing/relay/mailbox_sync.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "base/json/json.h"
#include "base/json/json_parser.h"
#include "logging/logger.h"
#include "sharing/relay/http_client.h"
#include "sharing/sync/record_ids.h"

namespace vostrelle::sharing::relay {

using logger::Logger;
using logger::LogTags;

namespace {

const RelayLanes kNoCursor;

const LogTags& tag() {
  return LogTags::RELAY_MAILBOX;
}

}  // namespace

MailboxSync::MailboxSync(sync::SyncEngine& engine, std::shared_ptr<RelayClient> client,
                         sync::PeerAckLedger peerAckLedger, std::string device, Hooks hooks,
                         std::int64_t roundIntakeBytes)
    : engine_(engine),
      client_(std::move(client)),
      peerAckLedger_(std::move(peerAckLedger)),
      device_(std::move(device)),
      hooks_(std::move(hooks)),
      roundIntakeBytes_(roundIntakeBytes) {
  if (!client_) throw ArgumentError("A mailbox needs a relay client");
}

bool MailboxSync::tolerated(std::string_view what, const std::function<void()>& call,
                            const std::function<void(const std::string&)>& failed) {
  return toleratingFailure(call, [&](const std::exception& e) {
    if (failed) {
      failed(logger::Logger::messageOf(e));
    } else {
      Logger::warning(tag(), "Mailbox: " + std::string(what) + ": " + logger::Logger::messageOf(e));
    }
  });
}

MailboxRound MailboxSync::runOnce(const std::optional<RelayState>& state) {
  if (state) return round(*state);
  std::optional<RelayState> read;
  // A relay that cannot answer its state still gets the round that asks for everything.
  tolerated(
      "", [&] { read = client_->state(); }, [](const std::string&) {});
  return read ? round(*read) : chattyRound();
}

bool MailboxSync::allConfirmed() const {
  return peerAckLedger_.covers(engine_.highWaterMarks());
}

MailboxRound MailboxSync::finish(std::int32_t pulled, std::int32_t pushed, std::int32_t confirmed,
                                 const std::optional<RelaySnapshotMark>& snapshot) const {
  MailboxRound out;
  out.pulled = pulled;
  out.pushed = pushed;
  out.confirmed = confirmed;
  if (snapshot) out.snapshotGeneration = snapshot->generation;
  return out;
}

void MailboxSync::postCursor(const LaneSummaries& cursor) {
  client_->postCursor(device_, cursor, ourWord());
  lastPostedCursor_ = cursor;
}

CursorWord MailboxSync::ourWord() const {
  CursorWord word;
  for (const auto& [lane, at] : engine_.askedParts()) word.lacks.put(lane, LaneLack{at.count, at.head});
  for (const LaneEnvelope& e : engine_.carried()) {
    std::vector<Bytes> list =
        word.carried.find(e.lane()) ? *word.carried.find(e.lane()) : std::vector<Bytes>();
    list.push_back(e.serialise());
    word.carried.put(e.lane(), std::move(list));
  }
  for (const auto& [lane, back] : carryingBack_) word.copies.put(lane, back);
  return word;
}

void MailboxSync::readPartnersWords(const RelayState& state) {
  const std::string own = engine_.lane();
  const bool waiting = engine_.ownLaneWaiting();
  partnersHoldOurs_ = 0;
  ownWordBefore_ = std::exchange(ownWord_, std::nullopt);
  if (const RelayLane* relay = state.lanes.find(own)) ownWord_ = LaneSummary{relay->count, relay->head};
  ownCarried_.clear();
  carryingBack_ = {};
  std::map<std::string, std::pair<sync::LaneBase, bool>> askedOf;  // lane -> (from, asked by its author)
  for (const auto& [device, cursor] : state.cursors) {
    if (device == device_) continue;
    if (const RelayLane* ours = cursor.find(own)) {
      // A partner that holds our lane as we hold it has nothing to carry to us.
      if (ours->count > partnersHoldOurs_ &&
          !engine_.passesThrough(own, LaneSummary{ours->count, ours->head}))
        partnersHoldOurs_ = ours->count;
      // While it waits, what partners hold of our lane is another copy of it.
      if (waiting) appendCopy(*ours, own, ownCarried_);
    }
    // What a partner asks of any lane but ours (its author sends that) is carried from what we
    // hold, the lowest point asked of each lane first.
    const std::string theirs = sync::record_ids::deviceLane(device);
    for (const auto& [lane, asked] : cursor) {
      if (lane == own || !asked.lacks) continue;
      const auto at = askedOf.find(lane);
      if (at == askedOf.end() || asked.lacks->count < at->second.first.count) {
        askedOf.insert_or_assign(
            lane, std::make_pair(sync::LaneBase{asked.lacks->count, asked.lacks->head}, lane == theirs));
      }
    }
  }
  // All we carry goes in one cursor: `SyncEngine::kMostCarried` envelopes of at most
  // `SyncEngine::kMostCarriedBytes`, what we carry of given-up ops included.
  std::size_t envelopes = 0;
  std::size_t bytes = 0;
  for (const LaneEnvelope& e : engine_.carried()) {
    ++envelopes;
    bytes += e.serialise().size();
  }
  for (const auto& entry : askedOf) {
    const std::string& lane = entry.first;
    std::vector<LaneEnvelope> back;
    tolerated("could not read what a partner asks of " + Logger::shown(lane),
              [&] { back = engine_.carryBack(lane, entry.second.first, entry.second.second); });
    std::vector<Bytes> list;
    for (const LaneEnvelope& e : back) {
      Bytes serialised = e.serialise();
      if (envelopes >= sync::SyncEngine::kMostCarried ||
          bytes + serialised.size() > sync::SyncEngine::kMostCarriedBytes)
        break;
      ++envelopes;
      bytes += serialised.size();
      list.push_back(std::move(serialised));
    }
    if (!list.empty()) carryingBack_.put(lane, std::move(list));
  }
}

bool MailboxSync::wordTold(const RelayLanes& posted, const CursorWord& word) {
  for (const auto& [lane, entry] : posted) {
    const LaneLack* lack = word.lacks.find(lane);
    if (entry.lacks.has_value() != (lack != nullptr)) return false;
    if (lack && !(*entry.lacks == *lack)) return false;
    const std::vector<Bytes>* carried = word.carried.find(lane);
    if (entry.carried != (carried ? *carried : std::vector<Bytes>())) return false;
    const std::vector<Bytes>* copy = word.copies.find(lane);
    if (entry.copy != (copy ? *copy : std::vector<Bytes>())) return false;
  }
  const auto told = [&](const std::string& lane) { return posted.find(lane) != nullptr; };
  return std::all_of(word.lacks.begin(), word.lacks.end(), [&](const auto& l) { return told(l.first); }) &&
         std::all_of(word.carried.begin(), word.carried.end(),
                     [&](const auto& c) { return told(c.first); }) &&
         std::all_of(word.copies.begin(), word.copies.end(), [&](const auto& c) { return told(c.first); });
}

void MailboxSync::appendCopy(const RelayLane& entry, const std::string& lane,
                             std::vector<LaneEnvelope>& out) {
  for (std::size_t i = 0; i < entry.copy.size() && i < sync::SyncEngine::kMostCarried; ++i) {
    try {
      LaneEnvelope envelope = LaneEnvelope::deserialise(entry.copy[i]);
      if (envelope.lane() == lane) out.push_back(std::move(envelope));
    } catch (const std::exception&) {
      // Not an envelope: nothing to take.
    }
  }
}

void MailboxSync::takeAnswers(const RelayState& state) {
  const auto waiting = engine_.waitingLanes();
  if (waiting.empty()) return;
  const LaneMarks held = engine_.highWaterMarks();
  std::set<std::string> taken;  // one answer a lane a round: the next starts where this one ends
  for (const auto& [device, cursor] : state.cursors) {
    if (device == device_) continue;
    for (const auto& [lane, entry] : cursor) {
      if (entry.copy.empty() || lane == engine_.lane() || !waiting.contains(lane) || taken.contains(lane))
        continue;
      // A run that goes on from where our copy ends is the lane as the partner holds it past the
      // point we asked from (it answers only where its copy passes through ours): it goes on the
      // lane, checked as anything the relay serves, and the lane is read again from its new end.
      std::vector<LaneEnvelope> run;
      appendCopy(entry, lane, run);
      const std::int32_t* next = held.find(lane);
      if (run.empty() || run.front().seq() != (next ? *next : 0)) continue;
      for (std::size_t i = 1; i < run.size(); ++i) {
        if (run[i].seq() != run[i - 1].seq() + 1) {
          run.erase(run.begin() + static_cast<std::ptrdiff_t>(i), run.end());
          break;
        }
      }
      bool took = false;
      tolerated("could not take in what a partner holds of " + Logger::shown(lane),
                [&] { took = engine_.ingest(run).fresh > 0; });
      if (took) taken.insert(lane);
      waitFetched_.erase(lane);
    }
  }
}

void MailboxSync::takeCarried(const RelayState& state) {
  std::vector<LaneEnvelope> envelopes;
  for (const auto& [device, cursor] : state.cursors) {
    if (device == device_) continue;
    for (const auto& [lane, entry] : cursor) {
      // Our own lane's wait until it goes on, as they are placed on it again.
      if (lane == engine_.lane() && engine_.ownLaneWaiting()) continue;
      for (const Bytes& bytes : entry.carried) {
        // Each carried envelope is read once per process: a cursor that carries the same ones
        // round after round costs nothing more (bounded, as a relay may make up any).
        if (carriedSeen_.contains(bytes)) continue;
        if (carriedSeen_.size() >= kMostCarriedSeen) carriedSeen_.clear();
        carriedSeen_.insert(bytes);
        try {
          LaneEnvelope envelope = LaneEnvelope::deserialise(bytes);
          if (envelope.lane() == lane) envelopes.push_back(std::move(envelope));
        } catch (const std::exception&) {
          // Not an envelope: nothing to take.
        }
      }
    }
  }
  if (envelopes.empty()) return;
  tolerated("could not take in what a partner carried", [&] { engine_.takeCarried(envelopes); });
}

std::vector<LaneEnvelope> MailboxSync::missingOnRelay(const LaneSummaries& relay) const {
  LaneMarks counts;
  for (const auto& [lane, summary] : relay) counts.put(lane, summary.count);
  // Our lane goes up from where the relay's copy ends, or, where that lies below where ours
  // begins, from our start: a relay whose count was stale takes them, and one that refuses them
  // has our ops move on to follow its copy (`replaceOurLane`).
  const std::string own = engine_.lane();
  const std::int32_t start = engine_.laneStart(own);
  const std::int32_t* count = counts.find(own);
  if (start > 0 && (!count || *count < start)) counts.put(own, start);
  return engine_.opsSince(counts);
}

std::vector<LaneEnvelope> MailboxSync::worthUploading(std::vector<LaneEnvelope> outgoing,
                                                      const std::set<std::string>& apart) const {
  if (apart.empty()) return outgoing;
  for (const std::string& lane : apart) {
    Logger::warning(tag(),
                    "Mailbox: the relay's copy of " + logger::Logger::shown(lane) +
                        " does not pass through ours; not adding to it",
                    "out");
  }
  std::erase_if(outgoing, [&](const LaneEnvelope& e) { return apart.contains(e.lane()); });
  return outgoing;
}

void MailboxSync::afterPull(const LaneSummaries& toFetch, bool whole, const Ahead& ahead,
                            LaneCopyPlan& plan) {
  const LaneSummaries held = engine_.heldSummaries();
  for (const auto& [lane, relay] : toFetch) {
    LaneCopyView view = viewOf(lane, held, relay, LaneCopyStage::Fetched);
    // Read to its end, a copy the relay states longer than ours served nothing more that continues
    // ours: what it states of the lane beyond that is its word alone.
    view.readToEnd = whole;
    view.meetsOurs = !whole || view.held.count >= relay.count;
    actOn(lane, view, plan);
    if (whole && decideLaneCopy(view) == LaneCopyAction::Wait) {
      const auto drained = relayDrained_.find(lane);
      waitFetched_[lane] = {relay.count, relay.head, drained == relayDrained_.end() ? 0 : drained->second};
    }
    const auto served = ahead.find(lane);
    if (served == ahead.end() || decideLaneCopy(view) != LaneCopyAction::Wait) continue;
    const std::string& name = lane;
    tolerated("could not keep what the relay serves of " + Logger::shown(lane) + " beyond our copy",
              [&] { engine_.keepAhead(name, served->second); });
  }
}

std::int32_t MailboxSync::pull(MailboxTransport& transport, LaneCopyPlan& plan) {
  if (plan.toFetch.empty()) return 0;
  const LaneMarks fetchFrom = std::move(plan.fetchFrom);
  const LaneSummaries toFetch = std::move(plan.toFetch);
  plan.fetchFrom = LaneMarks();
  plan.toFetch = LaneSummaries();
  // What the round takes in is made durable together, once, before anything can tell the relay
  // it is held (the cursor goes later). A round ended by a failure still stores what arrived
  // whole; a commit that fails then gives way to that failure, having taken the intake back.
  struct Group {
    sync::SyncEngine& engine;
    bool open = true;
    void commit() {
      open = false;
      engine.commitIngested();
    }
    ~Group() {
      if (!open) return;
      try {
        engine.commitIngested();
      } catch (const std::exception&) {
        // Logged by the engine; the failure under way ends the round.
      }
    }
  };
  engine_.deferIngested();
  Group group{engine_};
  std::vector<LaneEnvelope> piece;
  std::int64_t pieceBytes = 0;
  std::int64_t taken = 0;
  std::int32_t pulled = 0;
  auto ingest = [&] {
    std::vector<LaneEnvelope> envelopes;
    envelopes.swap(piece);
    pieceBytes = 0;
    engine_.ingest(envelopes);
    pulled += static_cast<std::int32_t>(envelopes.size());
  };
  bool whole = true;
  // Each lane goes on only from its end as held, one envelope after the other: one served beyond
  // the next position (from above where it was asked, or past one left out) continues nothing we
  // hold, and neither does anything after it in the same answer.
  std::map<std::string, std::int32_t> next;
  for (const auto& [lane, from] : fetchFrom) next.emplace(lane, from);
  Ahead beyond;
  try {
    whole = transport.fetchOpsSince(fetchFrom, toFetch, [&](LaneEnvelope envelope, std::size_t frameSize) {
      const auto at = next.find(envelope.lane());
      if (at != next.end()) {
        if (envelope.seq() > at->second) at->second = std::numeric_limits<std::int32_t>::max();
        if (at->second == std::numeric_limits<std::int32_t>::max()) {
          taken += static_cast<std::int64_t>(frameSize);
          beyond[envelope.lane()].push_back(std::move(envelope));
          return taken < roundIntakeBytes_;
        }
        if (envelope.seq() == at->second) ++at->second;
      }
      piece.push_back(std::move(envelope));
      pieceBytes += static_cast<std::int64_t>(frameSize);
      taken += static_cast<std::int64_t>(frameSize);
      if (piece.size() >= kIngestPieceEnvelopes || pieceBytes >= kIngestPieceBytes) ingest();
      return taken < roundIntakeBytes_;
    });
  } catch (const HttpClosedException&) {
    throw;
  } catch (...) {
    // What arrived whole before the failure is kept; the failure still ends the round.
    ingest();
    throw;
  }
  ingest();
  afterPull(toFetch, whole, beyond, plan);
  group.commit();
  if (!whole) {
    Logger::debug(
        tag(), "Mailbox: took in " + std::to_string(taken) + " bytes, this round's share; the rest follows",
        "in");
  }
  Logger::debug(tag(), "Mailbox: pulled " + std::to_string(pulled) + " op(s) from the relay", "in");
  return pulled;
}

MailboxRound MailboxSync::round(const RelayState& state) {
  const std::string own = engine_.lane();

  // A device the relay removed is no member until it is paired again: the round asks nothing
  // more of the relay and tells the caller when the removal happened.
  if (const std::int64_t* at = state.removed.find(device_)) {
    Logger::warning(
        tag(),
        "Mailbox: the relay removed this device after 180 days without syncing; pair again to carry on");
    MailboxRound out;
    out.removedAtMillis = *at;
    return out;
  }

  readPartnersWords(state);
  takeAnswers(state);
  relayDrained_.clear();
  for (const auto& [lane, relayLane] : state.lanes) relayDrained_[lane] = relayLane.drained;

  // Each lane's copy on the relay is judged as the relay states it: what to pull, what to read
  // back of our lane, which copies that forked from ours to take in.
  MailboxTransport transport(*client_);
  LaneSummaries relaySummaries;
  for (const auto& [lane, relayLane] : state.lanes)
    relaySummaries.put(lane, LaneSummary{relayLane.count, relayLane.head});
  LaneCopyPlan plan = planCopies(relaySummaries);
  const bool fetching = !plan.toFetch.empty();

  // The membership log is exchanged when the relay's moved since we last looked, or ours
  // differs from what we last published.
  bool membershipWanted = state.membershipHead != lastMembershipHead_;
  if (!membershipWanted) {
    const auto ours = hooks_.localMembershipLog();
    membershipWanted = ours && ours != lastPublishedMembership_;
  }

  // Partners' cursors are folded into the acknowledgement ledger on every round, also on one
  // that ends without another request below.
  RelayCursors partnerCursors;
  for (const auto& [device, cursor] : state.cursors) {
    LaneSummaries summaries;
    for (const auto& [lane, relayLane] : cursor)
      summaries.put(lane, LaneSummary{relayLane.count, relayLane.head});
    partnerCursors.put(device, std::move(summaries));
  }
  const std::int32_t confirmed = foldCursors(partnerCursors);

  // The pull comes first; then, against all it brought, our lane is read back, the copies that
  // forked from ours are taken in, and a partner rejoining after its removal gets our lane whole,
  // so that nothing placed again is judged against a state that misses what the relay holds.
  const std::int32_t pulled = pull(transport, plan);
  readBackOurLane(plan);
  takeCopies(plan);
  const bool resent = resendForRejoiners(state);
  takeCarried(state);

  // What the relay lacks of what we hold.
  std::vector<LaneEnvelope> outgoing = worthUploading(missingOnRelay(relaySummaries), plan.apart);

  // Our cursor goes up when it tells the relay something new, or the relay holds none of ours, or
  // one that does not tell where we lack a lane.
  const RelayLanes* posted = state.cursors.find(device_);
  const bool cursorKnown = posted != nullptr;
  if (!cursorKnown) posted = &kNoCursor;
  bool cursorWanted = cursorWorthPosting(ourCursor()) || !cursorKnown;
  // Our requests ride in our cursor: it goes up when the relay's copy of it does not carry them
  // as they stand.
  cursorWanted = cursorWanted || !wordTold(*posted, ourWord());

  // A partner (`partnerDevices`) whose cursor stops short of where the relay drained our lane
  // cannot fetch the rest of it from the relay any more: our lane then goes up whole, unless it
  // just did for a rejoining partner, or begins at a base (then it cannot go up whole, and what
  // we write goes up as ever). A cursor is anyone's word, and one may stay behind, be replayed or
  // be made up round after round: for each partner our lane goes up whole again only after twice
  // as long as the wait before (`wholeFor_`), so that over any time it goes up whole a number of
  // times that grows only with its logarithm.
  loadWholeUploads();
  if (wholeUnkept_) keepWholeUploads();
  const std::int64_t now = hooks_.now();
  bool stranded = false;
  std::vector<std::string> strandedNow;
  const RelayLane* ownRelay = state.lanes.find(own);
  if (!resent && ownRelay && ownRelay->drained != 0 && !state.cursors.empty() &&
      engine_.laneStart(own) == 0) {
    const auto partners = hooks_.partnerDevices();
    for (const auto& [device, cursor] : state.cursors) {
      if (device == device_ || !partners.contains(device)) continue;
      const RelayLane* theirs = cursor.find(own);
      if (!((!theirs && ownRelay->drained >= 1) || (theirs && theirs->count < ownRelay->drained))) continue;
      const auto last = wholeFor_.find(device);
      if (last == wholeFor_.end() ||
          now - last->second.atMillis >= (kFirstWholeWaitMillis << std::min(last->second.times - 1, 30))) {
        stranded = true;
        strandedNow.push_back(device);
      }
    }
  }

  // With nothing fetched, sent, exchanged or posted, the round ends here without another request.
  if (!fetching && outgoing.empty() && !membershipWanted && !cursorWanted && !stranded) {
    return finish(0, 0, confirmed, state.snapshot);
  }

  // What the relay took, not what was offered, is what counts as pushed.
  std::int32_t pushed = 0;
  if (stranded) {
    std::vector<LaneEnvelope> others;
    for (const LaneEnvelope& e : outgoing) {
      if (e.lane() != own) others.push_back(e);
    }
    pushed += replaceOurLane(transport, true);
    for (const std::string& device : strandedNow) {
      if (!wholeFor_.contains(device) && wholeFor_.size() >= kMostWholePartners) continue;
      WholeUploads& whole = wholeFor_[device];
      whole.atMillis = now;
      ++whole.times;
    }
    keepWholeUploads();
    pushed += pushOrRepair(transport, others);
  } else if (!outgoing.empty()) {
    pushed = pushOrRepair(transport, outgoing);
    Logger::debug(tag(), "Mailbox: uploaded " + std::to_string(pushed) + " op(s)", "out");
  }

  if (membershipWanted) {
    exchangeMembership();
    lastMembershipHead_ = state.membershipHead;
  }

  // A pull moved our cursor; it goes up only if that tells the relay something new.
  if (cursorWanted || pulled >= 1) {
    const LaneSummaries cursor = ourCursor();
    if (cursorWanted || cursorWorthPosting(cursor)) postCursor(cursor);
  }

  // Partners are woken only when the relay took something of ours.
  ringIfPushed(pushed);
  return finish(pulled, pushed, confirmed, state.snapshot);
}

void MailboxSync::loadWholeUploads() {
  if (wholeLoaded_) return;
  wholeLoaded_ = true;
  const auto text = hooks_.loadWholeUploads();
  if (!text) return;
  // One that does not read counts as none: at most one whole upload more for each partner.
  try {
    const json::Json kept = json::parseJson(*text, "whole uploads of our lane");
    const auto& partners = kept.at("partners");
    if (!partners.is_object()) return;
    std::map<std::string, WholeUploads> read;
    for (const auto& [device, entry] : partners.items()) {
      if (read.size() >= kMostWholePartners) break;
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer() ||
          !entry[1].is_number_integer())
        return;
      const auto times = entry[0].get<std::int64_t>();
      if (times < 1 || times > 64) return;
      read[device] = WholeUploads{static_cast<int>(times), entry[1].get<std::int64_t>()};
    }
    wholeFor_ = std::move(read);
  } catch (const std::exception&) {
    // As none.
  }
}

void MailboxSync::keepWholeUploads() {
  json::Json partners = json::Json::object();
  for (const auto& [device, whole] : wholeFor_)
    partners[device] = json::Json::array({whole.times, whole.atMillis});
  wholeUnkept_ = !hooks_.keepWholeUploads(json::Json{{"partners", std::move(partners)}}.dump());
}

LaneSummaries MailboxSync::ourCursor() const {
  LaneSummaries cursor = engine_.laneSummaries();
  // A request rides in the entry of its lane, which needs one: where the lane is not checked, the
  // entry tells the point asked from, nothing held included.
  for (const auto& [lane, at] : engine_.askedParts()) {
    if (!cursor.find(lane)) cursor.put(lane, LaneSummary{at.count, at.head});
  }
  // What it carries rides in the entry of its lane too.
  std::vector<std::string> carrying;
  for (const LaneEnvelope& e : engine_.carried()) carrying.push_back(e.lane());
  for (const auto& [lane, back] : carryingBack_) carrying.push_back(lane);
  if (std::any_of(carrying.begin(), carrying.end(),
                  [&](const std::string& lane) { return !cursor.find(lane); })) {
    const LaneSummaries held = engine_.heldSummaries();
    for (const std::string& lane : carrying) {
      if (cursor.find(lane)) continue;
      const LaneSummary* summary = held.find(lane);
      cursor.put(lane, summary ? *summary : LaneSummary{});
    }
  }
  return cursor;
}

MailboxRound MailboxSync::chattyRound() {
  MailboxTransport transport(*client_);
  LaneCopyPlan plan = planCopies(client_->laneSummaries());
  const std::int32_t pulled = pull(transport, plan);
  readBackOurLane(plan);
  takeCopies(plan);

  const LaneSummaries now = client_->laneSummaries();
  const auto outgoing = worthUploading(missingOnRelay(now), plan.apart);
  const std::int32_t pushed = pushOrRepair(transport, outgoing);
  Logger::debug(tag(), "Mailbox: uploaded " + std::to_string(pushed) + " op(s)", "out");

  exchangeMembership();

  const LaneSummaries cursor = ourCursor();
  if (!lastPostedCursor_ || !(*lastPostedCursor_ == cursor)) postCursor(cursor);
  const std::int32_t confirmed = foldPartnerCursors();
  if (!allConfirmed()) Logger::warning(tag(), "Mailbox: partner has not confirmed every local op yet", "out");

  ringIfPushed(pushed);
  return finish(pulled, pushed, confirmed, std::nullopt);
}

}  // namespace vostrelle::sharing::relay
