// The mailbox round over loopback against plain libcurl moving the same bytes, and the cost
// of a round with nothing new (its request count); both count the connections a round opens.
// Also folding a partner's cursor of any count; a round of a device whose partner's lane waits
// for good against a quiet round; and a partner's round while a restored device asks for its own
// lane back against one with nothing asked.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "paired_timing.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/relay/relay_framing.h"
#include "testing/relay/test_relay.h"

namespace {

using namespace vostrelle;
using sharing::relay::CursorWord;
using sharing::relay::RelayFraming;
using sharing::relay::RelayLanes;
using sharing::relay::testing::Device;
using sharing::relay::testing::kSlot;
using sharing::sync::LaneSummaries;
using sharing::sync::LaneSummary;
using vostrelle::bench::paired;
using vostrelle::bench::pairedPrepared;

// Plain libcurl with one easy handle kept across requests, so that it keeps its connection as
// the relay client does.
class PlainClient {
 public:
  PlainClient() : easy_(curl_easy_init()) {}
  ~PlainClient() { curl_easy_cleanup(easy_); }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  void call(const std::string& method, const std::string& url, const Bytes* body) {
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(
        easy_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    if (method != "GET" && method != "DELETE") {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body ? static_cast<const void*>(body->data()) : "");
    }
    if (curl_easy_perform(easy_) != CURLE_OK) std::abort();
    curl_slist_free_all(headers);
  }

