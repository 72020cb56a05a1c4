/*
 * Tests `HttpRelayClient` against a scripted `TestRelay`: the exact method, path, query and body
 * of every request, percent-encoding of names, the statuses that carry meaning, hostile answers,
 * and the limits of the shared `HttpClient` (progress timeouts, answer cap, close, resending after
 * a kept connection drops). `RelayClientTest` builds one shared `HttpClient` and one client on the
 * relay's base URL, and `last()` reads the relay's request log. Calls such as `answerNext`,
 * `failNext`, `stallNext` and `dripNext` script only the next answer, so each must come just
 * before the call it targets. `ClosingServer` is a raw loopback socket server for the one case
 * that needs a kept connection to close under a request.
 */
#include "sharing/relay/http_relay_client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/coding.h"
#include "base/descriptor.h"
#include "base/hex.h"
#include "base/json/json_parser.h"
#include "base/test_support.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/relay/relay_framing.h"
#include "sharing/sync/engine_test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using kiv::envelope::LaneEnvelope;
using test::errorMessageOf;
using vostrelle::testing::RecordedRequest;
using vostrelle::testing::TestRelay;

// Every expected path in these tests is "/v1/slot/" followed by these 64 characters.
const std::string kSlot(64, 'a');

// Fills the payload with `size` bytes, each equal to `seq` cut to one byte, so envelopes with
// different sequence numbers also differ in their bytes.
LaneEnvelope envelope(const std::string& lane, std::int32_t seq, std::size_t size = 8) {
  return LaneEnvelope(LaneEnvelope::kVersion, kiv::suite::SuiteId::SUITE_1, "cal-1", lane, seq, 0,
                      Bytes(size, static_cast<std::uint8_t>(seq)));
}

