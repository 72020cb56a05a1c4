/*
 * Maps the relay's slot API onto requests through the shared HttpClient. Every path sits under
 * slotRoot, and a non-2xx status becomes a RelayException naming the step and the status text.
 * Some steps read one status as an answer instead: 404 as nothing there for membership, snapshot
 * and state; 409 as false for putSnapshot and uploadBatch, and as done for requestRejoin; 503 from
 * ping as unconfigured. JSON answers are read as UTF-8 text, and a badly shaped one throws
 * ArgumentError. Lane bodies are framed envelopes: decoded whole, streamed through a framing
 * reader, or written frame by frame on upload.
 */
#include "sharing/relay/http_relay_client.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/utf8.h"
#include "logging/logger.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/relay/relay_framing.h"

namespace vostrelle::sharing::relay {

using json::Json;

namespace {

bool is2xx(int status) {
  return status >= 200 && status <= 299;
}

// Lane names may come from the relay: shown without control characters.
std::string shown(std::string_view text) {
  return logger::Logger::shown(text);
}

// Example: refuse("ping: ", 502) throws with the message "ping: 502 Bad Gateway".
[[noreturn]] void refuse(std::string_view prefix, int status) {
  throw RelayException(std::string(prefix) + statusText(status));
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower gets an unsigned char, so bytes above 0x7F never reach it as negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The body as UTF-8 text: decoded from ISO-8859-1 when the answer names that character set,
// taken as UTF-8 otherwise. ArgumentError for text that is not well-formed.
std::string bodyText(const HttpResponse& response) {
  const std::string type = lower(response.contentType);
  // The match runs on the lowered copy, so parameter case does not matter. The value runs to the
  // next ';' with quotes removed, so Charset="ISO-8859-1" reads as iso-8859-1.
  const auto at = type.find("charset=");
  if (at != std::string::npos) {
    std::string charset = type.substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    std::erase(charset, '"');
    if (charset == "iso-8859-1" || charset == "latin1") {
      std::string out;
      // Each Latin-1 byte is its own code point, so bytes 0x80 to 0xFF become two UTF-8 bytes:
      // 0xE9 gives 0xC3 0xA9. The result is well-formed by construction, so it skips the check
      // below.
      for (std::uint8_t b : response.body) {
        if (b < 0x80) {
          out.push_back(static_cast<char>(b));
        } else {
          out.push_back(static_cast<char>(0xC0 | (b >> 6)));
          out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
      }
      return out;
    }
  }
  // Any other charset, or none, is taken as UTF-8 and checked.
  const std::string_view text = asText(response.body);
  if (!isWellFormedUtf8(text)) throw ArgumentError("Relay answer is not well-formed UTF-8");
  return std::string(text);
}

// `HttpRelayClient::text`: the body of a 2xx answer, else "relay said " and the status.
std::string text(const HttpResponse& response) {
  if (!is2xx(response.status)) refuse("relay said ", response.status);
  return bodyText(response);
}

std::optional<std::int32_t> readDecimal32(std::string_view text) {
  // from_chars accepts '-' but not '+', so one leading '+' is dropped first. "+42" gives 42, while
  // "42x", "", "+", " 42" and values outside the 32-bit range give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A whole number in the 32-bit range: a JSON integer, or a string holding one in decimal.
std::optional<std::int32_t> wholeNumber(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned JSON integer is checked against INT32_MAX alone and a signed one against both
    // ends. A float such as 3.0 is not an integer and gives nothing.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(v);
      return std::nullopt;
    }
    const auto v = value.get<std::int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) return readDecimal32(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hexadecimal).
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The c < 0x80 test keeps a locale that counts high bytes as letters from passing them
    // through. Example: "a b/é" becomes "a%20b%2F%C3%A9".
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(ch);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

HttpRelayClient::HttpRelayClient(std::shared_ptr<HttpClient> http, std::string baseUrl, std::string slotId,
                                 std::optional<std::string> device)
    : http_(std::move(http)),
      baseUrl_(std::move(baseUrl)),
      slotId_(std::move(slotId)),
      device_(std::move(device)) {
  // The client is required here so that no later call needs a null check.
  if (!http_) throw ArgumentError("A relay client needs an HTTP client");
}

std::string HttpRelayClient::slotRoot() const {
  std::string_view base = baseUrl_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/v1/slot/" + percentEncode(slotId_);
}

// Every slot request except uploadBatch goes through here, always with a held body when there is
// one. The sink, when given, takes only a 2xx body.
HttpResponse HttpRelayClient::call(const char* method, const std::string& path, std::optional<Bytes> body,
                                   bool textBody, const HttpClient::BodySink& sink) const {
  return http_->send(HttpRequest{method, slotRoot() + path, std::move(body), textBody, std::nullopt}, sink);
}

std::string HttpRelayClient::lanePath(const std::string& lane, std::int32_t since) {
  // Example: lane "notes/1" with since 7 gives "/lanes/notes%2F1?since=7".
  return "/lanes/" + percentEncode(lane) + "?since=" + std::to_string(since);
}

// A missing count or head keeps LaneSummary's defaults, while a present one must have the right
// type. One badly typed lane makes the whole object throw.
LaneSummaries HttpRelayClient::parseSummaries(const Json& object) {
  if (!object.is_object()) throw ArgumentError("Relay lane summaries must be a JSON object");
  LaneSummaries out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Json& lane = it.value();
    if (!lane.is_object()) throw ArgumentError("Relay lane summary must be a JSON object");
    LaneSummary summary;
    if (const auto count = lane.find("count"); count != lane.end()) {
      const auto value = wholeNumber(*count);
      if (!value) throw ArgumentError("Relay lane summary has a count that is not a 32-bit integer");
      summary.count = *value;
    }
    if (const auto head = lane.find("head"); head != lane.end()) {
      if (!head->is_string()) throw ArgumentError("Relay lane summary has a head that is not text");
      summary.head = head->get<std::string>();
    }
    out.put(it.key(), std::move(summary));
  }
  return out;
}

// Lanes are written in byLaneName order, each with count and head, then lacks, carry and copy only
// where the word has an entry for that lane. Word entries for lanes absent from the cursor are not
// written. Envelopes go out as base64 strings.
std::string HttpRelayClient::cursorJson(const LaneSummaries& cursor, const CursorWord& word) {
  const auto sorted = sharing::sync::byLaneName(cursor);
  Json out = Json::object();
  for (const auto* entry : sorted) {
    Json lane = Json::object();
    json::appendMember(lane, "count", entry->second.count);
    json::appendMember(lane, "head", entry->second.head);
    if (const LaneLack* lack = word.lacks.find(entry->first))
      json::appendMember(lane, "lacks", lack->toJson());
    for (const auto& [key, lists] : {std::pair{"carry", &word.carried}, std::pair{"copy", &word.copies}}) {
      const auto* envelopes = lists->find(entry->first);
      if (!envelopes) continue;
      Json list = Json::array();
      for (const Bytes& envelope : *envelopes) list.push_back(encodeBase64(envelope));
      json::appendMember(lane, key, std::move(list));
    }
    json::appendMember(out, entry->first, std::move(lane));
  }
  return json::dumpJson(out, "cursor");
}

std::string HttpRelayClient::encodedMarks(const LaneMarks& marks) {
  Json out = Json::object();
  for (const auto& [lane, count] : marks) json::appendMember(out, lane, count);
  // Characters that keep their meaning inside a query value stay as they are; "#", "&", "=" and
  // "+" would end the value or the query, or read as a blank, so they are encoded too.
  static constexpr std::string_view kKept = ":/?@!$'()*,;-._~[]";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char ch : json::dumpJson(out, "snapshot marks")) {
    const auto c = static_cast<unsigned char>(ch);
    // Example: a dump such as {"a b":3} goes out as %7B%22a%20b%22:3%7D.
    if ((c < 0x80 && std::isalnum(c) != 0) || kKept.find(ch) != std::string_view::npos) {
      encoded.push_back(ch);
    } else if (c == ' ') {
      encoded += "%20";
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

void HttpRelayClient::clearLane(const std::string& lane) {
  const auto response = call("DELETE", "/lanes/" + percentEncode(lane));
  if (!is2xx(response.status)) refuse("clear lane: ", response.status);
}

// One LaneSummaries per key. A value that is not an object throws here, before parseSummaries is
// reached.
RelayCursors HttpRelayClient::parseCursors(const Json& answer) {
  if (!answer.is_object()) throw ArgumentError("Relay cursors must be a JSON object");
  RelayCursors out;
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    if (!it.value().is_object()) throw ArgumentError("Relay cursor must be a JSON object");
    out.put(it.key(), parseSummaries(it.value()));
  }
  return out;
}

RelayCursors HttpRelayClient::cursors() {
  // text refuses a non-2xx status before anything is parsed. An ArgumentError from decoding or
  // parsing reaches the caller.
  return parseCursors(json::parseJson(text(call("GET", "/cursors")), "relay cursors"));
}

void HttpRelayClient::deletePushToken(const std::string& device) {
  const auto response = call("DELETE", "/push/" + percentEncode(device));
  if (!is2xx(response.status)) refuse("forget token: ", response.status);
}

std::vector<LaneEnvelope> HttpRelayClient::fetchSince(const std::string& lane, std::int32_t since) {
  const auto response = call("GET", lanePath(lane, since));
  if (!is2xx(response.status)) refuse("fetch " + shown(lane) + ": ", response.status);
  // The body is read whole, so the client's maxResponseBytes bounds a lane fetched this way.
  return RelayFraming::decode(response.body);
}

void HttpRelayClient::streamSince(const std::string& lane, std::int32_t since, const EnvelopeSink& take) {
  RelayFraming::Reader reader(take);
  bool more = true;
  const auto response = call("GET", lanePath(lane, since), std::nullopt, false,
                             [&](ByteView piece) { return more = reader.feed(piece); });
  if (!is2xx(response.status)) refuse("fetch " + shown(lane) + ": ", response.status);
  if (more) reader.finish();
}

LaneSummaries HttpRelayClient::laneSummaries() {
  return parseSummaries(json::parseJson(text(call("GET", "/lanes")), "relay lane summaries"));
}

std::optional<Bytes> HttpRelayClient::membership() {
  auto response = call("GET", "/membership");
  // 404 is read as no membership yet, before the 2xx check.
  if (response.status == 404) return std::nullopt;
  if (!is2xx(response.status)) refuse("membership: ", response.status);
  return std::move(response.body);
}

// A body that is not JSON, or not an object, still counts as rung with both counts unknown. A
// missing or null count is unknown, and a number or numeric string is used. A non-numeric scalar
// such as true gives unknown. An object or array throws ArgumentError, which ping does not catch.
DoorbellOutcome HttpRelayClient::parseDoorbell(std::string_view body) {
  Json answer;
  try {
    answer = json::parseJson(body, "doorbell answer");
  } catch (const ArgumentError&) {
    return DoorbellOutcome::rung(std::nullopt, std::nullopt);
  }
  if (!answer.is_object()) return DoorbellOutcome::rung(std::nullopt, std::nullopt);
  auto count = [&answer](const char* key) -> std::optional<std::int32_t> {
    const auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (it->is_structured()) throw ArgumentError("Doorbell answer has a count that is not a number");
    return wholeNumber(*it);
  };
  const auto delivered = count("delivered");
  const auto registered = count("tokens");
  return DoorbellOutcome::rung(delivered, registered);
}

DoorbellOutcome HttpRelayClient::ping(const std::string& device) {
  const auto response = call("POST", "/ping?from=" + percentEncode(device));
  // 503 is read as unconfigured before the 2xx check.
  if (response.status == 503) return DoorbellOutcome::unconfigured();
  if (!is2xx(response.status)) refuse("ping: ", response.status);
  std::string body;
  try {
    // A 2xx body that is not well-formed text counts as rung with both counts unknown.
    body = text(response);
  } catch (const ArgumentError&) {
    return DoorbellOutcome::rung(std::nullopt, std::nullopt);
  }
  return parseDoorbell(body);
}

void HttpRelayClient::postCursor(const std::string& device, const LaneSummaries& cursor,
                                 const CursorWord& word) {
  const auto response =
      call("PUT", "/cursor/" + percentEncode(device), toBytes(cursorJson(cursor, word)), true);
  if (!is2xx(response.status)) refuse("cursor: ", response.status);
}

void HttpRelayClient::putMembership(ByteView log) {
  const auto response = call("PUT", "/membership", Bytes(log.begin(), log.end()));
  if (!is2xx(response.status)) refuse("put membership: ", response.status);
}

void HttpRelayClient::putPushToken(const std::string& device, const std::string& token) {
  const auto response = call("PUT", "/push/" + percentEncode(device), toBytes(token), true);
  if (!is2xx(response.status)) refuse("push token: ", response.status);
}

bool HttpRelayClient::putSnapshot(std::int32_t generation, const LaneMarks& marks, ByteView envelope) {
  // The generation and the encoded marks travel in the query, and the envelope goes as an
  // octet-stream body.
  const auto response =
      call("PUT", "/snapshot?generation=" + std::to_string(generation) + "&marks=" + encodedMarks(marks),
           Bytes(envelope.begin(), envelope.end()));
  // 409 gives false, not an exception, leaving its meaning to the caller.
  if (response.status == 409) return false;
  if (!is2xx(response.status)) refuse("put snapshot: ", response.status);
  return true;
}

void HttpRelayClient::requestRejoin(const std::string& device) {
  const auto response = call("PUT", "/rejoin/" + percentEncode(device));
  // 409 ends the call as quietly as a 2xx answer.
  if (response.status == 409) return;
  if (!is2xx(response.status)) refuse("rejoin: ", response.status);
}

std::optional<Bytes> HttpRelayClient::snapshot() {
  auto response = call("GET", "/snapshot");
  if (response.status == 404) return std::nullopt;
  if (!is2xx(response.status)) refuse("snapshot: ", response.status);
  return std::move(response.body);
}

std::optional<RelayState> HttpRelayClient::state() {
  const auto response =
      call("GET", device_ ? "/state?device=" + percentEncode(*device_) : std::string("/state"));
  if (response.status == 404) return std::nullopt;
  if (!is2xx(response.status)) refuse("state: ", response.status);
  // A 2xx answer that is not well-formed text, or that RelayState::read rejects with
  // ArgumentError, counts as no state, like 404.
  try {
    return RelayState::read(text(response));
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
}

bool HttpRelayClient::uploadBatch(const std::string& lane, std::int32_t from,
                                  const std::vector<LaneEnvelope>& envelopes) {
  // An empty batch sends nothing and answers true.
  if (envelopes.empty()) return true;
  // The batch goes out frame by frame as it is sent, never held whole; a batch too large is
  // refused here, before anything is sent.
  RelayFraming::Writer batch(envelopes);
  HttpRequest request;
  request.method = "PUT";
  request.url = slotRoot() + "/lanes/" + percentEncode(lane) + "?from=" + std::to_string(from);
  // The lambdas capture batch by reference, which holds because send returns before batch leaves
  // scope. The size given is the framed total, so the length sent matches what read yields over
  // one pass.
  request.source = HttpBodySource{static_cast<std::uint64_t>(batch.size()),
                                  [&batch](std::span<std::uint8_t> into) { return batch.read(into); },
                                  [&batch] { batch.rewind(); }};
  // Sent directly instead of through call, which takes only a held body. With no sink, any answer
  // is read whole.
  const auto response = http_->send(request);
  // 409 gives false, not an exception, leaving its meaning to the caller.
  if (response.status == 409) return false;
  if (!is2xx(response.status)) {
    refuse("upload " + shown(lane) + " from " + std::to_string(from) + ": ", response.status);
  }
  return true;
}

}  // namespace vostrelle::sharing::relay
