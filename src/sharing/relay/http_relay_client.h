// `HttpRelayClient`: `RelayClient` over HTTP. Every path below the slot root
//   <base URL without trailing "/"> "/v1/slot/" <slot id>
// is formed afresh for each request; lane names and device ids are percent-encoded, so a name
// the relay handed us cannot change which request is sent. Keeps no state between calls and
// never closes the HTTP client, which its owner shares and closes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/relay_client.h"

namespace vostrelle::sharing::relay {

class HttpRelayClient final : public RelayClient {
 public:
  // Does no I/O.
  HttpRelayClient(std::shared_ptr<HttpClient> http, std::string baseUrl, std::string slotId,
                  std::optional<std::string> device = std::nullopt);

  // {lane: {"count": n, "head": h}} as the relay reports it. "count" may be a JSON integer or a
  // string holding one, and defaults to 0; "head" must be a string and defaults to "". Any
  // other value (null included) makes the whole answer unreadable: ArgumentError.
  static LaneSummaries parseSummaries(const json::Json& object);
  // {device: {lane: summary}}; ArgumentError as for `parseSummaries`.
  static RelayCursors parseCursors(const json::Json& object);
  // The doorbell's 2xx answer: {"delivered": n, "tokens": m}. Text that does not read as a JSON
  // object gives both counts absent; a count that is an object or array is an ArgumentError.
  static DoorbellOutcome parseDoorbell(std::string_view text);
  // The cursor body: lanes in ascending order, each {"count": n, "head": h} with what `word`
  // puts in it, compact.
  static std::string cursorJson(const LaneSummaries& cursor, const CursorWord& word = {});

  void clearLane(const std::string& lane) override;
  RelayCursors cursors() override;
  void deletePushToken(const std::string& device) override;
  std::vector<LaneEnvelope> fetchSince(const std::string& lane, std::int32_t since) override;
  void streamSince(const std::string& lane, std::int32_t since, const EnvelopeSink& take) override;
  LaneSummaries laneSummaries() override;
  std::optional<Bytes> membership() override;
  DoorbellOutcome ping(const std::string& device) override;
  void postCursor(const std::string& device, const LaneSummaries& cursor, const CursorWord& word) override;
  void putMembership(ByteView log) override;
  void putPushToken(const std::string& device, const std::string& token) override;
  bool putSnapshot(std::int32_t generation, const LaneMarks& marks, ByteView envelope) override;
  void requestRejoin(const std::string& device) override;
  std::optional<Bytes> snapshot() override;
  std::optional<RelayState> state() override;
  bool uploadBatch(const std::string& lane, std::int32_t from,
                   const std::vector<LaneEnvelope>& envelopes) override;

 private:
  // The base URL without its trailing "/", then "/v1/slot/" and the slot id.
  std::string slotRoot() const;
  // The marks of a snapshot as the query value: compact JSON, percent-encoded.
  static std::string encodedMarks(const LaneMarks& marks);
  HttpResponse call(const char* method, const std::string& path, std::optional<Bytes> body = std::nullopt,
                    bool textBody = false, const HttpClient::BodySink& sink = {}) const;
  static std::string lanePath(const std::string& lane, std::int32_t since);

  std::shared_ptr<HttpClient> http_;
  std::string baseUrl_;
  std::string slotId_;
  std::optional<std::string> device_;
};

}  // namespace vostrelle::sharing::relay
