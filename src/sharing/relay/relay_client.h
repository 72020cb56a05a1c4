// `RelayClient`: the operations on one relay slot that the mailbox round, the snapshot
// transfer and the linked mailbox use. Each call sends one request (none for an empty batch)
// and waits for the whole answer, except `streamSince`, which hands a lane on as it arrives;
// nothing is retried. `HttpRelayClient` is the implementation.
//
// Failures: `RelayException` for a status the operation gives no meaning, the HTTP client's
// `HttpException` when no answer arrived, an `ArgumentError` for an answer that does not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/insertion_ordered.h"
#include "kiv/envelope/lane_envelope.h"
#include "sharing/relay/relay_framing.h"
#include "sharing/relay/relay_records.h"
#include "sharing/sync/lane_store.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::relay {

using kiv::envelope::LaneEnvelope;
using sync::LaneMarks;
using sync::LaneSummaries;
using sync::LaneSummary;

// Device id -> the cursor it posted (lane -> summary).
using RelayCursors = InsertionOrderedMap<std::string, LaneSummaries>;

// What ringing the doorbell did.
struct DoorbellOutcome {
  // The relay has no push credentials: nobody was woken.
  struct Unconfigured {
    friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
  };
  // The counts are the relay's, absent when its answer did not give them.
  struct Rung {
    std::optional<std::int32_t> delivered;
    std::optional<std::int32_t> registered;
    friend bool operator==(const Rung&, const Rung&) = default;
  };

  std::variant<Unconfigured, Rung> value;

  static DoorbellOutcome unconfigured() { return {Unconfigured{}}; }
  static DoorbellOutcome rung(std::optional<std::int32_t> delivered, std::optional<std::int32_t> registered) {
    return {Rung{delivered, registered}};
  }
  bool isUnconfigured() const { return std::holds_alternative<Unconfigured>(value); }
  // nullptr for Unconfigured.
  const Rung* rungCounts() const { return std::get_if<Rung>(&value); }
  friend bool operator==(const DoorbellOutcome&, const DoorbellOutcome&) = default;
};

class RelayClient {
 public:
  virtual ~RelayClient() = default;

  virtual void clearLane(const std::string& lane) = 0;
  virtual RelayCursors cursors() = 0;
  virtual void deletePushToken(const std::string& device) = 0;
  // The lane's envelopes from seq `since` on, in the relay's order.
  virtual std::vector<LaneEnvelope> fetchSince(const std::string& lane, std::int32_t since) = 0;
  // Receives each envelope of a lane with the size of its frame; answers false to read no further.
  using EnvelopeSink = RelayFraming::Take;
  // As `fetchSince`, but each envelope goes to `take` as soon as its frame is whole: the answer is
  // never held whole, so it may be of any size. What was handed over before a failure stays so.
  virtual void streamSince(const std::string& lane, std::int32_t since, const EnvelopeSink& take) = 0;
  virtual LaneSummaries laneSummaries() = 0;
  // The membership log the relay holds; nothing when it holds none.
  virtual std::optional<Bytes> membership() = 0;
  virtual DoorbellOutcome ping(const std::string& device) = 0;
  // `word` goes in the entries of the lanes it names.
  virtual void postCursor(const std::string& device, const LaneSummaries& cursor, const CursorWord& word) = 0;
  virtual void putMembership(ByteView log) = 0;
  virtual void putPushToken(const std::string& device, const std::string& token) = 0;
  // False when the relay holds a newer generation.
  virtual bool putSnapshot(std::int32_t generation, const LaneMarks& marks, ByteView envelope) = 0;
  virtual void requestRejoin(const std::string& device) = 0;
  // The snapshot envelope; nothing when the relay holds none.
  virtual std::optional<Bytes> snapshot() = 0;
  // The slot's state; nothing when the relay has none or answers one that does not read.
  virtual std::optional<RelayState> state() = 0;
  // False when the relay refused the batch because `from` does not continue its copy.
  virtual bool uploadBatch(const std::string& lane, std::int32_t from,
                           const std::vector<LaneEnvelope>& envelopes) = 0;
};

}  // namespace vostrelle::sharing::relay
