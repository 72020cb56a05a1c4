// The relay's copies of lanes, met by the round: the executor of `decideLaneCopy` (`actOn`), the
// read-back of our own lane, the take of copies that forked from ours, and the repair of the
// relay's copy of our lane, brought up to ours only where ours holds every op of it (where it is
// a prefix of ours). Where two copies of a lane fork, the relay's is taken in and the ops the
// lane as held gives up are written again, so that neither copy loses an op. What the relay says
// of a lane without the owner's signature (counts, heads, cursors) only makes the device look: it
// reads the copy and judges its envelopes.
#include <algorithm>

#include "logging/logger.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/sync/models/state_checkpoint.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::relay {

using logger::Logger;
using logger::LogTags;

namespace {

std::int32_t countIn(const LaneMarks& marks, const std::string& lane) {
  const std::int32_t* count = marks.find(lane);
  return count ? *count : 0;
}

}  // namespace

LaneCopyView MailboxSync::viewOf(const std::string& lane, const LaneSummaries& held, const LaneSummary& relay,
                                 LaneCopyStage stage) const {
  LaneCopyView view;
  view.own = lane == engine_.lane();
  view.stage = stage;
  view.start = engine_.laneStart(lane);
  if (const LaneSummary* mine = held.find(lane)) view.held = *mine;
  view.relay = relay;
  // The walk along the lane is made only where the answer turns on it.
  view.heldPassesThrough = relay.count <= view.held.count && relay.count >= view.start &&
                           !(relay == view.held) && engine_.passesThrough(lane, relay);
  return view;
}

void MailboxSync::actOn(const std::string& lane, const LaneCopyView& view, LaneCopyPlan& plan) {
  const LaneCopyAction action = decideLaneCopy(view);
  if (view.own && action != LaneCopyAction::KeepBoth) shortOwnCopy_.reset();
  // A lane that waited goes on once it holds as much as the relay states.
  if (!view.own && view.held.count >= view.relay.count) {
    waitFetched_.erase(lane);
    if (const auto waited = engine_.laneGoesOn(lane)) {
      Logger::warning(LogTags::RELAY_MAILBOX,
                      "Mailbox: " + Logger::shown(lane) + " goes on from seq " +
                          std::to_string(waited->from) + ", where it waited",
                      "in");
    }
  }
  if (view.own && (action == LaneCopyAction::Nothing || action == LaneCopyAction::UploadAfter))
    engine_.ownLaneGoesOn();
  switch (action) {
    case LaneCopyAction::Nothing:
      return;
    case LaneCopyAction::UploadAfter:
      // What the relay lacks goes up with the round's upload; a repair of our lane sends it now.
      if (view.own && plan.repair) plan.pushed += uploadAfter(*plan.repair, view.relay);
      return;
    case LaneCopyAction::Fetch:
      if (view.own) {
        plan.readBack = view.relay;
      } else if (view.stage == LaneCopyStage::Summary) {
        planFetch(lane, view, plan);
      }
      // Else the read was cut short by the round's share: the rest comes in a later round.
      return;
    case LaneCopyAction::TakeCopy:
      // A copy as long as ours with another head, or one of ours the relay holds more of than
      // we can continue, is a divergence; a shorter copy of another device's lane is not.
      if (view.own || view.held.count == view.relay.count) {
        const std::string shown = logger::Logger::shown(lane);
        logger::Logger::error(logger::LogTags::RELAY_MAILBOX,
                              "Mailbox: relay's copy of " + shown + " disagrees (ours " +
                                  std::to_string(view.held.count) + "/" + view.held.head.substr(0, 8) +
                                  ", relay " + std::to_string(view.relay.count) + "/" +
                                  logger::Logger::shown(view.relay.head.substr(0, 8)) + ")");
      }
      plan.takes.put(lane, view.relay);
      return;
    case LaneCopyAction::KeepBoth:
      // Shorter than ours, it is no divergence, and there is nothing to repair: below our start
      // we hold no op to judge it by or to fill it with, and ours cannot follow on from its end.
      if (view.own && shortOwnCopy_ != view.relay) {
        Logger::warning(LogTags::RELAY_MAILBOX,
                        "Mailbox: the relay's copy of our lane ends at seq " +
                            std::to_string(view.relay.count) + ", below where ours begins (" +
                            std::to_string(view.start) + "); our ops cannot follow it there");
        shortOwnCopy_ = view.relay;
      }
      return;
    case LaneCopyAction::StartAtRelay:
      startAtRelay(view.relay, plan);
      return;
    case LaneCopyAction::Wait:
      if (engine_.laneWaits(lane, view.held.count)) {
        Logger::warning(LogTags::RELAY_MAILBOX,
                        "Mailbox: the relay states " + Logger::shown(lane) + " runs to seq " +
                            std::to_string(view.relay.count) +
                            " and serves nothing more that continues our copy, which ends at seq " +
                            std::to_string(view.held.count) + "; the lane waits for the rest of it",
                        "in");
      }
      return;
    case LaneCopyAction::MoveOn:
      moveOurLaneOn(view, plan);
      return;
  }
}

