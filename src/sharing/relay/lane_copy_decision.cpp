/*
 * Answers one lane's view by checks taken in order, the first that holds deciding: equal copies,
 * then a fetched copy read whole that meets nothing of ours, then a longer copy, then one ending
 * below our start, then prefix against parting.
 */
#include "sharing/relay/lane_copy_decision.h"

namespace vostrelle::sharing::relay {

LaneCopyAction decideLaneCopy(const LaneCopyView& view) {
  if (view.relay == view.held) return LaneCopyAction::Nothing;
  // Our own lane measures against its start, another's against its end: start 0, held 5, relay 8
  // gives StartAtRelay for our own and Wait for another's.
  if (view.stage == LaneCopyStage::Fetched && view.readToEnd && !view.meetsOurs &&
      view.relay.count > (view.own ? view.start : view.held.count))
    return view.own ? LaneCopyAction::StartAtRelay : LaneCopyAction::Wait;
  if (view.relay.count > view.held.count) {
    if (view.stage == LaneCopyStage::Summary) return LaneCopyAction::Fetch;
    if (!view.own) return view.readToEnd ? LaneCopyAction::TakeCopy : LaneCopyAction::Fetch;
    return view.readToEnd && view.held.count == 0 ? LaneCopyAction::StartAtRelay : LaneCopyAction::TakeCopy;
  }
  if (view.relay.count < view.start)
    return view.own && view.refused ? LaneCopyAction::MoveOn : LaneCopyAction::KeepBoth;
  if (view.relay.count == 0) return LaneCopyAction::UploadAfter;
  return view.heldPassesThrough ? LaneCopyAction::UploadAfter : LaneCopyAction::TakeCopy;
}

}  // namespace vostrelle::sharing::relay
