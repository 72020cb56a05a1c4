// Keeping the relay's copy of the own lane whole: reading it back when the relay holds more
// of it than the engine, comparing every lane, and replacing the relay's copy of the own lane,
// but only where it is a prefix of ours or an old copy holding nothing we lack. Where the two
// copies fork, the relay's is taken in and our ops it lacks are authored again after it, so that
// neither copy loses an op; where a partner holds a history of our lane we lack, the relay's
// copy is cleared for that partner to fill.
#include <algorithm>

#include "daemon/logger.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/sync/models/state_checkpoint.h"
#include "sharing/sync/sharing_log.h"
#include "sharing/sync/sharing_trace.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::relay {

using logger::Logger;
using logger::LogTags;
using sync::SharingTrace;

namespace {

std::int32_t countIn(const LaneMarks& marks, const std::string& lane) {
  const std::int32_t* count = marks.find(lane);
  return count ? *count : 0;
}

}  // namespace

void MailboxSync::checkRelayIntegrity(const LaneSummaries& relaySummaries) {
  catchUpOnOurLane(relaySummaries);
  const std::string own = engine_.lane();
  // Ops written above a start the relay holds nothing at could never be taken there.
  const LaneSummary* relayOwn = relaySummaries.find(own);
  if (engine_.laneStart(own) < countIn(engine_.highWaterMarks(), own)) {
    (void)restartWhereTheRelayStands(relayOwn ? *relayOwn : LaneSummary{});
  }
  const LaneSummaries ours = engine_.laneSummaries();
  for (const auto& [lane, relay] : relaySummaries) {
    const LaneSummary* mine = ours.find(lane);
    if (!mine) continue;
    // The relay's copy of our own lane is sound only where ours passes through its end.
    const bool diverged = (mine->count == relay.count && mine->head != relay.head) ||
                          (lane == own && relay.count != mine->count && !engine_.passesThrough(own, relay));
    if (!diverged) continue;
    const std::string shown = SharingLog::shown(lane);
    MailboxLog::e("Mailbox: relay's copy of " + shown + " disagrees (ours " + std::to_string(mine->count) +
                  "/" + mine->head.substr(0, 8) + ", relay " + std::to_string(relay.count) + "/" +
                  SharingLog::shown(relay.head.substr(0, 8)) + ")");
    SharingTrace::session("divergence", "relay's copy of " + shown + " diverged");
    if (lane == own) {
      MailboxTransport transport(*client_);
      replaceOurLane(transport);
    }
  }
}

void MailboxSync::catchUpOnOurLane(const LaneSummaries& relaySummaries) {
  const std::string own = engine_.lane();
  const LaneSummary* relay = relaySummaries.find(own);
  if (!relay) return;
  const std::int32_t before = countIn(engine_.highWaterMarks(), own);
  if (before >= relay->count) return;
  std::vector<LaneEnvelope> fetched;
  try {
    fetched = client_->fetchSince(own, before);
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    Logger::warning(LogTags::RELAY_MAILBOX,
                    "Mailbox: could not read our own lane back: " + MailboxLog::messageOf(e));
    return;
  }
  // Read back from where our lane ends, the relay's copy is ours only where it chains on from
  // it to the relay's head; one that does not is another history, which the integrity check
  // takes in whole rather than its tail onto ours.
  const bool fromOurEnd = !fetched.empty() && fetched.front().seq() == before && before > 0;
  if (fromOurEnd && !engine_.continuesTo(own, fetched, *relay)) {
    MailboxLog::e("Mailbox: the relay's copy of our lane does not continue ours from seq " +
                  std::to_string(before));
    return;
  }
  engine_.ingest(fetched);
  const bool startsBeyond =
      fetched.empty() || std::min_element(fetched.begin(), fetched.end(), [](const auto& a, const auto& b) {
                           return a.seq() < b.seq();
                         })->seq() > before;
  const bool startsEmpty = countIn(engine_.highWaterMarks(), own) == 0 && startsBeyond;
  // The relay's word is the lane's start only where a lane can start and still grow.
  if (startsEmpty && !sync::LaneBase{relay->count, relay->head}.wellFormed()) {
    Logger::warning(LogTags::RELAY_MAILBOX, "Mailbox: not starting our own lane at the relay's " +
                                                std::to_string(relay->count) + "/" +
                                                SharingLog::shown(relay->head.substr(0, 8)) +
                                                ": that is no place a lane can start at");
  } else if (startsEmpty) {
    sync::models::StateCheckpoint checkpoint;
    checkpoint.lanes.put(own, sync::models::CheckpointLane{relay->count, relay->head});
    engine_.seed(checkpoint);
    // The ops read back now sit below the lane's new base, where the engine applies them
    // without storing them: their stamps enter the state, so the next change this device
    // makes is stamped above every one it made before and no stamp is used twice.
    if (!fetched.empty()) engine_.ingest(fetched);
  }
  const std::int32_t after = countIn(engine_.highWaterMarks(), own);
  Logger::debug(LogTags::RELAY_MAILBOX, "Mailbox: caught up on our own lane from " + std::to_string(before) +
                                            " to " + std::to_string(after) + " of the relay's " +
                                            std::to_string(relay->count));
  SharingTrace::session("own_lane_caught_up", "our lane went from " + std::to_string(before) + " to " +
                                                  std::to_string(after) + " of " +
                                                  std::to_string(relay->count));
}

