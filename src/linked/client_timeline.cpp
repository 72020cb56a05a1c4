#include "linked/client_timeline.h"

#include <limits>

namespace vostrelle::linked {

ClientTimeline::Moment ClientTimeline::now() {
  const auto monotonic = std::chrono::steady_clock::now();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // The system clock counts in a unit finer than milliseconds, so the cast cannot overflow;
  // only the final value needs bounding.
  const auto millis =
      std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
  std::int64_t wall = 0;
  if (millis >= static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
    wall = std::numeric_limits<std::int64_t>::max();
  } else if (millis <= static_cast<long double>(std::numeric_limits<std::int64_t>::min())) {
    wall = std::numeric_limits<std::int64_t>::min();
  } else {
    wall = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  }
  return {monotonic, wall};
}

}  // namespace vostrelle::linked