// A batch as the relay reads it: each envelope's bytes after their length, four bytes big-endian.
Bytes framed(const std::vector<LaneEnvelope>& envelopes) {
  Bytes out;
  for (const LaneEnvelope& e : envelopes) {
    const Bytes body = e.serialise();
    // The length counts only the serialised envelope, not the four bytes of the length itself;
    // `GoldenRequests` checks this.
    putFixed32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

// Members are built in the order declared. `relay` comes first so its base URL exists in the
// initializer, and `http` comes before `client`, which holds it.
class RelayClientTest : public ::testing::Test {
 protected:
  explicit RelayClientTest(HttpClient::Options options = shortTimeouts())
      : http(std::make_shared<HttpClient>(options)), client(http, relay.baseUrl(), kSlot) {}

  // 2 s to connect and 5 s of low progress; `CloseFromAnotherThreadEndsARequestAtOnce` relies on
  // the 5 s figure.
  static HttpClient::Options shortTimeouts() {
    HttpClient::Options options;
    options.connectTimeout = std::chrono::milliseconds(2000);
    options.lowSpeedTime = std::chrono::milliseconds(5000);
    return options;
  }

  // Gives a default `RecordedRequest` when nothing was sent, so a comparison fails instead of
  // reading past an empty vector.
  RecordedRequest last() {
    const auto all = relay.requests();
    return all.empty() ? RecordedRequest{} : all.back();
  }

  TestRelay relay;
  std::shared_ptr<HttpClient> http;
  HttpRelayClient client;
};

TEST_F(RelayClientTest, GoldenRequests) {
  const std::string root = "/v1/slot/" + kSlot;
  // The lanes are given out of order; the expected body lists device-a first because `cursorJson`
  // sorts them.
  const LaneSummaries cursor{{"device-b", {2, "ab"}}, {"device-a", {0, ""}}};
  struct Case {
    std::function<void()> call;
    RecordedRequest expected;
  };
  const LaneEnvelope e = envelope("device-a", 0, 100);
  const Bytes batch = framed({e});
  // Each case makes one call and must produce exactly the recorded request shown: method, path,
  // query, then body. The final case builds a second client with a device on the same `http`,
  // which adds "device=d1" to the query.
  const std::vector<Case> cases = {
      {[&] { client.uploadBatch("device-a", 0, {e}); }, {"PUT", root + "/lanes/device-a", "from=0", batch}},
      {[&] { client.state(); }, {"GET", root + "/state", "", {}}},
      {[&] { client.laneSummaries(); }, {"GET", root + "/lanes", "", {}}},
      {[&] { client.fetchSince("device-a", 7); }, {"GET", root + "/lanes/device-a", "since=7", {}}},
      {[&] { client.postCursor("d1", cursor, {}); },
       {"PUT", root + "/cursor/d1", "",
        toBytes(R"({"device-a":{"count":0,"head":""},"device-b":{"count":2,"head":"ab"}})")}},
      {[&] { client.cursors(); }, {"GET", root + "/cursors", "", {}}},
      {[&] { client.putPushToken("d1", "tok"); }, {"PUT", root + "/push/d1", "", toBytes("tok")}},
      {[&] { client.deletePushToken("d1"); }, {"DELETE", root + "/push/d1", "", {}}},
      {[&] { client.ping("d1"); }, {"POST", root + "/ping", "from=d1", {}}},
      {[&] {
         client.putMembership(Bytes{1, 2, 3});
       },
       {"PUT", root + "/membership", "", Bytes{1, 2, 3}}},
      {[&] { client.membership(); }, {"GET", root + "/membership", "", {}}},
      {[&] {
         // Only the braces and quotes of the marks JSON are percent-encoded here; the ':' stays as
         // it is.
         client.putSnapshot(3, LaneMarks{{"device-a", 1}}, Bytes{9});
       },
       {"PUT", root + "/snapshot", "generation=3&marks=%7B%22device-a%22:1%7D", Bytes{9}}},
      {[&] { client.snapshot(); }, {"GET", root + "/snapshot", "", {}}},
      {[&] { client.requestRejoin("d1"); }, {"PUT", root + "/rejoin/d1", "", {}}},
      {[&] { client.clearLane("device-a"); }, {"DELETE", root + "/lanes/device-a", "", {}}},
      {[&] { HttpRelayClient(http, relay.baseUrl(), kSlot, "d1").state(); },
       {"GET", root + "/state", "device=d1", {}}},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(last(), c.expected) << c.expected.method << " " << c.expected.path;
  }
  // One recorded request per case shows that each call sent exactly one request, with no retries
  // or extra lookups.
  EXPECT_EQ(relay.requests().size(), cases.size());
  // The batch is the four-byte length followed by the serialised envelope, and `getFixed32` reads
  // that length back.
  EXPECT_EQ(batch.size(), 4 + e.serialise().size());
  EXPECT_EQ(getFixed32(batch), e.serialise().size());
}

// Zero, one or two trailing slashes all give the same path, so every trailing slash is stripped,
// not just one.
TEST_F(RelayClientTest, SlotRootIgnoresTrailingSlashes) {
  for (const std::string tail : {"", "/", "//"}) {
    HttpRelayClient(http, relay.baseUrl() + tail, kSlot).cursors();
    EXPECT_EQ(last().path, "/v1/slot/" + kSlot + "/cursors") << tail;
  }
}

// '/', '?', '&', '#', space and quote are all encoded inside the lane segment. The fetch and the
// summaries then find the lane under its original name, so the relay decodes it back unchanged.
TEST_F(RelayClientTest, HostileNamesStayInsideTheirSegment) {
  const std::string lane = "a/b?c=1&d#e f\"";
  ASSERT_TRUE(client.uploadBatch(lane, 0, {envelope(lane, 0)}));
  EXPECT_EQ(last().path, "/v1/slot/" + kSlot + "/lanes/a%2Fb%3Fc%3D1%26d%23e%20f%22");
  EXPECT_EQ(last().query, "from=0");
  EXPECT_EQ(client.fetchSince(lane, 0).size(), 1u);
  EXPECT_EQ(client.laneSummaries().find(lane)->count, 1);
  // A device name holding "&from=" stays one encoded value and cannot add a second `from`
  // parameter.
  client.ping("x&from=y");
  EXPECT_EQ(last().query, "from=x%26from%3Dy");
  // '+' is sent as %2B, so a form decoder cannot read it as a space, and '&' and '=' cannot start
  // a new parameter.
  client.putSnapshot(1, LaneMarks{{"a#b&generation=9+", 1}}, Bytes{1});
  EXPECT_EQ(last().query, "generation=1&marks=%7B%22a%23b%26generation%3D9%2B%22:1%7D");
}

TEST_F(RelayClientTest, StatusesWithTheirOwnMeaning) {
  // A fresh relay has no state, membership or snapshot, and each call reports that as an absent
  // value rather than an error.
  EXPECT_FALSE(client.state());
  EXPECT_FALSE(client.membership());
  EXPECT_FALSE(client.snapshot());
  EXPECT_TRUE(client.uploadBatch("device-a", 0, {envelope("device-a", 0)}));
  // The lane now holds one envelope, so an upload from 5 does not follow on; it returns false
  // instead of throwing.
  EXPECT_FALSE(client.uploadBatch("device-a", 5, {envelope("device-a", 5)}));
  EXPECT_TRUE(client.putSnapshot(2, {}, Bytes{1}));
  // A second snapshot of the same generation is refused, and the next line shows that the first
  // one is kept.
  EXPECT_FALSE(client.putSnapshot(2, {}, Bytes{2}));
  EXPECT_EQ(client.snapshot(), Bytes{1});
  client.requestRejoin("d1");  // 409: not removed, still a success
  // With no doorbell, ping reports unconfigured. A 503 reads the same way, and its body is not
  // looked at.
  relay.setDoorbellConfigured(false);
  EXPECT_EQ(client.ping("d1"), DoorbellOutcome::unconfigured());
  relay.answerNext(503, "{\"delivered\":1}");
  EXPECT_EQ(client.ping("d1"), DoorbellOutcome::unconfigured());
  EXPECT_TRUE(client.state());
  // An empty batch returns true at once and sends nothing, as the unchanged request count shows.
  const auto empty = std::vector<LaneEnvelope>{};
  const auto before = relay.requests().size();
  EXPECT_TRUE(client.uploadBatch("device-a", 9, empty));
  EXPECT_EQ(relay.requests().size(), before);
}

// Each operation puts its own prefix before the status line. Lane summaries and cursors use "relay
// said" instead.
TEST_F(RelayClientTest, OtherStatusesThrowWithTheOperationsPrefix) {
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { client.state(); }, "state: 500 Internal Server Error"},
      {[&] { client.uploadBatch("device-a", 0, {envelope("device-a", 0)}); },
       "upload device-a from 0: 500 Internal Server Error"},
      {[&] { client.laneSummaries(); }, "relay said 500 Internal Server Error"},
      {[&] { client.fetchSince("device-a", 0); }, "fetch device-a: 500 Internal Server Error"},
      {[&] { client.postCursor("d", {}, {}); }, "cursor: 500 Internal Server Error"},
      {[&] { client.cursors(); }, "relay said 500 Internal Server Error"},
      {[&] { client.putPushToken("d", "t"); }, "push token: 500 Internal Server Error"},
      {[&] { client.deletePushToken("d"); }, "forget token: 500 Internal Server Error"},
      {[&] { client.ping("d"); }, "ping: 500 Internal Server Error"},
      {[&] { client.clearLane("device-a"); }, "clear lane: 500 Internal Server Error"},
      {[&] { client.putMembership(Bytes{1}); }, "put membership: 500 Internal Server Error"},
      {[&] { client.membership(); }, "membership: 500 Internal Server Error"},
      {[&] { client.putSnapshot(1, {}, Bytes{1}); }, "put snapshot: 500 Internal Server Error"},
      {[&] { client.snapshot(); }, "snapshot: 500 Internal Server Error"},
      {[&] { client.requestRejoin("d"); }, "rejoin: 500 Internal Server Error"},
  };
  for (const auto& [call, message] : cases) {
    // Only the next request fails, so each case scripts its failure anew.
    relay.failNext(1, 500);
    EXPECT_EQ(errorMessageOf<RelayException>(call), message);
  }
  relay.failNext(1, 404);
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.fetchSince("device-a", 0); }),
            "fetch device-a: 404 Not Found");
  relay.failNext(1, 410);
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.requestRejoin("d"); }), "rejoin: 410 Gone");
  relay.failNext(1, 599);
  // A status code with no standard text still gets a message: "Unknown Status Code".
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.state(); }), "state: 599 Unknown Status Code");
  relay.failNext(1, 503);
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.state(); }), "state: 503 Service Unavailable");
}

