// The one type for a map from lane name to a count of that lane's envelopes, used wherever one is
// told: a store's high-water marks, the relay's counts, a partner's confirmations.
#pragma once

#include <cstdint>
#include <string>

#include "base/insertion_ordered.h"

namespace vostrelle::sharing::sync {

// Lane name -> a 32-bit number (a mark: the next sequence number), in lane order.
using LaneMarks = InsertionOrderedMap<std::string, std::int32_t>;

}  // namespace vostrelle::sharing::sync
