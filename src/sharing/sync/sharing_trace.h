// `SharingTrace`: structured trace events of the sharing work, for an optional trace sink.
// An event is built only while the trace switch is on and a sink is installed; otherwise
// every operation returns before it reads the op, the envelope or the clock. The daemon
// installs no sink. `PartnerEventsWatch`: an optional observer of partner events, likewise
// never installed by the daemon.
// Thread-safety: installing and reporting may happen from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/envelope/lane_envelope.h"
#include "logging/trace_event.h"
#include "sharing/sync/sync_op.h"

namespace vostrelle::sharing::sync {

using TraceEvent = diagnostics::stream::LogStreamProtocol::TraceEvent;

class SharingTrace {
 public:
  SharingTrace() = delete;
  static constexpr std::size_t kTitleMemory = 500;

  using Sink = std::function<void(const TraceEvent&)>;
  using Digest = std::function<std::string(ByteView)>;
  // An empty function removes the sink or the digest.
  static void installSink(Sink sink);
  static void installDigest(Digest digest);

  // Whether events are built now: the trace switch is on and a sink is installed.
  static bool active();

  static void session(std::string_view kind, std::string_view detail,
                      std::optional<std::int32_t> count = std::nullopt);
  // The event of a partner confirming the op at `seq` of `lane` (stage "confirmed").
  static void confirmed(std::string_view lane, std::int32_t seq);
  // A "received" event, then an "applied" one with the outcome "duplicate".
  static void remoteDuplicate(const kiv::envelope::LaneEnvelope& envelope);
  static void received(const kiv::envelope::LaneEnvelope& envelope);
  // The event of one op at `stage` ("received", "handed", "encrypted", "persisted", ...).
  static void describe(const SyncOp& op, std::string_view stage, std::string_view lane, std::int32_t seq);

  // Wall-clock epoch milliseconds.
  static std::int64_t now();
};

class PartnerEventsWatch {
 public:
  PartnerEventsWatch() = delete;
  static void install(std::function<void()> observer);
  // Calls the observer when one is installed.
  static void notify();
};

}  // namespace vostrelle::sharing::sync