// A redirect is an answer like any other: the client never follows it to another place.
TEST_F(RelayClientTest, RedirectsAreNotFollowed) {
  // This first request sets the baseline of one recorded request. The 302 points back at the state
  // path itself, and a total of two requests shows that it was not followed.
  client.putMembership(Bytes{1});
  relay.answerNext(302, "", "text/plain", relay.baseUrl() + "/v1/slot/" + kSlot + "/state");
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.state(); }), "state: 302 Found");
  EXPECT_EQ(relay.requests().size(), 2u);
}

TEST_F(RelayClientTest, RemovedDeviceRejoins) {
  // The device is marked removed with 42. After the rejoin request, the state no longer lists it
  // as removed and maps it to 42 under rejoining.
  relay.markRemoved(kSlot, "d1", 42);
  client.requestRejoin("d1");
  const auto state = client.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->removed.empty());
  EXPECT_EQ(*state->rejoining.find("d1"), 42);
}

TEST_F(RelayClientTest, HostileAnswers) {
  // Text that is not JSON, a JSON array, and bytes that are not valid UTF-8 all make `state()`
  // give no value instead of throwing.
  relay.answerNext(200, "not json");
  EXPECT_FALSE(client.state());
  relay.answerNext(200, "[1]");
  EXPECT_FALSE(client.state());
  relay.answerNext(200, "\xff\xfe");
  EXPECT_FALSE(client.state());

  // Doorbell counts: an empty body, null or a fraction gives absent; the string "2" reads as 2;
  // 4294967296 is too large and reads as absent; an object is an error.
  relay.answerNext(200, "");
  EXPECT_EQ(client.ping("d"), DoorbellOutcome::rung(std::nullopt, std::nullopt));
  relay.answerNext(200, R"({"delivered":2,"tokens":3})");
  EXPECT_EQ(client.ping("d"), DoorbellOutcome::rung(2, 3));
  relay.answerNext(200, R"({"delivered":null,"tokens":1.5})");
  EXPECT_EQ(client.ping("d"), DoorbellOutcome::rung(std::nullopt, std::nullopt));
  relay.answerNext(200, R"({"delivered":"2","tokens":4294967296})");
  EXPECT_EQ(client.ping("d"), DoorbellOutcome::rung(2, std::nullopt));
  relay.answerNext(200, R"({"delivered":{}})");
  EXPECT_EQ(errorMessageOf([&] { client.ping("d"); }), "Doorbell answer has a count that is not a number");

  // Three bytes are fewer than one frame header. The next cases are headers that promise more body
  // bytes than follow.
  relay.answerNext(200, "abc");
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.fetchSince("l", 0); }), "truncated frame header");
  relay.answerNext(200, std::string("\x80\x00\x00\x01x", 5));
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.fetchSince("l", 0); }), "truncated frame body");
  relay.answerNext(200, std::string("\x00\x00\x00\x09xy", 6));
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.fetchSince("l", 0); }), "truncated frame body");
  // The frame lengths fit here, but two bytes are no envelope, so the error comes from reading the
  // envelope, not from the framing.
  relay.answerNext(200, std::string("\x00\x00\x00\x02xy", 6));
  EXPECT_NE(errorMessageOf([&] { client.fetchSince("l", 0); }), test::kNoError);
  // An array where an object belongs is an error, both for the whole summaries and for one
  // device's cursor. Text that does not parse at all is an error too.
  relay.answerNext(200, "[]");
  EXPECT_EQ(errorMessageOf([&] { client.laneSummaries(); }), "Relay lane summaries must be a JSON object");
  relay.answerNext(200, "{\"d\":[]}");
  EXPECT_EQ(errorMessageOf([&] { client.cursors(); }), "Relay cursor must be a JSON object");
  relay.answerNext(200, "nope");
  EXPECT_NE(errorMessageOf([&] { client.laneSummaries(); }), test::kNoError);
}

