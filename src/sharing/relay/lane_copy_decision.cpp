#include "sharing/relay/lane_copy_decision.h"

namespace vostrelle::sharing::relay {

LaneCopyAction decideLaneCopy(const LaneCopyView& view) {
  if (view.relay == view.held) return LaneCopyAction::Nothing;
  if (view.relay.count > view.held.count) return LaneCopyAction::Fetch;
  if (view.relay.count == 0) return LaneCopyAction::UploadAfter;
  if (view.relay.count < view.start) return LaneCopyAction::KeepBoth;
  return view.heldPassesThrough ? LaneCopyAction::UploadAfter : LaneCopyAction::TakeCopy;
}

}  // namespace vostrelle::sharing::relay
