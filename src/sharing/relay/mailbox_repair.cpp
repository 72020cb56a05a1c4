// Keeping the relay's copy of the own lane whole: reading it back when the relay holds more
// of it than the engine, comparing every lane, and bringing the relay's copy of the own lane up
// to ours, but only where ours holds every op of it: where it is a prefix of ours. Where two
// copies of a lane fork, the relay's is taken in and the ops the lane as held gives up are
// authored again, so that neither copy loses an op. What the relay says of a lane without the
// owner's signature (counts, heads, cursors) only makes the device look: it reads the copy and
// judges its envelopes.
#include <algorithm>

#include "logging/logger.h"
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

// Whether the envelope opens here as a change of its lane's owner (or one sealed for readers
// this device is not among).
bool opensAsOurs(const sync::SyncEngine& engine, const LaneEnvelope& envelope) {
  try {
    const auto kind = engine.openOp(envelope).kind();
    return kind == sync::SyncEngine::Opened::Kind::Op || kind == sync::SyncEngine::Opened::Kind::Locked;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void MailboxSync::checkRelayIntegrity(const LaneSummaries& relaySummaries) {
  catchUpOnOurLane(relaySummaries);
  const std::string own = engine_.lane();
  const LaneSummaries ours = engine_.laneSummaries();
  for (const auto& [lane, relay] : relaySummaries) {
    const LaneSummary* mine = ours.find(lane);
    if (!mine) continue;
    // The relay's copy of our own lane is sound only where ours passes through its end; of
    // another device's lane, a copy as long as ours with another head is reported here, and
    // taken in by `takeForkedCopies`.
    const LaneCopyAction action = judge(lane, mine, relay);
    if (lane == own && action == LaneCopyAction::KeepBoth) {
      // Shorter than ours, it is no divergence, and there is nothing to repair: below our start
      // we hold no op to judge it by or to fill it with, and ours cannot follow on from its end.
      if (shortOwnCopy_ != relay) {
        Logger::warning(LogTags::RELAY_MAILBOX,
                        "Mailbox: the relay's copy of our lane ends at seq " + std::to_string(relay.count) +
                            ", below where ours begins (" + std::to_string(engine_.laneStart(lane)) +
                            "); our ops cannot follow it there");
        shortOwnCopy_ = relay;
      }
      continue;
    }
    if (lane == own) shortOwnCopy_.reset();
    const bool diverged = lane == own ? action == LaneCopyAction::TakeCopy || action == LaneCopyAction::Fetch
                                      : action == LaneCopyAction::TakeCopy && mine->count == relay.count;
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
  // Our lane starts at the relay's count only where envelopes of ours the relay served run up to
  // it: a count alone, from a stale state document or a lie, never gives our lane its start.
  const bool servedToItsEnd = !fetched.empty() && fetched.back().seq() + 1 == relay->count &&
                              fetched.back().lane() == own && opensAsOurs(engine_, fetched.back());
  const bool startsEmpty = countIn(engine_.highWaterMarks(), own) == 0 && startsBeyond && servedToItsEnd;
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

std::int32_t MailboxSync::replaceOurLane(MailboxTransport& transport, bool whole) {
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
    takeRelaysCopy(relay, firstSeq);
    return 0;
  }
  // The relay's copy is a prefix of ours: ours holds every op of it.
  if (whole && firstSeq == 0) return uploadOurLaneWhole(transport, ops);
  if (whole || relay.count < firstSeq) {
    repairFailed("the relay holds " + std::to_string(relay.count) +
                 " op(s) of it and this device can upload " + std::to_string(n) + " from seq " +
                 std::to_string(firstSeq) + "; both copies are kept");
    return 0;
  }
  std::vector<LaneEnvelope> after;
  for (const LaneEnvelope& e : ops) {
    if (e.seq() >= relay.count) after.push_back(e);
  }
  if (after.empty()) return 0;
  std::int32_t uploaded = 0;
  try {
    uploaded = transport.upload(after);
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    repairFailed(MailboxLog::messageOf(e));
    return uploaded;
  }
  MailboxLog::e("Mailbox: the relay's copy of " + own + " ended at seq " + std::to_string(relay.count) +
                "; uploaded our " + std::to_string(uploaded) + " op(s) after it");
  SharingTrace::session("lane_repair", "brought the relay's copy of " + own + " up to ours");
  return uploaded;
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

LaneCopyAction MailboxSync::judge(const std::string& lane, const LaneSummary* mine,
                                  const LaneSummary& relay) const {
  LaneCopyView view;
  view.start = engine_.laneStart(lane);
  if (mine) view.held = *mine;
  view.relay = relay;
  // The walk along the lane is made only where the answer turns on it.
  view.heldPassesThrough = relay.count <= view.held.count && relay.count >= view.start &&
                           !(relay == view.held) && engine_.passesThrough(lane, relay);
  return decideLaneCopy(view);
}

void MailboxSync::repairFailed(const std::string& message) const {
  const std::string own = engine_.lane();
  MailboxLog::e("Mailbox: could not replace the relay's copy of " + own + ": " + message);
  SharingTrace::session("lane_repair_failed", "the relay would not let us replace " + own + ": " + message);
}

void MailboxSync::takeRelaysCopy(const LaneSummary& relay, std::int32_t from) {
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

std::int32_t MailboxSync::takeForkedCopies(const LaneSummaries& relaySummaries,
                                           const std::set<std::string>& lanes) {
  std::int32_t written = 0;
  const std::string own = engine_.lane();
  const LaneSummaries held = engine_.laneSummaries();
  for (const auto& [lane, relay] : relaySummaries) {
    const LaneSummary* mine = held.find(lane);
    if (lane == own || !mine || *mine == relay || relay.count == 0) continue;
    if (refusedCopies_.contains({lane, relay.count, relay.head})) continue;
    // A copy the relay holds more of than we do is judged by the pull, which names it here when
    // what came did not chain on ours.
    if (!lanes.contains(lane) && judge(lane, mine, relay) != LaneCopyAction::TakeCopy) continue;
    const std::int32_t start = engine_.laneStart(lane);
    const std::string shown = SharingLog::shown(lane);
    std::vector<LaneEnvelope> theirs;
    try {
      theirs = client_->fetchSince(lane, start);
    } catch (const HttpClosedException&) {
      throw;
    } catch (const std::exception& e) {
      Logger::warning(LogTags::RELAY_MAILBOX, "Mailbox: could not read the relay's copy of " + shown + ": " +
                                                  MailboxLog::messageOf(e));
      continue;
    }
    if (theirs.empty()) continue;
    std::int32_t again = 0;
    try {
      again = engine_.takeLaneCopy(theirs, relay);
    } catch (const sync::SyncException& e) {
      MailboxLog::e("Mailbox: could not take the relay's copy of " + shown + ": " + MailboxLog::messageOf(e) +
                    "; both copies are kept");
      refusedCopies_.insert({lane, relay.count, relay.head});
      continue;
    }
    written += again;
    MailboxLog::e("Mailbox: the relay's copy of " + shown + " forked from ours; took it, and wrote " +
                  std::to_string(again) + " op(s) it lacks again on our lane");
    SharingTrace::session("lane_fork", "took the relay's copy of " + shown);
  }
  return written;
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
  replaceOurLane(transport, true);
  return true;
}

}  // namespace vostrelle::sharing::relay