TEST(RelayClientParse, Summaries) {
  const auto parse = [](const char* text) {
    return HttpRelayClient::parseSummaries(json::parseJson(text, "t"));
  };
  // A string count "7" is read as 7. An empty entry takes the defaults, a negative count is kept,
  // and the unknown "drained" member is ignored.
  EXPECT_EQ(parse(R"({"a":{"count":"7","head":"h"},"b":{},"c":{"count":-3,"drained":9}})"),
            (LaneSummaries{{"a", {7, "h"}}, {"b", {0, ""}}, {"c", {-3, ""}}}));
  // Each of these would otherwise read as data (0 or "null") and make the round repair a lane
  // that is fine.
  for (const char* text : {R"({"a":{"count":null}})", R"({"a":{"head":null}})", R"({"a":{"count":1.5}})",
                           R"({"a":{"count":"x"}})", R"({"a":{"count":2147483648}})", R"({"a":{"head":5}})",
                           R"({"a":{"count":[]}})", R"({"a":[]})", R"({"a":{"count":true}})"}) {
    // Among these, 2147483648 is one past the largest int32, so it is refused rather than wrapped.
    EXPECT_NE(errorMessageOf([&] { parse(text); }), test::kNoError) << text;
  }
}

TEST(RelayClientParse, CursorJsonIsSortedAndEscaped) {
  EXPECT_EQ(HttpRelayClient::cursorJson({}), "{}");
  EXPECT_EQ(HttpRelayClient::cursorJson({{"b", {2, "ab"}}, {"a", {0, ""}}}),
            R"({"a":{"count":0,"head":""},"b":{"count":2,"head":"ab"}})");
  // A lane name with a quote cannot add members of its own.
  const std::string hostile = R"(x":{"count":99,"head":""},"y)";
  // The quotes in the lane name and head are escaped, so the body parses to a single member whose
  // key is the whole hostile string.
  const auto body = HttpRelayClient::cursorJson({{hostile, {1, "h\"i"}}});
  const auto parsed = json::parseJson(body, "cursor");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.begin().key(), hostile);
  EXPECT_EQ(parsed[hostile]["head"], "h\"i");
  // A request goes in the entry of its lane, and reads back as it went; a reader that knows
  // nothing of it (the cursors as the chatty round reads them) reads the cursor as without it.
  CursorWord word;
  // The lack for lane "a" goes inside a's own entry under "lacks"; lane "b" has none and is
  // written without it.
  word.lacks.put("a", LaneLack{1, "cd"});
  const auto withWord = HttpRelayClient::cursorJson({{"b", {2, "ab"}}, {"a", {0, ""}}}, word);
  EXPECT_EQ(withWord,
            R"({"a":{"count":0,"head":"","lacks":{"count":1,"head":"cd"}},"b":{"count":2,"head":"ab"}})");
  // `RelayState::read` brings the lack back for lane "a", while `parseCursors` ignores the extra
  // member and sees plain summaries.
  const auto read = RelayState::read(R"({"cursors": {"d": )" + withWord + "}}");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cursors.find("d")->find("a")->lacks, *word.lacks.find("a"));
  EXPECT_EQ(*read->cursors.find("d")->find("b"), (RelayLane{2, "ab", 0, std::nullopt, {}, {}}));
  const RelayCursors plain =
      HttpRelayClient::parseCursors(json::parseJson(R"({"d": )" + withWord + "}", "cursors"));
  EXPECT_EQ(*plain.find("d"), (LaneSummaries{{"a", {0, ""}}, {"b", {2, "ab"}}}));
}