void MailboxSync::planFetch(const std::string& lane, const LaneCopyView& view, LaneCopyPlan& plan) {
  // A lane this device cannot check is not among the high-water marks; counting it from 0 would
  // fetch what it holds again every round, and one that is full would be fetched for ever.
  const std::int32_t from = view.held.count;
  if (from >= kUncheckedLimit && !engine_.highWaterMarks().contains(lane)) {
    Logger::warning(LogTags::RELAY_MAILBOX,
                    "Mailbox: not fetching " + logger::Logger::shown(lane) + ": it holds " +
                        std::to_string(from) + " changes this device cannot check",
                    "in");
    return;
  }
  if (const auto read = waitFetched_.find(lane); read != waitFetched_.end()) {
    const auto drained = relayDrained_.find(lane);
    if (read->second ==
        std::tuple(view.relay.count, view.relay.head, drained == relayDrained_.end() ? 0 : drained->second))
      return;
    waitFetched_.erase(read);
  }
  plan.fetchFrom.put(lane, from);
  plan.toFetch.put(lane, view.relay);
}

MailboxSync::LaneCopyPlan MailboxSync::planCopies(const LaneSummaries& relaySummaries) {
  LaneCopyPlan plan;
  const LaneSummaries held = engine_.heldSummaries();
  for (const auto& [lane, relay] : relaySummaries)
    actOn(lane, viewOf(lane, held, relay, LaneCopyStage::Summary), plan);
  return plan;
}

void MailboxSync::readBackOurLane(LaneCopyPlan& plan) {
  if (!plan.readBack) return;
  const LaneSummary relay = *plan.readBack;
  plan.readBack.reset();
  const std::string own = engine_.lane();
  const std::int32_t before = countIn(engine_.highWaterMarks(), own);
  std::vector<LaneEnvelope> fetched;
  const bool read =
      tolerated("could not read our own lane back", [&] { fetched = client_->fetchSince(own, before); });
  // Read back from where our lane ends, the relay's copy is ours only where it chains on from
  // it to the relay's head; one that does not is another history, taken in whole rather than
  // its tail onto ours.
  const bool fromOurEnd = !fetched.empty() && fetched.front().seq() == before && before > 0;
  if (read && (!fromOurEnd || engine_.continuesTo(own, fetched, relay))) engine_.ingest(fetched);
  LaneCopyView view = viewOf(own, engine_.heldSummaries(), relay, LaneCopyStage::Fetched);
  view.readToEnd = read;
  view.meetsOurs = !fetched.empty() && fetched.front().seq() <= before;
  plan.served = fetched;
  actOn(own, view, plan);
  plan.served.clear();
  // Where our lane now starts at the relay's count, the ops read back lie below its base: no lane
  // of this device carries them, so they do not count here, and the counter floor, stored before
  // the lane moved, keeps their stamps from being used again.
  const std::int32_t after = countIn(engine_.highWaterMarks(), own);
  Logger::debug(LogTags::RELAY_MAILBOX, "Mailbox: caught up on our own lane from " + std::to_string(before) +
                                            " to " + std::to_string(after) + " of the relay's " +
                                            std::to_string(relay.count));
}

