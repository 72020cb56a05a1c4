// `PeerAckLedger`: how far the partner device has confirmed this device's own lane, kept in
// the shared calendar's preferences through the load and save functions it is built with.
// It caches nothing: every query loads afresh. Used by the mailbox round only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sharing/sync/lane_marks.h"

namespace vostrelle::sharing::sync {

class PeerAckLedger {
 public:
  // Each lane's marks are the number of that lane's ops the partner confirmed (the next seq it
  // expects).
  PeerAckLedger(std::string lane, std::function<LaneMarks()> load, std::function<void(const LaneMarks&)> save)
      : lane_(std::move(lane)), load_(std::move(load)), save_(std::move(save)) {}

  const std::string& lane() const noexcept { return lane_; }
  LaneMarks load() const { return load_(); }
  void save(const LaneMarks& marks) const { save_(marks); }

  // Whether the stored mark of this ledger's lane (0 when absent) is at least the given mark
  // of that lane (0 when absent); other lanes do not count.
  bool covers(const LaneMarks& marks) const;

 private:
  std::string lane_;
  std::function<LaneMarks()> load_;
  std::function<void(const LaneMarks&)> save_;
};

}  // namespace vostrelle::sharing::sync