TEST_F(RelayClientTest, UploadedBatchIsTheEncodedBatch) {
  std::vector<LaneEnvelope> lane;
  // Fifty envelopes: the five with i divisible by 10 carry 100,000 bytes, the rest 40. The sent
  // body must equal `framed(lane)`, and the fetch must return each envelope byte for byte.
  for (int i = 0; i < 50; ++i) lane.push_back(envelope("l", i, i % 10 == 0 ? 100'000 : 40));
  ASSERT_TRUE(client.uploadBatch("l", 0, lane));
  EXPECT_EQ(last(), (RecordedRequest{"PUT", "/v1/slot/" + kSlot + "/lanes/l", "from=0", framed(lane)}));
  const auto back = client.fetchSince("l", 0);
  ASSERT_EQ(back.size(), lane.size());
  for (std::size_t i = 0; i < lane.size(); ++i) EXPECT_EQ(back[i].serialise(), lane[i].serialise());
}

// A loopback HTTP server that answers the first request on its first connection, then reads the
// next one whole and closes the connection without answering, as a server does that drops a kept
// connection just as a request comes; on its second connection it answers one request. Keeps
// the body of every request it read.
class ClosingServer {
 public:
  ClosingServer() {
    // The address has port 0, so binding picks a free loopback port, which `getsockname` then
    // reads back into `port_`.
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("loopback server could not listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener lets an `accept` still waiting in `serve` return, so the join can
  // finish.
  ~ClosingServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Bytes> bodies() {
    std::lock_guard<std::mutex> guard(mutex_);
    return bodies_;
  }

 private:
  // On connection 0 the loop allows two requests. It answers the first, then reads the second
  // whole (keeping its body) and breaks without answering; the descriptor closes the connection as
  // it leaves scope. On connection 1 the loop allows one request and answers it.
  void serve() {
    for (int connection = 0; connection < 2; ++connection) {
      const Descriptor fd(::accept(listener_.get(), nullptr, nullptr));
      if (!fd) return;
      for (int request = 0; request < 2 - connection && readRequest(fd.get()); ++request) {
        if (connection == 0 && request == 1) break;
        // `sizeof` counts the closing NUL, which is not sent.
        static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (::write(fd.get(), kAnswer, sizeof kAnswer - 1) < 0) break;
      }
    }
  }

  // Reads one request whole and keeps its body; false when the connection ended first.
  bool readRequest(int fd) {
    std::string head;
    char c = 0;
    // Reads one byte at a time up to the blank line, so no body bytes are consumed with the head.
    // The head is lowercased so the header search ignores case.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::read(fd, &c, 1) != 1) return false;
      head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const auto at = head.find("content-length:");
    // 15 is the length of "content-length:", and `stoul` skips the space after it. With no such
    // header the body is empty.
    Bytes body(at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
    for (std::size_t got = 0; got < body.size();) {
      const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    bodies_.push_back(std::move(body));
    return true;
  }

  Descriptor listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Bytes> bodies_;
};

// A body made as it is sent is made again, the same bytes, when the kept connection it went out
// on was closed under it and the request is sent again on a fresh one.
TEST(HttpBodySourceTest, SentAgainAfterTheKeptConnectionClosed) {
  ClosingServer server;
  HttpRelayClient client(std::make_shared<HttpClient>(), server.url(), kSlot);
  const std::vector<LaneEnvelope> lane{envelope("l", 0, 100'000), envelope("l", 1, 30)};
  // The first upload is answered on connection 0. The second is read and dropped there, then sent
  // again on connection 1, so the server keeps three bodies, and all must equal the encoded batch.
  ASSERT_TRUE(client.uploadBatch("l", 0, lane));
  ASSERT_TRUE(client.uploadBatch("l", 0, lane));
  const Bytes encoded = framed(lane);
  EXPECT_THAT(server.bodies(), ::testing::ElementsAre(encoded, encoded, encoded));
}

TEST_F(RelayClientTest, StreamedLaneAnswer) {
  const std::vector<LaneEnvelope> lane{envelope("l", 0), envelope("l", 1, 300)};
  ASSERT_TRUE(client.uploadBatch("l", 0, lane));
  std::vector<Bytes> read;
  const auto take = [&](LaneEnvelope e, std::size_t) {
    read.push_back(e.serialise());
    return true;
  };
  // Since 1 skips the first envelope. `take` returns true, so reading goes on to the end of the
  // answer.
  client.streamSince("l", 1, take);
  EXPECT_EQ(last(), (RecordedRequest{"GET", "/v1/slot/" + kSlot + "/lanes/l", "since=1", {}}));
  EXPECT_THAT(read, ::testing::ElementsAre(lane[1].serialise()));

  relay.failNext(1, 404);
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.streamSince("l", 0, take); }),
            "fetch l: 404 Not Found");
  // What arrived whole before a broken frame has been handed over when the failure comes.
  read.clear();
  Bytes broken = framed(lane);
  // Dropping the last byte breaks only the second frame, so the first one is handed to `take`
  // before the error is thrown.
  broken.resize(broken.size() - 1);
  relay.answerNext(200, std::string(asText(broken)));
  EXPECT_EQ(errorMessageOf<RelayException>([&] { client.streamSince("l", 0, take); }),
            "truncated frame body");
  EXPECT_THAT(read, ::testing::ElementsAre(lane[0].serialise()));
  // The client goes on after the cut.
  read.clear();
  client.streamSince("l", 0, take);
  EXPECT_EQ(read.size(), 2u);
}

class TimeoutTest : public RelayClientTest {
 protected:
  // 300 ms windows, a floor of 1024 bytes/s and a 16 KiB cap. The destructor releases stalled
  // answers so the relay can end.
  TimeoutTest() : RelayClientTest(options()) {}
  static HttpClient::Options options() {
    HttpClient::Options o;
    o.connectTimeout = std::chrono::milliseconds(300);
    o.lowSpeedTime = std::chrono::milliseconds(300);
    o.lowSpeedBytesPerSecond = 1024;
    o.maxResponseBytes = 16 * 1024;
    return o;
  }
  ~TimeoutTest() override { relay.releaseStalled(); }
};

// Only progress counts: an answer that keeps moving arrives however long it takes, one that
// stalls or drips below the low rate is cut.
TEST_F(TimeoutTest, ProgressLimit) {
  // 6 KiB, below the 16 KiB cap, so only the rate decides whether the answer arrives.
  const Bytes log(6 * 1024, 7);
  client.putMembership(log);
  struct Case {
    std::size_t piece;
    int everyMillis;
    bool arrives;
  };
  // 256 bytes every 40 ms: about 1 s in all, several times the 300 ms window, at 6 KB/s.
  for (const Case& c : {Case{256, 40, true}, Case{16, 100, false}}) {
    relay.dripNext(c.piece, std::chrono::milliseconds(c.everyMillis));
    const auto started = std::chrono::steady_clock::now();
    if (c.arrives) {
      EXPECT_EQ(client.membership(), log);
      // The answer took longer than two windows yet still arrived, because it never fell below the
      // rate.
      EXPECT_GT(std::chrono::steady_clock::now() - started, 2 * options().lowSpeedTime);
    } else {
      EXPECT_EQ(errorMessageOf<HttpException>([&] { client.membership(); }),
                "HTTP transfer stalled: less than 1024 bytes/s for 300 ms");
    }
  }
  // The next answer does not move at all and is cut by the same limit.
  relay.stallNext(1);
  EXPECT_EQ(errorMessageOf<HttpException>([&] { client.state(); }),
            "HTTP transfer stalled: less than 1024 bytes/s for 300 ms");
  // The client goes on after each cut.
  EXPECT_EQ(client.membership(), log);
}

// The cap alone, with the usual time limits: on busy cores a 300 ms window can cut the answer
// as stalled before it has grown past the cap.
class AnswerCapTest : public RelayClientTest {
 protected:
  AnswerCapTest() : RelayClientTest(options()) {}
  static HttpClient::Options options() {
    HttpClient::Options o = shortTimeouts();
    o.maxResponseBytes = 16 * 1024;
    return o;
  }
};

TEST_F(AnswerCapTest, AnswerOverTheCapFails) {
  // One byte past 16384, the smallest answer the cap refuses.
  relay.answerNext(200, std::string(16 * 1024 + 1, 'x'));
  EXPECT_EQ(errorMessageOf<HttpException>([&] { client.fetchSince("l", 0); }),
            "HTTP answer is larger than 16384 bytes");
}

TEST_F(TimeoutTest, ConnectionClosedMidBodyFails) {
  ASSERT_TRUE(client.uploadBatch("l", 0, {envelope("l", 0, 200)}));
  // The relay ends the connection partway through the answer's body.
  relay.cutNext(10);
  EXPECT_THAT(errorMessageOf<HttpException>([&] { client.fetchSince("l", 0); }),
              ::testing::StartsWith("HTTP request failed: "));
}

// Requests one after another share one kept connection, and closing the client from another
// thread still ends a request on it at once.
TEST_F(RelayClientTest, CloseFromAnotherThreadEndsARequestAtOnce) {
  // Two calls before the stall make the kept connection. One connection in all shows that the
  // stalled request used it too.
  client.putMembership(Bytes{1});
  client.laneSummaries();
  relay.stallNext(1);
  auto pending =
      std::async(std::launch::async, [&] { return errorMessageOf<HttpException>([&] { client.state(); }); });
  // Waits until the relay holds the stalled request, so the close lands during it and not before
  // it starts.
  ASSERT_TRUE(test::eventually([&] { return relay.stalledNow() == 1; }));
  http->close();
  // Well before the 5 s stall limit.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(pending.get(), "HTTP client is closed");
  EXPECT_EQ(relay.requests().size(), 3u);
  EXPECT_EQ(relay.connections(), 1u);
  // A closed client stays closed: later calls fail the same way.
  EXPECT_EQ(errorMessageOf<HttpException>([&] { client.state(); }), "HTTP client is closed");
  relay.releaseStalled();
}

}  // namespace
}  // namespace vostrelle::sharing::relay
