#include "sharing/sync/peer_ack_ledger.h"

namespace vostrelle::sharing::sync {

bool PeerAckLedger::covers(const Marks& marks) const {
  const auto markOf = [this](const Marks& m) {
    auto it = m.find(lane_);
    return it == m.end() ? std::int32_t{0} : it->second;
  };
  return markOf(load_()) >= markOf(marks);
}

}  // namespace vostrelle::sharing::sync
