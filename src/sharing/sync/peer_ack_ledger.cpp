#include "sharing/sync/peer_ack_ledger.h"

namespace vostrelle::sharing::sync {

bool PeerAckLedger::covers(const LaneMarks& marks) const {
  const auto markOf = [this](const LaneMarks& m) {
    const std::int32_t* mark = m.find(lane_);
    return mark ? *mark : std::int32_t{0};
  };
  return markOf(load_()) >= markOf(marks);
}

}  // namespace vostrelle::sharing::sync
