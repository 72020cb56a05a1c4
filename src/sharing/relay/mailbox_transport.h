// The lane-level view of the relay that the sync layer uses, and its one implementation over
// a relay slot's `RelayClient`. The transport never retries, never repairs and keeps nothing
// between calls; a mailbox round builds one when it needs one and drops it afterwards.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "sharing/relay/relay_client.h"

namespace vostrelle::sharing::relay {

// The relay refused a batch on `lane` because its copy of the lane does not end where the
// batch begins. `uploaded` counts the envelopes of earlier lanes that the relay took.
class RelayLaneGap : public std::runtime_error {
 public:
  RelayLaneGap(std::string lane, std::int32_t uploaded)
      : std::runtime_error("relay rejected an op in " + lane), lane_(std::move(lane)), uploaded_(uploaded) {}
  const std::string& lane() const noexcept { return lane_; }
  std::int32_t uploaded() const noexcept { return uploaded_; }

 private:
  std::string lane_;
  std::int32_t uploaded_;
};

class MailboxTransport final {
 public:
  explicit MailboxTransport(RelayClient& client) : client_(client) {}

  // With summaries the caller already holds: each lane whose count exceeds its mark (an absent
  // lane counts from 0), streamed to `take` envelope by envelope, never held whole, until `take`
  // asks to stop; answers false when it did (later lanes are then not requested).
  bool fetchOpsSince(const LaneMarks& marks, const LaneSummaries& summaries,
                     const RelayClient::EnvelopeSink& take);
  // Sorts by lane then seq (stably) and uploads lane by lane, each batch from its first seq;
  // answers how many envelopes the relay took. A refused batch logs a warning and throws
  // RelayLaneGap; later lanes are not uploaded, earlier ones stay on the relay.
  std::int32_t upload(const std::vector<LaneEnvelope>& envelopes);

 private:
  RelayClient& client_;
};

}  // namespace vostrelle::sharing::relay
