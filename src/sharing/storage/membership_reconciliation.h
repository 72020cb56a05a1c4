// `MembershipReconciliation`: what comparing the relay's membership log with the stored one did
// (`SharedCalendarStore::reconcileMembership`). The id lists are sorted ascending. A value.
#pragma once

#include <string>
#include <vector>

namespace vostrelle::sharing::storage {

struct MembershipReconciliation {
  bool adopted = false;   // the relay's log, or the resolved one, is now the stored log
  bool forked = false;    // the logs had forked, or resolving the fork failed
  bool excluded = false;  // this device is revoked in, or absent from, the winning branch
  std::vector<std::string> revoked;
  std::vector<std::string> additionsLost;

  friend bool operator==(const MembershipReconciliation&, const MembershipReconciliation&) = default;
};

}  // namespace vostrelle::sharing::storage