void MailboxSync::startAtRelay(const LaneSummary& relay, LaneCopyPlan& plan) {
  const std::string own = engine_.lane();
  // The relay's word is the lane's start only where a lane can start and still grow.
  if (!sync::LaneBase{relay.count, relay.head}.wellFormed()) {
    Logger::warning(LogTags::RELAY_MAILBOX, "Mailbox: not starting our own lane at the relay's " +
                                                std::to_string(relay.count) + "/" +
                                                logger::Logger::shown(relay.head.substr(0, 8)) +
                                                ": that is no place a lane can start at");
    return;
  }
  // What we hold of our lane, if anything, meets a copy the relay drained beyond it. What we lack
  // of it comes back only as we signed it: partners that hold it carry it to us, and our lane takes
  // it in as the relay's copy, what we wrote since going on after it.
  std::int32_t carried = 0;
  tolerated("could not take in our lane as partners carried it",
            [&] { carried = engine_.takeOwnCopy(ownCarried_, relay); });
  if (carried > 0 && engine_.laneSummaries().find(own) &&
      countIn(engine_.highWaterMarks(), own) >= relay.count) {
    engine_.ownLaneGoesOn();
    Logger::warning(LogTags::RELAY_MAILBOX, "Mailbox: took in " + std::to_string(carried) +
                                                " op(s) of our lane that partners carried, up to seq " +
                                                std::to_string(relay.count));
    if (plan.repair) plan.pushed += uploadAfter(*plan.repair, relay);
    return;
  }
  // While a partner's cursor states it holds as much of our lane as the relay, we wait for it to
  // carry what we lack, for a bounded time; once one carried its end and that did not meet ours
  // (we lack more than a cursor carries), nothing more is to come. Where the relay serves nothing
  // of its copy, where our lane starts again rests on its word alone: we wait a round at least, so
  // that a copy stated for one round only is waited out.
  const bool answered = std::any_of(ownCarried_.begin(), ownCarried_.end(),
                                    [&](const LaneEnvelope& e) { return e.seq() + 1 == relay.count; });
  if (!ownCarried_.empty())
    Logger::debug(LogTags::RELAY_MAILBOX,
                  "Mailbox: partners carried " + std::to_string(ownCarried_.size()) +
                      " op(s) of our lane from seq " + std::to_string(ownCarried_.front().seq()) +
                      " that do not take it up to seq " + std::to_string(relay.count));
  const bool wordAlone = plan.served.empty() && ownWordBefore_ != relay;
  if ((partnersHoldOurs_ >= relay.count || wordAlone) && !answered && engine_.ownLaneWaits()) {
    Logger::debug(LogTags::RELAY_MAILBOX, "Mailbox: our lane waits for partners to carry it up to seq " +
                                              std::to_string(relay.count));
    // Nothing of ours goes onto a copy that ours does not pass through meanwhile.
    plan.apart.insert(own);
    return;
  }
  engine_.ownLaneGoesOn();
  if (countIn(engine_.highWaterMarks(), own) == engine_.laneStart(own)) {
    // Below the relay's count lie ops of ours no partner carried: its counters go above theirs
    // before the lane starts there.
    engine_.missesOwnHistory(plan.served);
    sync::models::StateCheckpoint checkpoint;
    checkpoint.lanes.put(own, sync::models::CheckpointLane{relay.count, relay.head});
    engine_.seed(checkpoint);
    return;
  }
  std::int32_t moved = 0;
  try {
    moved = engine_.startOwnLaneAt(relay, plan.served);
  } catch (const sync::SyncException& e) {
    repairFailed(logger::Logger::messageOf(e) + "; both copies are kept");
    return;
  }
  Logger::warning(LogTags::RELAY_MAILBOX,
                  "Mailbox: the relay's copy of " + own + " holds " + std::to_string(relay.count) +
                      " op(s) and serves none up to where ours ends; our " + std::to_string(moved) +
                      " op(s) follow it from seq " + std::to_string(relay.count));
  if (plan.repair) plan.pushed += uploadAfter(*plan.repair, relay);
}