std::vector<LaneEnvelope> MailboxSync::ourLane() const {
  std::vector<LaneEnvelope> ops = engine_.opsSince(LaneMarks());
  std::erase_if(ops, [own = engine_.lane()](const LaneEnvelope& e) { return e.lane() != own; });
  return ops;
}

std::int32_t MailboxSync::replaceOurLane(MailboxTransport& transport) {
  const std::string own = engine_.lane();
  const std::vector<LaneEnvelope> ops = ourLane();
  const auto n = static_cast<std::int32_t>(ops.size());
  const LaneSummaries heldSummaries = engine_.heldSummaries();
  const LaneSummary* held = heldSummaries.find(own);
  const std::int32_t firstSeq = ops.empty() ? (held ? held->count : 0) : ops.front().seq();

  // What the relay holds of the lane right now decides whether a replacement loses nothing.
  LaneSummary relay;
  try {
    const LaneSummaries summaries = client_->laneSummaries();
    if (const LaneSummary* copy = summaries.find(own)) relay = *copy;
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    repairFailed(MailboxLog::messageOf(e));
    return 0;
  }
  if (!engine_.passesThrough(own, relay)) {
    takeRelaysCopy(transport, relay, firstSeq);
    return 0;
  }
  if (firstSeq != 0 && restartWhereTheRelayStands(relay)) {
    try {
      return transport.upload(ourLane());
    } catch (const RelayLaneGap&) {
      repairFailed("the relay refused our lane from seq " + std::to_string(relay.count));
      return 0;
    }
  }
  if (firstSeq != 0) {
    repairFailed("the relay holds " + std::to_string(relay.count) +
                 " op(s) of it and this device can upload " + std::to_string(n) + " from seq " +
                 std::to_string(firstSeq) + "; both copies are kept");
    return 0;
  }
  return uploadOurLaneWhole(transport, ops);
}

std::int32_t MailboxSync::uploadOurLaneWhole(MailboxTransport& transport,
                                             const std::vector<LaneEnvelope>& ops) {
  const std::string own = engine_.lane();
  const auto n = static_cast<std::int32_t>(ops.size());
  MailboxLog::e("Mailbox: replacing the relay's copy of our lane with " + std::to_string(n) + " op(s)");
  std::int32_t uploaded = 0;
  try {
    client_->clearLane(own);
    uploaded = transport.upload(ops);
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    repairFailed(MailboxLog::messageOf(e));
    return uploaded;
  }
  MailboxLog::e("Mailbox: replaced the relay's copy of " + own + " with " + std::to_string(n) + " op(s)");
  SharingTrace::session("lane_repair", "replaced the relay's copy of " + own);
  return uploaded;
}

void MailboxSync::repairFailed(const std::string& message) const {
  const std::string own = engine_.lane();
  MailboxLog::e("Mailbox: could not replace the relay's copy of " + own + ": " + message);
  SharingTrace::session("lane_repair_failed", "the relay would not let us replace " + own + ": " + message);
}

void MailboxSync::takeRelaysCopy(MailboxTransport& transport, const LaneSummary& relay, std::int32_t from) {
  const std::string own = engine_.lane();
  const std::string kept = "; both copies are kept";
  if (relay.count <= from) {
    repairFailed("the relay holds " + std::to_string(relay.count) +
                 " op(s) of it, and this device's lane starts at " + std::to_string(from) + kept);
    return;
  }
  std::vector<LaneEnvelope> theirs;
  try {
    theirs = client_->fetchSince(own, from);
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    repairFailed(MailboxLog::messageOf(e) + kept);
    return;
  }
  const bool named = !partnersOnOurLane_ || std::find(partnersOnOurLane_->begin(), partnersOnOurLane_->end(),
                                                      relay) != partnersOnOurLane_->end();
  if (!named && from == 0 && engine_.reflectsEveryOp(theirs)) {
    MailboxLog::e("Mailbox: the relay served an old copy of our lane (" + std::to_string(relay.count) + "/" +
                  SharingLog::shown(relay.head.substr(0, 8)) + ") that holds nothing this device lacks");
    SharingTrace::session("lane_fork", "the relay served an old copy of " + own);
    uploadOurLaneWhole(transport, ourLane());
    return;
  }
  std::int32_t again = 0;
  try {
    again = engine_.takeOwnLaneCopy(theirs, relay);
  } catch (const sync::SyncException& e) {
    repairFailed(MailboxLog::messageOf(e) + kept);
    return;
  }
  MailboxLog::e("Mailbox: the relay's copy of " + own + " forked from ours; took its " +
                std::to_string(relay.count) + " op(s) and wrote " + std::to_string(again) +
                " of ours again after them");
  SharingTrace::session("lane_fork", "took the relay's copy of " + own + " and wrote " +
                                         std::to_string(again) + " op(s) of ours again");
}

