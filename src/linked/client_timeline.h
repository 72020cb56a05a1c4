// `ClientTimeline`: the two clocks the mailbox round stamps its rounds with: a monotonic mark for
// durations and the wall clock for what a trace shows. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vostrelle::linked {

class ClientTimeline {
 public:
  ClientTimeline() = delete;

  struct Moment {
    std::chrono::steady_clock::time_point monotonic;
    std::int64_t wallClockMillis = 0;  // epoch milliseconds, saturated to the type's range
  };

  static Moment now();
};

}  // namespace vostrelle::linked