void MailboxSync::moveOurLaneOn(const LaneCopyView& view, LaneCopyPlan& plan) {
  const std::string own = engine_.lane();
  std::int32_t moved = 0;
  try {
    moved = engine_.moveOwnLaneOn(view.relay);
  } catch (const sync::SyncException& e) {
    repairFailed(logger::Logger::messageOf(e) + "; both copies are kept");
    return;
  }
  logger::Logger::error(logger::LogTags::RELAY_MAILBOX,
                        "Mailbox: the relay's copy of " + own + " ends at seq " +
                            std::to_string(view.relay.count) + ", below where ours began (" +
                            std::to_string(view.start) + "); moved our " + std::to_string(moved) +
                            " op(s) on to follow it");
  if (plan.repair) plan.pushed += uploadAfter(*plan.repair, view.relay);
}

void MailboxSync::takeCopies(LaneCopyPlan& plan) {
  const std::string own = engine_.lane();
  const std::string kept = "; both copies are kept";
  for (const auto& take : plan.takes) {
    // Named, not bound: the lambdas below capture them.
    const std::string& lane = take.first;
    const LaneSummary& relay = take.second;
    const bool ours = lane == own;
    const std::string shown = logger::Logger::shown(lane);
    auto refuse = [&](const std::string& message) {
      if (!ours) plan.apart.insert(lane);
      if (ours) {
        repairFailed(message + kept);
      } else {
        logger::Logger::error(logger::LogTags::RELAY_MAILBOX,
                              "Mailbox: could not take the relay's copy of " + shown + ": " + message + kept);
      }
    };
    if (refusedCopies_.contains({lane, relay.count, relay.head})) {
      if (!ours) plan.apart.insert(lane);
      continue;
    }
    const std::int32_t start = engine_.laneStart(lane);
    if (relay.count <= start) {
      refuse("the relay holds " + std::to_string(relay.count) +
             " op(s) of it, and this device's lane starts at " + std::to_string(start));
      continue;
    }
    std::vector<LaneEnvelope> theirs;
    if (!tolerated("could not read the relay's copy of " + shown,
                   [&] { theirs = client_->fetchSince(lane, start); })) {
      if (!ours) plan.apart.insert(lane);
      continue;
    }
    // Served from above where ours begins, or from a base ours begins at, on another history than
    // ours there, or not at all, the copy was drained beyond where the two part: it cannot be
    // taken, and ours follows it.
    if (ours && (theirs.empty() ||
                 ((theirs.front().seq() > start || start > 0) && !engine_.continuesTo(own, theirs, relay)))) {
      LaneCopyView view = viewOf(own, engine_.heldSummaries(), relay, LaneCopyStage::Fetched);
      view.meetsOurs = false;
      plan.served = theirs;
      actOn(own, view, plan);
      plan.served.clear();
      continue;
    }
    std::int32_t again = 0;
    try {
      if (theirs.empty()) throw sync::SyncException("Another copy of " + lane + " holds nothing");
      again = engine_.takeLaneCopy(theirs, relay);
    } catch (const sync::SyncException& e) {
      refuse(logger::Logger::messageOf(e));
      refusedCopies_.insert({lane, relay.count, relay.head});
      continue;
    }
    if (ours) {
      logger::Logger::error(logger::LogTags::RELAY_MAILBOX,
                            "Mailbox: the relay's copy of " + own + " forked from ours; took its " +
                                std::to_string(relay.count) + " op(s) and wrote " + std::to_string(again) +
                                " of ours again after them");
    } else {
      logger::Logger::error(logger::LogTags::RELAY_MAILBOX, "Mailbox: the relay's copy of " + shown +
                                                                " forked from ours; took it, and wrote " +
                                                                std::to_string(again) +
                                                                " op(s) it lacks again on our lane");
    }
  }
  plan.takes = LaneSummaries();
}

std::vector<LaneEnvelope> MailboxSync::ourLane() const {
  std::vector<LaneEnvelope> ops = engine_.opsSince(LaneMarks());
  std::erase_if(ops, [own = engine_.lane()](const LaneEnvelope& e) { return e.lane() != own; });
  return ops;
}

