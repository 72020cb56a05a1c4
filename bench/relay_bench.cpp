// The mailbox round over loopback against plain libcurl moving the same bytes, and the cost
// of a round with nothing new (its request count).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "paired_timing.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/relay/relay_framing.h"
#include "testing/relay/test_relay.h"

namespace {

using namespace vostrelle;
using sharing::relay::RelayFraming;
using sharing::relay::testing::Device;
using sharing::relay::testing::kSlot;
using vostrelle::bench::paired;

// One request with a fresh easy handle, as the relay client makes it.
void plainCall(const std::string& method, const std::string& url, const Bytes* body) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (method != "GET" && method != "DELETE") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body ? static_cast<const void*>(body->data()) : "");
  }
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

void BM_RoundUploadingAThousandEnvelopes(benchmark::State& state) {
  testing::TestRelay relay;
  Device a(0, relay.baseUrl());
  const std::string kilobyte(1024, 'x');
  for (int i = 0; i < 1000; ++i) a.edit("r" + std::to_string(i), kilobyte);
  const std::string lane = a.peer.engine->lane();
  const std::string root = relay.baseUrl() + "/v1/slot/" + kSlot;
  const Bytes batch = RelayFraming::encode(a.peer.engine->opsSince({}));
  const std::string baselineLane = root + "/lanes/baseline";
  paired(
      state,
      [&] {
        a.client->clearLane(lane);
        if (a.round().pushed != 1000) std::abort();
      },
      [&] {
        plainCall("DELETE", baselineLane, nullptr);
        plainCall("GET", root + "/state", nullptr);
        plainCall("PUT", baselineLane + "?from=0", &batch);
        plainCall("POST", root + "/ping?from=" + a.peer.id, nullptr);
      });
  state.counters["batch_bytes"] = static_cast<double>(batch.size());
}
BENCHMARK(BM_RoundUploadingAThousandEnvelopes)->Unit(benchmark::kMillisecond)->UseRealTime();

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
}
BENCHMARK(BM_RoundWithNothingNew)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
