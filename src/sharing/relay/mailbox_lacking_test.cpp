// A device's request for a part of a lane it lacks is its own signed word: partners answer it
// once, it is retired once the device holds their answers, and no cursor entry (a stale one of a
// device's own lane, one the relay or a member makes up, an old one replayed) is read as such a
// request. Three devices over a relay that drops, of each lane, what every partner's cursor holds;
// lane and relay sizes are measured round after round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/sync/record_ids.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using testing::Device;
using testing::kSlot;
using vostrelle::testing::TestRelay;

constexpr int kDevices = 3;
constexpr int kRounds = 24;

std::string idOf(int index) {
  return sync::testing::deviceIdOf(sync::testing::deviceKeys(index));
}

std::string laneOf(int index) {
  return sync::record_ids::deviceLane(idOf(index));
}

// A head no lane has, different for each `n`.
std::string madeUpHead(int n) {
  return toHex(Bytes(32, static_cast<std::uint8_t>(n + 1)));
}

// Three devices, each naming the other two as its partners and knowing them as members.
struct Trio {
  TestRelay relay;
  sync::testing::CapturedLog log;
  std::vector<std::unique_ptr<Device>> devices;

  Trio() {
    for (int i = 0; i < kDevices; ++i) devices.push_back(make(i));
  }

  std::unique_ptr<Device> make(int index) {
    MailboxHooks hooks;
    hooks.partnerDevices = [index] {
      std::set<std::string> out;
      for (int i = 0; i < kDevices; ++i) {
        if (i != index) out.insert(idOf(i));
      }
      return out;
    };
    auto device = std::make_unique<Device>(index, relay.baseUrl(), hooks);
    for (int i = 0; i < kDevices; ++i) {
      if (i != index) {
        device->peer.calendarStore->members.insert_or_assign(idOf(i),
                                                             sync::testing::deviceKeys(i).identity());
      }
    }
    return device;
  }

  Device& operator[](int i) { return *devices[static_cast<std::size_t>(i)]; }

  RelayState state() { return *devices[0]->client->state(); }

  // The relay drops, of each lane, what the cursor of every device but its owner holds.
  void dropWhatPartnersHold() {
    const RelayCursors cursors = devices[0]->client->cursors();
    for (int owner = 0; owner < kDevices; ++owner) {
      std::int32_t least = INT32_MAX;
      for (int i = 0; i < kDevices; ++i) {
        if (i == owner) continue;
        const LaneSummaries* cursor = cursors.find(idOf(i));
        const LaneSummary* at = cursor ? cursor->find(laneOf(owner)) : nullptr;
        least = std::min(least, at ? at->count : 0);
      }
      if (least > 0) relay.drain(kSlot, laneOf(owner), least);
    }
  }

  // How many ops a device's own lane holds, as its engine counts them.
  std::int32_t laneLength(int i) {
    const auto marks = (*this)[i].peer.engine->highWaterMarks();
    const std::int32_t* next = marks.find(laneOf(i));
    return next ? *next : 0;
  }
  std::size_t relayHeld(int i) const { return relay.laneEnvelopes(kSlot, laneOf(i)).size(); }

  void everyoneRuns() {
    for (int i = 0; i < kDevices; ++i) (*this)[i].round();
  }
};

// What one row does each round, once the three devices ran and the relay dropped.
using Meddle = std::function<void(Trio&, int round)>;

struct Row {
  const char* name;
  bool restore;  // device 0 comes back from a backup that lacks part of device 1's drained lane
  Meddle meddle;
};

// Posts `cursor` for `device` through device 0's client, as the relay (or anyone with the slot) may.
void postAs(Trio& trio, const std::string& device, const RelayLanes& lanes) {
  LaneSummaries cursor;
  CursorWord word;
  for (const auto& [lane, entry] : lanes) {
    cursor.put(lane, LaneSummary{entry.count, entry.head});
    if (entry.lacks) word.lacks.put(lane, *entry.lacks);
    if (!entry.answered.empty()) word.answered.put(lane, entry.answered);
  }
  trio[0].client->postCursor(device, cursor, word);
}