std::int32_t MailboxSync::replaceOurLane(MailboxTransport& transport, bool whole) {
  const std::string own = engine_.lane();
  // What the relay holds of the lane right now decides whether a replacement loses nothing.
  LaneSummary relay;
  bool read = tolerated(
      "",
      [&] {
        const LaneSummaries summaries = client_->laneSummaries();
        if (const LaneSummary* copy = summaries.find(own)) relay = *copy;
      },
      [&](const std::string& message) { repairFailed(message); });
  if (!read) return 0;
  if (whole && engine_.passesThrough(own, relay)) {
    // The relay's copy is a prefix of ours: ours holds every op of it.
    const std::vector<LaneEnvelope> ops = ourLane();
    if (engine_.laneStart(own) == 0) return uploadOurLaneWhole(transport, ops);
    repairFailed("the relay holds " + std::to_string(relay.count) +
                 " op(s) of it and this device can upload " + std::to_string(ops.size()) + " from seq " +
                 std::to_string(engine_.laneStart(own)) + "; both copies are kept");
    return 0;
  }
  LaneCopyPlan plan;
  plan.repair = &transport;
  LaneSummaries held = engine_.heldSummaries();
  LaneCopyView view = viewOf(own, held, relay, LaneCopyStage::Summary);
  view.refused = !whole;
  actOn(own, view, plan);
  readBackOurLane(plan);
  takeCopies(plan);
  return plan.pushed;
}

std::int32_t MailboxSync::uploadAfter(MailboxTransport& transport, const LaneSummary& relay) {
  const std::string own = engine_.lane();
  std::vector<LaneEnvelope> after = ourLane();
  std::erase_if(after, [&](const LaneEnvelope& e) { return e.seq() < relay.count; });
  if (after.empty()) return 0;
  std::int32_t uploaded = 0;
  if (!tolerated(
          "", [&] { uploaded = transport.upload(after); },
          [&](const std::string& message) { repairFailed(message); })) {
    return uploaded;
  }
  logger::Logger::error(logger::LogTags::RELAY_MAILBOX, "Mailbox: the relay's copy of " + own +
                                                            " ended at seq " + std::to_string(relay.count) +
                                                            "; uploaded our " + std::to_string(uploaded) +
                                                            " op(s) after it");
  return uploaded;
}

std::int32_t MailboxSync::uploadOurLaneWhole(MailboxTransport& transport,
                                             const std::vector<LaneEnvelope>& ops) {
  const std::string own = engine_.lane();
  const auto n = static_cast<std::int32_t>(ops.size());
  logger::Logger::error(
      logger::LogTags::RELAY_MAILBOX,
      "Mailbox: replacing the relay's copy of our lane with " + std::to_string(n) + " op(s)");
  std::int32_t uploaded = 0;
  if (!tolerated(
          "",
          [&] {
            client_->clearLane(own);
            uploaded = transport.upload(ops);
          },
          [&](const std::string& message) { repairFailed(message); })) {
    return uploaded;
  }
  logger::Logger::error(logger::LogTags::RELAY_MAILBOX, "Mailbox: replaced the relay's copy of " + own +
                                                            " with " + std::to_string(n) + " op(s)");
  return uploaded;
}

void MailboxSync::repairFailed(const std::string& message) const {
  const std::string own = engine_.lane();
  logger::Logger::error(logger::LogTags::RELAY_MAILBOX,
                        "Mailbox: could not replace the relay's copy of " + own + ": " + message);
}

std::int32_t MailboxSync::pushOrRepair(MailboxTransport& transport,
                                       const std::vector<LaneEnvelope>& envelopes) {
  try {
    return transport.upload(envelopes);
  } catch (const RelayLaneGap& gap) {
    if (gap.lane() == engine_.lane()) return gap.uploaded() + replaceOurLane(transport);
    logger::Logger::error(logger::LogTags::RELAY_MAILBOX, "Mailbox: relay's copy of " +
                                                              logger::Logger::shown(gap.lane()) +
                                                              " is broken, and it is not ours to replace");
    return gap.uploaded();
  }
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
  MailboxTransport transport(*client_);
  replaceOurLane(transport, true);
  return true;
}

}  // namespace vostrelle::sharing::relay
