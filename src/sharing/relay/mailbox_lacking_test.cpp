// What a device lacks of a lane comes back only as the envelopes its author signed: the device
// asks for the lane from where it holds it, the author sends its lane again, and no other device
// writes the lane's changes under a stamp of its own. A request, like any cursor entry, only
// schedules: no cursor entry (a stale one of a device's own lane, one the relay or a member makes
// up, an old one replayed) makes a lane or an upload grow round after round. Devices over a relay
// that drops, of each lane, what every partner's cursor holds; lane and relay sizes are measured
// round after round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
#include "sharing/sync/record_values.h"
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

// Devices (three by default), each naming the others as its partners and knowing them as members.
struct Trio {
  TestRelay relay;
  sync::testing::CapturedLog log;
  const int count;
  std::vector<std::unique_ptr<Device>> devices;

  explicit Trio(int n = kDevices) : count(n) {
    for (int i = 0; i < count; ++i) devices.push_back(make(i));
  }

  std::unique_ptr<Device> make(int index) {
    MailboxHooks hooks;
    hooks.partnerDevices = [index, n = count] {
      std::set<std::string> out;
      for (int i = 0; i < n; ++i) {
        if (i != index) out.insert(idOf(i));
      }
      return out;
    };
    auto device = std::make_unique<Device>(index, relay.baseUrl(), hooks);
    for (int i = 0; i < count; ++i) {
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
    for (int owner = 0; owner < count; ++owner) {
      std::int32_t least = INT32_MAX;
      for (int i = 0; i < count; ++i) {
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
    for (int i = 0; i < count; ++i) (*this)[i].round();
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
  }
  trio[0].client->postCursor(device, cursor, word);
}

// Device 2's cursor as the relay holds it, with an entry of `lane` at a point below where the
// relay drained that lane, on a head nobody wrote; with `request`, also a request for it.
RelayLanes madeUpPoint(Trio& trio, const std::string& lane, int round, bool request) {
  const RelayState state = trio.state();
  RelayLanes lie = state.cursors.find(idOf(2)) ? *state.cursors.find(idOf(2)) : RelayLanes();
  const RelayLane* relay = state.lanes.find(lane);
  const std::int32_t below = relay && relay->drained > 0 ? round % relay->drained : 0;
  RelayLane entry{below, madeUpHead(round), 0, std::nullopt, {}, {}};
  if (request) entry.lacks = LaneLack{below, madeUpHead(round)};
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
       [](Trio& trio, int round) { postAs(trio, idOf(2), madeUpPoint(trio, laneOf(1), round, false)); }},
      {"made-up requests from the relay", false,
       [](Trio& trio, int round) { postAs(trio, idOf(2), madeUpPoint(trio, laneOf(1), round, true)); }},
      {"a member's own cursor with made-up points on another device's lane", false,
       [](Trio& trio, int round) {
         const RelayLanes lie = madeUpPoint(trio, laneOf(0), round, false);
         LaneSummaries cursor;
         for (const auto& [lane, entry] : lie) cursor.put(lane, LaneSummary{entry.count, entry.head});
         trio[2].client->postCursor(idOf(2), cursor, {});
       }},
      {"a member's own requests at made-up points, a new one each round", false,
       [](Trio& trio, int round) {
         LaneSummaries cursor;
         CursorWord word;
         for (const auto& [lane, entry] : madeUpPoint(trio, laneOf(0), round, true)) {
           cursor.put(lane, LaneSummary{entry.count, entry.head});
           if (entry.lacks) word.lacks.put(lane, *entry.lacks);
         }
         trio[2].client->postCursor(idOf(2), cursor, word);
       }},
      {"a partner's real old cursor replayed by the relay", false,
       [&](Trio& trio, int round) {
         if (round == 0) oldCursorOfTwo = *trio.state().cursors.find(idOf(2));
         postAs(trio, idOf(2), *oldCursorOfTwo);
       }},
      {"a restored device's request replayed by the relay after it retired", true,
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
    trio.everyoneRuns();
    trio.everyoneRuns();
    if (row.restore) {
      // The restored device asked, had the lane again from its author and asks no more, within a
      // few rounds; its state is its partners'.
      ASSERT_TRUE(retiredAt.has_value());
      EXPECT_LE(*retiredAt, 3);
      EXPECT_TRUE(trio[0].peer.engine->state() == trio[2].peer.engine->state());
      EXPECT_TRUE(trio[0].peer.engine->state() == trio[1].peer.engine->state());
      EXPECT_FALSE(trio.state().cursors.find(idOf(0))->find(laneOf(1))->lacks.has_value());
    }
  }
}

// The title an author set, then deleted or renamed by another device; a third device (the
// writer) holds both, and a fourth, restored from a backup taken before the title was set, finds
// the author's lane drained beyond what it holds and asks for it. Whatever order the ids of the
// author, the other device and the writer come in, the writer writes nothing of the author's lane
// on its own; the author's lane comes back as it signed it, sent again by the author or carried by
// a partner, and on every device the record stays deleted, or keeps the later name, which the
// writer had not seen when the request reached it.
TEST(MailboxLacking, WhatADeviceLacksComesBackOnlyFromItsAuthorInEveryOrderOfIds) {
  enum class Later { Deletes, Renames };
  struct Order {
    Later later;
    std::array<int, 3> roles;  // the author, the device that deletes or renames, the writer
  };
  std::vector<Order> rows;
  // Device indices in the order of their ids, so that each row names an order of ids.
  std::array<int, 3> byId{0, 1, 2};
  std::sort(byId.begin(), byId.end(), [](int a, int b) { return idOf(a) < idOf(b); });
  for (const Later later : {Later::Deletes, Later::Renames}) {
    std::array<int, 3> order{0, 1, 2};
    do {
      rows.push_back(
          Order{later,
                {byId[static_cast<std::size_t>(order[0])], byId[static_cast<std::size_t>(order[1])],
                 byId[static_cast<std::size_t>(order[2])]}});
    } while (std::next_permutation(order.begin(), order.end()));
  }
  constexpr int kRestored = 3;
  for (const Order& row : rows) {
    const auto [author, other, writer] = row.roles;
    SCOPED_TRACE(std::string(row.later == Later::Deletes ? "deletes" : "renames") + ", ids author " +
                 idOf(author) + ", other " + idOf(other) + ", writer " + idOf(writer));
    Trio group(4);
    group[author].edit("x", "first");
    group.everyoneRuns();
    const std::vector<LaneEnvelope> backup = group[kRestored].peer.engine->opsSince({});
    group[author].edit("r", "Team lunch");
    group.everyoneRuns();
    group.everyoneRuns();
    if (row.later == Later::Deletes) {
      group[other].peer.engine->remove("r");
      group[other].round();
      group.everyoneRuns();
    } else {
      group[other].edit("r", "Dinner");  // goes up only after the writer met the request
    }
    group.dropWhatPartnersHold();
    ASSERT_GE(group.state().lanes.find(laneOf(author))->drained, 2);

    group.devices[kRestored] = group.make(kRestored);
    group[kRestored].peer.engine->ingest(backup);
    group[kRestored].round();
    EXPECT_EQ(group[kRestored].peer.engine->askedParts().count(laneOf(author)), 1u);
    group[writer].round();
    group[other].round();
    for (int i = 0; i < 4; ++i) group.everyoneRuns();

    for (int i = 0; i < group.count; ++i) {
      SCOPED_TRACE("device " + std::to_string(i));
      const auto r = group[i].peer.engine->state().find("r");
      ASSERT_TRUE(r);
      if (row.later == Later::Deletes) {
        EXPECT_TRUE(r->isDeleted());
      } else {
        ASSERT_NE(sync::textOf(*r, sync::SharedField::TITLE), nullptr);
        EXPECT_EQ(*sync::textOf(*r, sync::SharedField::TITLE), "Dinner");
      }
      EXPECT_TRUE(group[i].peer.engine->state() == group[author].peer.engine->state());
    }
    EXPECT_EQ(group.laneLength(writer), 0);
    EXPECT_TRUE(group[kRestored].peer.engine->askedParts().empty());
  }
}

// A device that holds nothing of a lane the relay drained asks for it from nothing (count 0), its
// cursor carrying an entry for the lane; while it waits, a quiet round posts nothing again. The
// author sends its lane again; the device then holds it, asks no more, and stays quiet.
// A device restored from a backup holding nothing of a lane the relay drained asks for it while
// the lane's author sleeps: a partner that holds the lane carries it, as its author signed it, a
// bounded run at a time, and the device takes each run onto the lane, reads the rest from the
// relay, and no longer asks; its cursor then lets the relay drain the lane.
TEST(MailboxLacking, ADrainedPartOfALaneComesFromAPartnerWhileItsAuthorSleeps) {
  constexpr int kOps = 100;  // more than one cursor carries
  Trio group;
  for (int i = 0; i < kOps; ++i) group[0].edit("r" + std::to_string(i % 7), "v" + std::to_string(i));
  group.everyoneRuns();
  group.everyoneRuns();
  group.dropWhatPartnersHold();
  group[0].edit("r0", "after the drain");
  group[0].round();
  ASSERT_EQ(group.state().lanes.find(laneOf(0))->drained, kOps);

  group.devices[2] = group.make(2);
  std::size_t mostCarried = 0;
  for (int round = 0; round < 4; ++round) {
    group[2].round();
    group[1].round();
    const RelayState posted = group.state();
    const RelayLanes* cursor = posted.cursors.find(idOf(1));
    if (const RelayLane* entry = cursor ? cursor->find(laneOf(0)) : nullptr)
      mostCarried = std::max(mostCarried, entry->copy.size());
  }
  group[2].round();
  EXPECT_EQ(mostCarried, sync::SyncEngine::kMostCarried);
  EXPECT_TRUE(group[2].peer.engine->askedParts().empty());
  EXPECT_TRUE(group[2].peer.engine->state() == group[1].peer.engine->state());
  const auto r0 = group[2].peer.engine->state().find("r0");
  ASSERT_TRUE(r0);
  EXPECT_EQ(*sync::textOf(*r0, sync::SharedField::TITLE), "after the drain");
  EXPECT_EQ(group.state().cursors.find(idOf(2))->find(laneOf(0))->count, kOps + 1);
  EXPECT_EQ(group.laneLength(1), 0);
  EXPECT_EQ(group.laneLength(2), 0);
}

TEST(MailboxLacking, ADeviceHoldingNothingOfADrainedLaneAsksFromNothing) {
  Trio group;
  group[0].edit("r", "first");
  group[0].edit("r", "second");
  group.everyoneRuns();
  group.everyoneRuns();
  group.dropWhatPartnersHold();
  ASSERT_EQ(group.state().lanes.find(laneOf(0))->drained, 2);

  group.devices[2] = group.make(2);
  group[2].round();
  const RelayState posted = group.state();
  const RelayLanes* cursor = posted.cursors.find(idOf(2));
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->find(laneOf(0)));
  ASSERT_TRUE(cursor->find(laneOf(0))->lacks.has_value());
  EXPECT_EQ(cursor->find(laneOf(0))->lacks->count, 0);
  const auto cursorPosts = [&] {
    const auto requests = group.relay.requests();
    return std::count_if(requests.begin(), requests.end(), [](const vostrelle::testing::RecordedRequest& r) {
      return r.method == "PUT" && r.path.find("/cursor/") != std::string::npos;
    });
  };
  // A lane that waits is read again only once the relay's copy of it changes: every round would
  // fetch all the relay holds of it again, for nothing.
  const auto lanesRead = [&] {
    const auto requests = group.relay.requests();
    return std::count_if(requests.begin(), requests.end(), [](const vostrelle::testing::RecordedRequest& r) {
      return r.method == "GET" && r.path.find("/lanes/") != std::string::npos;
    });
  };
  group.relay.clearRequests();
  for (int i = 0; i < 30; ++i) group[2].round();
  EXPECT_EQ(cursorPosts(), 0);
  EXPECT_EQ(lanesRead(), 0);

  group[0].round();
  group[2].round();
  group[2].round();
  EXPECT_TRUE(group[2].peer.engine->askedParts().empty());
  EXPECT_TRUE(group[2].peer.engine->state() == group[0].peer.engine->state());
  EXPECT_FALSE(group.state().cursors.find(idOf(2))->find(laneOf(0))->lacks.has_value());
  group.relay.clearRequests();
  for (int i = 0; i < 3; ++i) group[2].round();
  EXPECT_EQ(cursorPosts(), 0);
}

// A device that holds nothing of a lane the relay drained still takes in what the relay serves of
// it beyond the gap (its author's envelopes): the lane waits, and the state shows those ops.
TEST(MailboxLacking, ADeviceHoldingNothingOfADrainedLaneHoldsWhatIsServedBeyondIt) {
  Trio group;
  group[0].edit("r", "first");
  group.everyoneRuns();
  group.everyoneRuns();
  group.dropWhatPartnersHold();
  ASSERT_EQ(group.state().lanes.find(laneOf(0))->drained, 1);

  group.devices[2] = group.make(2);
  group[0].edit("q", "beyond the gap");
  group[0].round();
  group[2].round();
  EXPECT_EQ(group[2].peer.engine->waitingLanes().count(laneOf(0)), 1U);
  const auto record = group[2].peer.engine->state().record("q");
  ASSERT_TRUE(record);
  EXPECT_EQ(*sync::textOf(*record, sync::SharedField::TITLE), "beyond the gap");
}

}  // namespace
}  // namespace vostrelle::sharing::relay