// Device 2's cursor as the relay holds it, with an entry of `lane` at a point below where the
// relay drained that lane, on a head nobody wrote; with `signature`, also a request for it.
RelayLanes madeUpPoint(Trio& trio, const std::string& lane, int round, std::optional<Bytes> signature) {
  const RelayState state = trio.state();
  RelayLanes lie = state.cursors.find(idOf(2)) ? *state.cursors.find(idOf(2)) : RelayLanes();
  const RelayLane* relay = state.lanes.find(lane);
  const std::int32_t below = relay && relay->drained > 0 ? round % relay->drained : 0;
  RelayLane entry{below, madeUpHead(round), 0, std::nullopt, {}};
  if (signature) entry.lacks = LaneLack{below, madeUpHead(round), *signature};
  lie.put(lane, entry);
  return lie;
}

// Each row runs the same story: the three devices write and sync, device 1 types one op each
// round (so its cursor's entry of its own lane lags, as it may), the relay drops what every
// partner holds, and each row meddles in its way. Neither device 0's nor device 2's lane grows
// beyond a constant, no device uploads more round after round, and the relay's copy of every lane
// stays as small as the drop leaves it without a restore.
TEST(MailboxLacking, NoStaleMadeUpOrReplayedCursorMakesALaneOrAnUploadGrow) {
  std::optional<RelayLanes> oldCursorOfTwo;
  std::optional<RelayLanes> requestOfZero;
  const std::vector<Row> rows = {
      {"stale own-lane cursor entries only", false, {}},
      {"one honest restore", true, {}},
      {"made-up points from the relay", false,
       [](Trio& trio, int round) {
         postAs(trio, idOf(2), madeUpPoint(trio, laneOf(1), round, std::nullopt));
       }},
      {"made-up requests from the relay, signed by nobody", false,
       [](Trio& trio, int round) {
         postAs(trio, idOf(2),
                madeUpPoint(trio, laneOf(1), round, Bytes(3373, static_cast<std::uint8_t>(round))));
       }},
      {"a member's own cursor with made-up points on another device's lane", false,
       [](Trio& trio, int round) {
         const RelayLanes lie = madeUpPoint(trio, laneOf(0), round, std::nullopt);
         LaneSummaries cursor;
         for (const auto& [lane, entry] : lie) cursor.put(lane, LaneSummary{entry.count, entry.head});
         trio[2].client->postCursor(idOf(2), cursor);
       }},
      {"a member's own signed requests at made-up points, a new one each round", false,
       [](Trio& trio, int round) {
         RelayLanes lie = madeUpPoint(trio, laneOf(0), round, std::nullopt);
         RelayLane entry = *lie.find(laneOf(0));
         const sync::LaneBase point{entry.count, entry.head};
         entry.lacks = LaneLack{point.count, point.head, trio[2].peer.engine->signLack(laneOf(0), point)};
         lie.put(laneOf(0), entry);
         postAs(trio, idOf(2), lie);
       }},
      {"a partner's real old cursor replayed by the relay", false,
       [&](Trio& trio, int round) {
         if (round == 0) oldCursorOfTwo = *trio.state().cursors.find(idOf(2));
         postAs(trio, idOf(2), *oldCursorOfTwo);
       }},
      {"a restored device's signed request replayed by the relay after it retired", true,
       [&](Trio& trio, int round) {
         const RelayLanes now = *trio.state().cursors.find(idOf(0));
         if (round == 0) requestOfZero = now;
         if (round < 6) return;
         RelayLanes replayed = now;
         for (const auto& [lane, entry] : *requestOfZero) {
           if (!entry.lacks || !now.find(lane)) continue;
           RelayLane with = *now.find(lane);
           with.lacks = entry.lacks;
           replayed.put(lane, with);
         }
         postAs(trio, idOf(0), replayed);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    oldCursorOfTwo.reset();
    requestOfZero.reset();
    Trio trio;
    for (int i = 0; i < kDevices; ++i) {
      trio[i].edit("r" + std::to_string(i), "first");
      trio[i].edit("s" + std::to_string(i), "first");
    }
    trio.everyoneRuns();
    trio.everyoneRuns();
    trio.dropWhatPartnersHold();
    std::vector<LaneEnvelope> backup = trio[0].peer.engine->opsSince({});
    if (row.restore) {
      // Device 1 goes on past device 0's backup; the relay drops it; device 0 comes back.
      for (int n = 0; n < 3; ++n) trio[1].edit("r1", "after the backup " + std::to_string(n));
      trio[1].edit("t1", "after the backup");
      trio.everyoneRuns();
      trio.everyoneRuns();
      trio.dropWhatPartnersHold();
      ASSERT_GT(trio.state().lanes.find(laneOf(1))->drained, 2);
      trio.devices[0] = trio.make(0);
      trio[0].peer.engine->ingest(backup);
    }

    std::vector<std::vector<std::int32_t>> lengths(kDevices);
    std::vector<std::vector<std::size_t>> held(kDevices);
    std::vector<std::vector<std::int32_t>> pushed(kDevices);
    std::vector<std::vector<std::size_t>> answers(kDevices);
    std::optional<int> retiredAt;
    for (int round = 0; round < kRounds; ++round) {
      trio[1].edit("typed" + std::to_string(round % 4), "round " + std::to_string(round));
      pushed[0].push_back(trio[0].round().pushed);
      // What devices 1 and 2 then read.
      if (row.meddle) row.meddle(trio, round);
      pushed[1].push_back(trio[1].round().pushed);
      pushed[2].push_back(trio[2].round().pushed);
      trio.dropWhatPartnersHold();
      for (int i = 0; i < kDevices; ++i) {
        lengths[static_cast<std::size_t>(i)].push_back(trio.laneLength(i));
        held[static_cast<std::size_t>(i)].push_back(trio.relayHeld(i));
        answers[static_cast<std::size_t>(i)].push_back(trio[i].mailbox.answersHeld());
      }
      if (!retiredAt && trio[0].peer.engine->askedParts().empty()) retiredAt = round;
    }

    // After the first rounds a lane grows only by what its device types: device 1 one op a round,
    // the others nothing.
    for (int i = 0; i < kDevices; ++i) {
      const auto& l = lengths[static_cast<std::size_t>(i)];
      EXPECT_EQ(l.back() - l[3], i == 1 ? kRounds - 4 : 0)
          << "device " << i << "'s lane: " << ::testing::PrintToString(l);
    }
    // The relay's copy of each lane is as small as the drop leaves it, round after round.
    for (int i = 0; i < kDevices; ++i) {
      const auto& h = held[static_cast<std::size_t>(i)];
      for (std::size_t r = 4; r < h.size(); ++r) {
        EXPECT_LE(h[r], 2u) << "the relay's copy of device " << i
                            << "'s lane: " << ::testing::PrintToString(h);
      }
    }
    // No upload grows round after round: once settled the quiet devices send nothing, and device 1
    // its op each round, and its lane whole at most twice over the last rounds, for a partner
    // whose cursor (as the relay shows it) stays behind.
    for (int i = 0; i < kDevices; ++i) {
      const auto& p = pushed[static_cast<std::size_t>(i)];
      const std::int32_t late = std::accumulate(p.begin() + 8, p.end(), 0);
      EXPECT_LE(late, i == 1 ? (kRounds - 8) + 2 * trio.laneLength(1) : 0)
          << "device " << i << " uploaded " << ::testing::PrintToString(p);
    }
    // A device holds signed answers only to the requests partners' cursors carry now: one for each
    // partner and lane at the most.
    for (int i = 0; i < kDevices; ++i) {
      const auto& a = answers[static_cast<std::size_t>(i)];
      EXPECT_LE(*std::max_element(a.begin(), a.end()), static_cast<std::size_t>((kDevices - 1) * kDevices))
          << "device " << i << "'s answers held: " << ::testing::PrintToString(a);
    }
    trio.everyoneRuns();
    trio.everyoneRuns();
    if (row.restore) {
      // The restored device asked, had its answers and asks no more, within a few rounds; its
      // state is its partners'.
      ASSERT_TRUE(retiredAt.has_value());
      EXPECT_LE(*retiredAt, 3);
      EXPECT_TRUE(trio[0].peer.engine->state() == trio[2].peer.engine->state());
      EXPECT_TRUE(trio[0].peer.engine->state() == trio[1].peer.engine->state());
      EXPECT_FALSE(trio.state().cursors.find(idOf(0))->find(laneOf(1))->lacks.has_value());
    }
  }
}

}  // namespace
}  // namespace vostrelle::sharing::relay