 private:
  CURL* easy_;
};

// The connections one round of `device` opens.
double connectionsPerRound(testing::TestRelay& relay, Device& device) {
  relay.clearRequests();
  device.round();
  return static_cast<double>(relay.connections());
}

void BM_RoundUploadingAThousandEnvelopes(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  const std::string kilobyte(1024, 'x');
  for (int i = 0; i < 1000; ++i) a.edit("r" + std::to_string(i), kilobyte);
  const std::string lane = a.peer.engine->lane();
  const std::string root = relay.baseUrl() + "/v1/slot/" + kSlot;
  const auto ops = a.peer.engine->opsSince({});
  RelayFraming::Writer writer(ops);
  Bytes batch(static_cast<std::size_t>(writer.size()));
  writer.read(batch);
  const std::string baselineLane = root + "/lanes/baseline";
  PlainClient plain;
  paired(
      state,
      [&] {
        a.client->clearLane(lane);
        if (a.round().pushed != 1000) std::abort();
      },
      [&] {
        plain.call("DELETE", baselineLane, nullptr);
        plain.call("GET", root + "/state", nullptr);
        plain.call("PUT", baselineLane + "?from=0", &batch);
        plain.call("POST", root + "/ping?from=" + a.peer.id, nullptr);
      });
  state.counters["batch_bytes"] = static_cast<double>(batch.size());
  a.client->clearLane(lane);
  state.counters["connections_per_round"] = connectionsPerRound(relay, a);
}
BENCHMARK(BM_RoundUploadingAThousandEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A partner's lane streamed into a fresh device's engine, against plain libcurl reading the
// same answer into memory.
void BM_RoundPullingAThousandEnvelopes(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  const std::string kilobyte(1024, 'x');
  for (int i = 0; i < 1000; ++i) a.edit("r" + std::to_string(i), kilobyte);
  a.round();
  const std::string url =
      relay.baseUrl() + "/v1/slot/" + kSlot + "/lanes/" + a.peer.engine->lane() + "?since=0";
  PlainClient plain;
  paired(
      state,
      [&] {
        Device b(1, relay.baseUrl());
        if (b.round().pulled != 1000) std::abort();
      },
      [&] { plain.call("GET", url, nullptr); });
}
BENCHMARK(BM_RoundPullingAThousandEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoundWithNothingNew(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  Device b(1, relay.baseUrl());
  a.edit("r", "v");
  for (int i = 0; i < 2; ++i) {
    a.round();
    b.round();
  }
  relay.clearRequests();
  std::int64_t rounds = 0;
  for (auto _ : state) {
    a.round();
    ++rounds;
  }
  state.counters["requests_per_round"] =
      static_cast<double>(relay.requests().size()) / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  state.counters["connections"] = static_cast<double>(relay.connections());
}
BENCHMARK(BM_RoundWithNothingNew)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Folding a partner's cursor whatever count the relay reports, against one that confirms a
// single op: the fold is per lane, never per op, so the ratio stays near 1.
void BM_FoldCursorOfAnyCount(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  const std::string own = a.peer.engine->lane();
  auto& acks = a.peer.calendarStore->peerAcks;
  const auto fold = [&](std::int32_t reported) {
    acks.put(own, 1);
    benchmark::DoNotOptimize(a.mailbox.foldCursors({{"partner", {{own, {reported, ""}}}}}));
  };
  paired(
      state, [&] { fold(std::numeric_limits<std::int32_t>::max()); }, [&] { fold(2); });
}
BENCHMARK(BM_FoldCursorOfAnyCount)->Unit(benchmark::kMicrosecond);

// Device 2 holds nothing of device 0's lane of 3,000 ops, which the relay drained, and device 0
// is away: the lane waits round after round. Each such round, against a round of device 1, which
// holds everything, stays near 1 however many rounds the wait lasts; the lane is read once.
void BM_RoundWhileALaneWaitsForGood(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  Device b(1, relay.baseUrl());
  const std::string text(200, 'x');
  for (int i = 0; i < 3000; ++i) a.edit("r" + std::to_string(i % 300), text + std::to_string(i));
  for (int i = 0; i < 2; ++i) {
    a.round();
    b.round();
  }
  const std::string lane = a.peer.engine->lane();
  relay.drain(kSlot, lane, a.peer.engine->laneSummaries().find(lane)->count);
  Device c(2, relay.baseUrl());
  for (int i = 0; i < 30; ++i) c.round();
  if (c.peer.engine->waitingLanes().empty()) std::abort();
  relay.clearRequests();
  paired(
      state, [&] { c.round(); }, [&] { b.round(); });
  const auto requests = relay.requests();
  state.counters["lane_reads"] = static_cast<double>(
      std::count_if(requests.begin(), requests.end(), [](const testing::RecordedRequest& r) {
        return r.method == "GET" && r.path.find("/lanes/") != std::string::npos;
      }));
}
BENCHMARK(BM_RoundWhileALaneWaitsForGood)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Device 0's lane holds 3,000 ops; it comes back from a backup taken 10 ops before its end,
// writes one, and asks for the rest of its lane, which the relay drained. Device 1's rounds while
// that request stands (it carries the lane's end each round) against its rounds once nothing is
// asked.
void BM_PartnerRoundWhileARestoredDeviceAsks(benchmark::State& state) {
  testing::TestRelay relay;
  auto a = std::make_unique<Device>(0, relay.baseUrl());
  Device b(1, relay.baseUrl());
  const std::string text(200, 'x');
  std::vector<kiv::envelope::LaneEnvelope> backup;
  for (int i = 0; i < 3000; ++i) {
    a->edit("r" + std::to_string(i % 300), text + std::to_string(i));
    if (i == 2989) backup = a->peer.engine->opsSince({});
  }
  for (int i = 0; i < 2; ++i) {
    a->round();
    b.round();
  }
  const std::string lane = a->peer.engine->lane();
  relay.drain(kSlot, lane, a->peer.engine->laneSummaries().find(lane)->count);
  a = std::make_unique<Device>(0, relay.baseUrl());
  a->peer.engine->ingest(backup);
  a->edit("n", "after the restore");
  a->round();
  if (!a->peer.engine->ownLaneWaiting()) std::abort();
  const RelayLanes asking = *a->client->state()->cursors.find(a->peer.id);
  LaneSummaries cursor;
  CursorWord word;
  for (const auto& [name, entry] : asking) {
    cursor.put(name, LaneSummary{entry.count, entry.head});
    if (entry.lacks) word.lacks.put(name, *entry.lacks);
  }
  if (word.lacks.empty()) std::abort();
  b.round();
  paired(
      state,
      [&] {
        a->client->postCursor(a->peer.id, cursor, word);
        b.round();
      },
      [&] {
        a->client->postCursor(a->peer.id, cursor, {});
        b.round();
      });
}
BENCHMARK(BM_PartnerRoundWhileARestoredDeviceAsks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