std::int32_t MailboxSync::pushOrRepair(MailboxTransport& transport,
                                       const std::vector<LaneEnvelope>& envelopes) {
  try {
    return transport.upload(envelopes);
  } catch (const RelayLaneGap& gap) {
    if (gap.lane() == engine_.lane()) return gap.uploaded() + replaceOurLane(transport);
    MailboxLog::e("Mailbox: relay's copy of " + SharingLog::shown(gap.lane()) +
                  " is broken, and it is not ours to replace");
    return gap.uploaded();
  }
}

bool MailboxSync::restartWhereTheRelayStands(const LaneSummary& relay) {
  const std::string own = engine_.lane();
  const std::int32_t start = engine_.laneStart(own);
  if (!partnersOnOurLane_ || relay.count >= start) return false;
  if (relay.count > 0 && !sync::LaneBase{relay.count, relay.head}.wellFormed()) return false;
  const bool corroborated = std::any_of(partnersOnOurLane_->begin(), partnersOnOurLane_->end(),
                                        [&](const LaneSummary& theirs) { return theirs.count >= start; });
  if (corroborated) return false;
  try {
    engine_.restartOwnLane(relay);
  } catch (const sync::SyncException& e) {
    repairFailed(MailboxLog::messageOf(e) + "; both copies are kept");
    return false;
  }
  MailboxLog::e("Mailbox: our lane began at " + std::to_string(start) +
                " on the relay's word alone; it now begins where the relay holds it, at " +
                std::to_string(relay.count));
  SharingTrace::session("lane_repair", "moved " + own + " to where the relay holds it");
  return true;
}

bool MailboxSync::awaitPartnersHistory(const LaneSummary& relay) {
  const std::string own = engine_.lane();
  const std::int32_t start = engine_.laneStart(own);
  for (const LaneSummary& at : *partnersOnOurLane_) {
    // A position below our lane's base cannot be judged; one beyond its end, or with another
    // head, is a history of our lane that we do not hold.
    if (at.count == 0 || at.count < start || engine_.passesThrough(own, at) || relay == at) continue;
    // A partner that cannot give the history back (it compacted that part of our lane, or no
    // longer runs) must not keep our lane off the relay for good.
    if (givenUp_.contains({at.count, at.head})) continue;
    if (awaited_ != at) {
      awaited_ = at;
      awaitedRounds_ = 0;
    }
    if (++awaitedRounds_ > kRoundsAwaitingAPartner) {
      MailboxLog::e("Mailbox: a partner's history of our lane (" + std::to_string(at.count) + "/" +
                    SharingLog::shown(at.head.substr(0, 8)) + ") has not come back in " +
                    std::to_string(kRoundsAwaitingAPartner) + " rounds; our lane goes on without it");
      givenUp_.insert({at.count, at.head});
      awaited_.reset();
      continue;
    }
    MailboxLog::e("Mailbox: a partner holds another history of our lane (" + std::to_string(at.count) + "/" +
                  SharingLog::shown(at.head.substr(0, 8)) + "); our lane waits until the relay's copy is it");
    SharingTrace::session("lane_fork", "a partner holds another history of " + own);
    if (relay.count > 0) {
      try {
        client_->clearLane(own);
      } catch (const HttpClosedException&) {
        throw;
      } catch (const std::exception& e) {
        repairFailed(MailboxLog::messageOf(e));
      }
    }
    return true;
  }
  return false;
}

bool MailboxSync::resendForRejoiners(const RelayState& state) {
  const auto partner = std::find_if(state.rejoining.begin(), state.rejoining.end(),
                                    [this](const auto& entry) { return entry.first != device_; });
  if (partner == state.rejoining.end()) return false;
  const std::string own = engine_.lane();
  const RelayLane* relay = state.lanes.find(own);
  if (!relay || relay->drained == 0) return false;
  Logger::debug(LogTags::RELAY_MAILBOX,
                "Mailbox: a removed partner asked to rejoin; re-sending our lane whole");
  SharingTrace::session("rejoin_resend", "re-sending " + own + " whole for a partner rejoining");
  MailboxTransport transport(*client_);
  replaceOurLane(transport);
  return true;
}

}  // namespace vostrelle::sharing::relay
