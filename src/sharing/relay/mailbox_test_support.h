// Mailbox tests: devices with their engines (from the sync engine's test support), each with
// its own HTTP relay client and mailbox over one slot of a relay on loopback.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sharing/relay/http_relay_client.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/mailbox_transport.h"
#include "sharing/sync/engine_test_support.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay::testing {

inline const std::string kSlot = std::string(64, 'c');

inline sync::FieldChanges titled(const std::string& title) {
  sync::FieldChanges changes;
  changes.put(sync::SharedField::TITLE, sync::SharedValue(sync::SharedValue::Text{title}));
  return changes;
}

// How many envelopes of each lane the relay holds.
inline LaneMarks relayMarks(RelayClient& client) {
  LaneMarks out;
  for (const auto& [lane, summary] : client.laneSummaries()) out.put(lane, summary.count);
  return out;
}

// The envelopes the relay holds at or above `marks`, as a round fetches them.
inline std::vector<LaneEnvelope> relayOpsSince(RelayClient& client, const LaneMarks& marks) {
  std::vector<LaneEnvelope> out;
  MailboxTransport(client).fetchOpsSince(marks, client.laneSummaries(), [&](LaneEnvelope e, std::size_t) {
    out.push_back(std::move(e));
    return true;
  });
  return out;
}

// One device's side of the mailbox: its engine, a client of its own and its MailboxSync.
struct Device {
  Device(int index, const std::string& baseUrl, MailboxHooks hooks = {},
         std::vector<std::int32_t> epochs = {0}, std::shared_ptr<sync::LaneStore> store = nullptr,
         HttpClient::Options httpOptions = options())
      : peer(index, sync::testing::epochKeys(epochs), std::nullopt, std::move(store)),
        http(std::make_shared<HttpClient>(httpOptions)),
        client(std::make_shared<HttpRelayClient>(http, baseUrl, kSlot)),
        mailbox(*peer.engine, client, peer.calendarStore->ledgerFor(peer.engine->lane()), peer.id,
                std::move(hooks)) {
    // The devices of a slot know each other as members, so that a partner's signed word counts.
    for (int other = 0; other < kMembers; ++other) {
      if (other == index) continue;
      const auto keys = sync::testing::deviceKeys(other);
      peer.calendarStore->members.insert_or_assign(sync::testing::deviceIdOf(keys), keys.identity());
    }
  }
  static constexpr int kMembers = 3;

  static HttpClient::Options options() {
    HttpClient::Options o;
    o.connectTimeout = std::chrono::milliseconds(2000);
    o.lowSpeedTime = std::chrono::milliseconds(10000);
    return o;
  }

  sync::SyncOp edit(const std::string& record, const std::string& title) {
    return peer.engine->edit(record, titled(title));
  }
  MailboxRound round() { return mailbox.runOnce(std::nullopt); }

  sync::testing::Peer peer;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<HttpRelayClient> client;
  MailboxSync mailbox;
};

// A relay of its own with two partners, for tables whose cases each start afresh.
// Whether the partners' acknowledgements of `device`'s own lane cover all of it.
inline bool ownLaneAcknowledged(const Device& device) {
  const std::string own = device.peer.engine->lane();
  const LaneMarks held = device.peer.engine->highWaterMarks();
  const std::int32_t* acked = device.peer.calendarStore->peerAcks.find(own);
  const std::int32_t* count = held.find(own);
  return acked && count && *acked >= *count;
}

struct Partners {
  vostrelle::testing::TestRelay relay;
  sync::testing::CapturedLog log;
  Device a{0, relay.baseUrl()};
  Device b{1, relay.baseUrl()};
};

}  // namespace vostrelle::sharing::relay::testing
