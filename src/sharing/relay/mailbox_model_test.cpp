// Randomized histories of three to five devices over one relay: titles written and renamed,
// records deleted, vaults restored from older backups, and a relay that drains lanes to one
// device's cursor or whole, empties itself, withholds part of a lane for a round, serves an old
// copy of a lane again, answers with an old or a made-up state, and posts old or made-up cursors.
// Each history ends with rounds against an honest relay, after which:
//   - every device holds the same state;
//   - a record whose last write is a deletion stays deleted, and every other record holds the
//     title of its last write, judged over the writes some device still holds as their author
//     made them (a copy of a write under another device's stamp decides nothing);
//   - no stamp names two different ops;
//   - no device holds more envelopes of its own lane than it wrote ops, and a few more quiet
//     rounds grow no lane and leave the relay holding no envelope every partner holds.
// CI runs a fixed set of seeds; VOSTRELLE_MODEL_SEEDS="first:count" runs as many more by hand, and
// VOSTRELLE_MODEL_TRACE=1 prints each history as it goes, between the debug lines of the devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "logging/logger.h"
#include "sharing/relay/mailbox_sync.h"
#include "sharing/relay/mailbox_test_support.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/record_values.h"
#include "testing/relay/test_relay.h"

namespace vostrelle::sharing::relay {
namespace {

using testing::Device;
using testing::kSlot;
using vostrelle::testing::TestRelay;

// Devices are drawn from this many keys, so that their ids come in every order.
constexpr int kKeyPool = 8;
constexpr int kRecords = 5;
constexpr int kSteps = 40;
constexpr int kSettleRounds = 5;
constexpr int kQuietRounds = 3;

// A copy of a device's vault as it stood: its lane store and its partners' acknowledgements.
struct Backup {
  std::shared_ptr<sync::InMemoryLaneStore> store;
  sync::LaneMarks acks;
};

// What an author wrote, its stamp left out: the same write under another stamp reads the same.
Bytes contentOf(sync::SyncOp op) {
  op.stamp = {};
  return op.serialise();
}

std::string stampText(const sync::SharedStamp& s) {
  return std::to_string(s.counter) + "/" + s.deviceId.str();
}

// The broken invariants of one history, one line each, tagged by the invariant.
struct Outcome {
  std::vector<std::string> broken;
  std::string story;
  std::set<std::string> tags() const {
    std::set<std::string> out;
    for (const auto& line : broken) out.insert(line.substr(0, line.find(':')));
    return out;
  }
};

class History {
 public:
  explicit History(std::uint32_t seed) : rng_(seed) {
    if (std::getenv("VOSTRELLE_MODEL_TRACE"))
      logger::LoggerConfiguration::setDebugEnabled([] { return true; });
    // Keys are made afresh each run: ranked by id, so that a seed draws the same order of ids.
    std::vector<int> pool(kKeyPool);
    for (int i = 0; i < kKeyPool; ++i) pool[static_cast<std::size_t>(i)] = i;
    std::sort(pool.begin(), pool.end(), [](int a, int b) {
      return sync::testing::deviceIdOf(sync::testing::deviceKeys(a)) <
             sync::testing::deviceIdOf(sync::testing::deviceKeys(b));
    });
    shuffle(pool);
    pool.resize(static_cast<std::size_t>(pick(3, 5)));
    keys_ = pool;
    for (int key : keys_) ids_.push_back(sync::testing::deviceIdOf(sync::testing::deviceKeys(key)));
    authored_.resize(keys_.size());
    wroteCount_.resize(keys_.size());
    backups_.resize(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      devices_.push_back(make(i, nullptr));
      backups_[i].push_back(backupOf(i));  // the vault before its first op
    }
    std::string named;
    for (std::size_t i = 0; i < ids_.size(); ++i) named += " " + std::to_string(i) + "=" + ids_[i];
    say("devices" + named);
  }

  Outcome run() {
    for (int step = 0; step < kSteps; ++step) {
      clock_ += kTick;
      act(step);
    }
    say("honest");
    for (int round = 0; round < kSettleRounds; ++round) honestRound();
    check();
    quiet();
    return std::move(outcome_);
  }

 private:
  std::size_t count() const { return devices_.size(); }
  // Drawn from the generator's own output, which the standard fixes, unlike its distributions':
  // a seed tells the same history on every standard library.
  int pick(int low, int high) {
    return low + static_cast<int>(rng_() % static_cast<std::uint32_t>(high - low + 1));
  }
  template <typename T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t n = items.size(); n > 1; --n)
      std::swap(items[n - 1], items[static_cast<std::size_t>(pick(0, static_cast<int>(n) - 1))]);
  }
  std::size_t anyDevice() { return static_cast<std::size_t>(pick(0, static_cast<int>(count()) - 1)); }
  std::string laneOf(std::size_t i) const { return sync::record_ids::deviceLane(ids_[i]); }
  Device& at(std::size_t i) { return *devices_[i]; }
  void say(const std::string& line) {
    outcome_.story += line + "\n";
    if (std::getenv("VOSTRELLE_MODEL_TRACE")) std::cerr << "## " << line << std::endl;
  }
  void broke(const std::string& tag, const std::string& what) {
    outcome_.broken.push_back(tag + ": " + what);
  }

  std::unique_ptr<Device> make(std::size_t i, std::shared_ptr<sync::LaneStore> store) {
    MailboxHooks hooks;
    std::set<std::string> partners;
    for (std::size_t j = 0; j < ids_.size(); ++j) {
      if (j != i) partners.insert(ids_[j]);
    }
    hooks.partnerDevices = [partners] { return partners; };
    hooks.now = [this] { return clock_; };
    auto device = std::make_unique<Device>(keys_[i], relay_.baseUrl(), hooks, std::vector<std::int32_t>{0},
                                           std::move(store));
    device->peer.engine->setClock([this] { return clock_; });
    auto& members = device->peer.calendarStore->members;
    members.clear();
    for (std::size_t j = 0; j < ids_.size(); ++j) {
      if (j != i) members.insert_or_assign(ids_[j], sync::testing::deviceKeys(keys_[j]).identity());
    }
    return device;
  }

  Backup backupOf(std::size_t i) {
    const auto* store = dynamic_cast<const sync::InMemoryLaneStore*>(at(i).peer.store.get());
    return {std::make_shared<sync::InMemoryLaneStore>(*store), at(i).peer.calendarStore->peerAcks};
  }

  void wrote(std::size_t i, const sync::SyncOp& op) {
    authored_[i].insert(contentOf(op));
    authoredOps_.push_back(op);
    ++wroteCount_[i];
    say("  " + stampText(op.stamp) + (op.deleted ? " deletes " : " titles ") + op.recordId);
  }

  // A round a faulty relay may make fail; what it does to the device is what counts.
  void roundOf(std::size_t i, const std::optional<RelayState>& state = std::nullopt) {
    try {
      at(i).mailbox.runOnce(state);
    } catch (const std::exception& e) {
      say("  round of " + std::to_string(i) + " failed: " + e.what());
    }
  }

  // The relay drops, of each lane, what the cursor of every device but its owner holds.
  void drainWhatPartnersHold() {
    const RelayCursors cursors = at(0).client->cursors();
    for (std::size_t owner = 0; owner < count(); ++owner) {
      std::int32_t least = INT32_MAX;
      for (std::size_t i = 0; i < count(); ++i) {
        if (i == owner) continue;
        const LaneSummaries* cursor = cursors.find(ids_[i]);
        const LaneSummary* held = cursor ? cursor->find(laneOf(owner)) : nullptr;
        least = std::min(least, held ? held->count : 0);
      }
      const auto counts = relay_.laneCounts();
      const auto it = counts.find(laneOf(owner));
      if (least > 0 && it != counts.end()) relay_.drain(kSlot, laneOf(owner), std::min(least, it->second));
    }
  }

  std::string someRecord() { return "r" + std::to_string(pick(0, kRecords - 1)); }

  void act(int step) {
    const int roll = pick(0, 99);
    const std::size_t i = anyDevice();
    const std::string who = std::to_string(i);
    if (roll < 30) {
      const std::string record = someRecord();
      say(who + " titles " + record);
      wrote(i, at(i).edit(record, "t" + std::to_string(step) + " by " + who));
    } else if (roll < 40) {
      const auto live = at(i).peer.engine->state().records();
      if (live.empty()) return;
      const std::string record =
          live[static_cast<std::size_t>(pick(0, static_cast<int>(live.size()) - 1))]->id();
      say(who + " deletes " + record);
      wrote(i, at(i).peer.engine->remove(record));
    } else if (roll < 65) {
      say(who + " runs");
      roundOf(i);
    } else if (roll < 70) {
      say(who + " is backed up");
      backups_[i].push_back(backupOf(i));
    } else if (roll < 74) {
      const auto& kept = backups_[i];
      const std::size_t which = static_cast<std::size_t>(pick(0, static_cast<int>(kept.size()) - 1));
      say(who + " is restored from backup " + std::to_string(which));
      auto store = std::make_shared<sync::InMemoryLaneStore>(*kept[which].store);
      devices_[i] = make(i, store);
      at(i).peer.calendarStore->peerAcks = kept[which].acks;
    } else if (roll < 78) {
      say("the relay drains what partners hold");
      drainWhatPartnersHold();
    } else {
      misbehave(i);
    }
  }

  // One way the relay lies, shown to device `i` where it is shown to one device.
  void misbehave(std::size_t i) {
    const std::string who = std::to_string(i);
    const std::size_t owner = anyDevice();
    const std::string lane = laneOf(owner);
    const auto counts = relay_.laneCounts();
    const auto held = counts.find(lane);
    const std::int32_t length = held == counts.end() ? 0 : held->second;
    const std::string stash = "s" + std::to_string(stashes_++);
    switch (pick(0, 7)) {
      case 0: {  // drains a lane to one device's cursor, or whole
        const RelayCursors cursors = at(0).client->cursors();
        const LaneSummaries* cursor = cursors.find(ids_[i]);
        const LaneSummary* mark = cursor ? cursor->find(lane) : nullptr;
        const std::int32_t to = mark && i != owner ? std::min(mark->count, length) : length;
        say("the relay drains " + std::to_string(owner) + "'s lane to " + std::to_string(to));
        if (to > 0) relay_.drain(kSlot, lane, to);
        return;
      }
      case 1:
        say("the relay empties itself");
        relay_.forgetEverything();
        return;
      case 2: {  // withholds the end of a lane for one round of one device
        if (length == 0) return;
        const std::int32_t keep = pick(0, length - 1);
        say("the relay withholds " + std::to_string(owner) + "'s lane from " + std::to_string(keep) +
            " from " + who);
        relay_.stash(lane, stash);
        relay_.truncate(kSlot, lane, keep);
        roundOf(i);
        relay_.serve(stash);
        return;
      }
      case 3: {  // puts aside a copy of a lane, or serves one put aside before
        if (length > 0 && (oldCopies_[lane].empty() || pick(0, 1) == 0)) {
          relay_.stash(lane, stash);
          oldCopies_[lane].push_back(stash);
          return;
        }
        if (oldCopies_[lane].empty()) return;
        const auto& old = oldCopies_[lane];
        say("the relay serves an old copy of " + std::to_string(owner) + "'s lane");
        relay_.serve(old[static_cast<std::size_t>(pick(0, static_cast<int>(old.size()) - 1))]);
        return;
      }
      case 4: {  // answers one round with a state it held before
        if (oldStates_.empty() || pick(0, 2) == 0) {
          if (auto now = at(0).client->state()) oldStates_.push_back(*now);
          return;
        }
        say(who + " runs on an old state");
        roundOf(i, oldStates_[static_cast<std::size_t>(pick(0, static_cast<int>(oldStates_.size()) - 1))]);
        return;
      }
      case 5: {  // answers one round with made-up counts and heads
        auto state = at(0).client->state();
        if (!state) return;
        RelayLane made{pick(0, length + 4),
                       toHex(Bytes(32, static_cast<std::uint8_t>(pick(1, 255)))),
                       0,
                       std::nullopt,
                       {},
                       {}};
        made.drained = pick(0, made.count);
        state->lanes.put(lane, made);
        say(who + " runs on a made-up state of " + std::to_string(owner) + "'s lane at " +
            std::to_string(made.count));
        roundOf(i, state);
        return;
      }
      case 6: {  // posts a made-up cursor under a device's name
        LaneSummaries cursor;
        cursor.put(lane, LaneSummary{pick(0, length + 4),
                                     toHex(Bytes(32, static_cast<std::uint8_t>(pick(1, 255))))});
        say("the relay posts a made-up cursor for " + who + " on " + std::to_string(owner) + "'s lane");
        at(0).client->postCursor(ids_[i], cursor, {});
        return;
      }
      default: {  // posts a device's old cursor again
        const auto& old = oldCursors_[i];
        if (old.empty() || pick(0, 2) == 0) {
          const RelayCursors cursors = at(0).client->cursors();
          if (const LaneSummaries* now = cursors.find(ids_[i])) oldCursors_[i].push_back(*now);
          return;
        }
        say("the relay replays an old cursor of " + who);
        at(0).client->postCursor(
            ids_[i], old[static_cast<std::size_t>(pick(0, static_cast<int>(old.size()) - 1))], {});
        return;
      }
    }
  }

  void honestRound() {
    clock_ += kRoundTick;
    std::vector<std::size_t> order(count());
    for (std::size_t i = 0; i < count(); ++i) order[i] = i;
    shuffle(order);
    for (std::size_t i : order) {
      say("honest round of " + std::to_string(i));
      at(i).round();
    }
    drainWhatPartnersHold();
  }

  // Every envelope the device holds on its lanes, from where each begins: asked from 0, a lane
  // that begins above it answers nothing.
  std::vector<LaneEnvelope> held(std::size_t i) {
    const sync::SyncEngine& engine = *at(i).peer.engine;
    sync::LaneMarks starts;
    for (const auto& [lane, next] : engine.highWaterMarks()) starts.put(lane, engine.laneStart(lane));
    return engine.opsSince(starts);
  }

  // Every op the devices hold, opened: whose stamp names two ops, and which are writes their
  // stamp's device made as they read.
  void check() {
    if (std::getenv("VOSTRELLE_MODEL_TRACE")) {
      for (std::size_t i = 0; i < count(); ++i) {
        std::string line = "device " + std::to_string(i) + " holds:";
        for (const LaneEnvelope& e : held(i)) {
          const auto opened = at(i).peer.engine->openOp(e);
          const sync::SyncOp* op = opened.syncOp();
          line += " " + e.lane().substr(7, 4) + "#" + std::to_string(e.seq()) + "=" +
                  (op ? stampText(op->stamp).substr(0, 6) + (op->deleted ? "-" : "+") + op->recordId : "?");
        }
        for (const auto& [lane, next] : at(i).peer.engine->highWaterMarks())
          line += " | " + lane.substr(7, 4) + " next " + std::to_string(next);
        for (std::size_t j = 0; j < count(); ++j) {
          for (const LaneEnvelope& e : at(i).peer.store->kept(laneOf(j))) {
            const auto opened = at(i).peer.engine->openOp(e);
            const sync::SyncOp* op = opened.syncOp();
            line += " | kept " + e.lane().substr(7, 4) + "#" + std::to_string(e.seq()) + "=" +
                    (op ? stampText(op->stamp).substr(0, 6) + (op->deleted ? "-" : "+") + op->recordId : "?");
          }
        }
        say(line);
      }
    }
    std::map<sync::SharedStamp, std::pair<Bytes, std::string>> byStamp;
    std::map<std::string, std::vector<sync::SyncOp>> writes;  // record -> the author's own writes held
    std::set<std::string> reported;
    for (std::size_t i = 0; i < count(); ++i) {
      for (const LaneEnvelope& e : held(i)) {
        const auto opened = at(i).peer.engine->openOp(e);
        const sync::SyncOp* op = opened.syncOp();
        if (!op) continue;
        const Bytes bytes = op->serialise();
        const auto [it, fresh] = byStamp.emplace(op->stamp, std::make_pair(bytes, e.lane()));
        if (!fresh && it->second.first != bytes && reported.insert(stampText(op->stamp)).second) {
          broke("one op per stamp",
                stampText(op->stamp) + " names two ops (on " + it->second.second + " and " + e.lane() + ")");
        }
        if (!fresh) continue;
        const auto author = std::find(ids_.begin(), ids_.end(), op->stamp.deviceId.str());
        if (author == ids_.end()) continue;
        if (authored_[static_cast<std::size_t>(author - ids_.begin())].contains(contentOf(*op)))
          writes[op->recordId].push_back(*op);
      }
    }
    // A write a state still shows counts as held too, though no store holds its envelope any more
    // (a copy of a lane given up for another leaves its ops' effects in the state).
    for (const sync::SyncOp& op : authoredOps_) {
      if (byStamp.contains(op.stamp)) continue;
      for (std::size_t i = 0; i < count(); ++i) {
        const auto record = at(i).peer.engine->state().find(op.recordId);
        if (!record) continue;
        const sync::StampedValue* title = record->fields().find(sync::SharedField::TITLE);
        const bool shown = op.deleted ? record->deletedAt() == op.stamp
                                      : title && title->stamp == op.stamp && title->value &&
                                            *title->value == *op.changes.find(sync::SharedField::TITLE);
        if (shown) {
          writes[op.recordId].push_back(op);
          break;
        }
      }
    }

    const sync::SyncState first = at(0).peer.engine->state();
    for (std::size_t i = 1; i < count(); ++i) {
      const sync::SyncState state = at(i).peer.engine->state();
      if (state == first) continue;
      std::string where;
      for (const auto& pair : {std::pair{&first, &state}, std::pair{&state, &first}}) {
        pair.first->forEach([&](const sync::SharedRecord& r) {
          const auto other = pair.second->find(r.id());
          if (where.empty() && (!other || !(*other == r))) where = " on " + r.id();
        });
      }
      std::string detail;
      if (!where.empty()) {
        const std::string id = where.substr(4);
        for (std::size_t k = 0; k < count(); ++k) {
          const auto r = at(k).peer.engine->state().find(id);
          detail += " [" + std::to_string(k) + ":" +
                    (r ? (r->deletedAt() ? "deleted@" + stampText(*r->deletedAt()) : std::string("live")) +
                             titleAt(*r)
                       : std::string("none")) +
                    "]";
        }
      }
      broke("same state", "device " + std::to_string(i) + " differs from device 0" + where + detail);
    }
    for (const auto& [record, ops] : writes) {
      const sync::SyncOp* lastDeletion = nullptr;
      const sync::SyncOp* lastTitle = nullptr;
      for (const sync::SyncOp& op : ops) {
        auto& last = op.deleted ? lastDeletion : lastTitle;
        if (!last || op.stamp > last->stamp) last = &op;
      }
      const bool deleted = lastDeletion && (!lastTitle || lastDeletion->stamp > lastTitle->stamp);
      for (std::size_t i = 0; i < count(); ++i) {
        const auto held = at(i).peer.engine->state().record(record);
        const std::string where = record + " on device " + std::to_string(i);
        if (deleted) {
          if (held)
            broke("deleted stays deleted",
                  where + " is back" + titleAt(*held) + ", deleted at " + stampText(lastDeletion->stamp));
          continue;
        }
        const std::string* want = sync::textOf(lastTitle->changes, sync::SharedField::TITLE);
        const std::string* has = held ? sync::textOf(*held, sync::SharedField::TITLE) : nullptr;
        if (!has || *has != *want) {
          broke("last write stands", where + (held ? titleAt(*held) : " is deleted") + ", not \"" + *want +
                                         "\" of " + stampText(lastTitle->stamp));
        }
      }
    }
  }

  // The record's title and its stamp, and the stamp its author wrote it under where that differs.
  std::string titleAt(const sync::SharedRecord& record) const {
    const sync::StampedValue* title = record.fields().find(sync::SharedField::TITLE);
    if (!title || !title->value) return " untitled";
    const std::string& text = *sync::textOf(record, sync::SharedField::TITLE);
    std::string out = " titled \"" + text + "\" at " + stampText(title->stamp);
    for (const sync::SyncOp& op : authoredOps_) {
      const std::string* written = sync::textOf(op.changes, sync::SharedField::TITLE);
      if (written && *written == text && op.stamp != title->stamp)
        out += " (written at " + stampText(op.stamp) + ")";
    }
    return out;
  }

  // Each lane's next seq and how many envelopes of it the device holds.
  std::map<std::string, std::pair<std::int32_t, std::int32_t>> lanesOf(std::size_t i) {
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> out;
    for (const auto& [lane, next] : at(i).peer.engine->highWaterMarks()) out[lane].first = next;
    for (const LaneEnvelope& e : held(i)) ++out[e.lane()].second;
    return out;
  }

  // What the device's own lane holds beside what it wrote: others' writes, its own under stamps
  // it did not write them with, and ops it holds twice.
  std::string copiesOn(std::size_t i) {
    std::set<std::pair<sync::SharedStamp, Bytes>> written;
    for (const sync::SyncOp& op : authoredOps_) written.emplace(op.stamp, contentOf(op));
    std::set<std::pair<sync::SharedStamp, Bytes>> seen;
    int others = 0;
    int restamped = 0;
    int again = 0;
    for (const LaneEnvelope& e : held(i)) {
      if (e.lane() != laneOf(i)) continue;
      const auto opened = at(i).peer.engine->openOp(e);
      const sync::SyncOp* op = opened.syncOp();
      if (!op) continue;
      if (!seen.emplace(op->stamp, contentOf(*op)).second) {
        ++again;
      } else if (!authored_[i].contains(contentOf(*op))) {
        ++others;
      } else if (!written.contains({op->stamp, contentOf(*op)})) {
        ++restamped;
      }
    }
    return std::to_string(others) + " of them others' writes, " + std::to_string(restamped) +
           " its own under new stamps, " + std::to_string(again) + " an op it holds at another seq";
  }

  // Quiet rounds after the settled ones: no lane grows, no lane is longer than its device wrote,
  // and the relay holds nothing every partner does not already hold.
  void quiet() {
    std::vector<std::map<std::string, std::pair<std::int32_t, std::int32_t>>> before;
    for (std::size_t i = 0; i < count(); ++i) before.push_back(lanesOf(i));
    for (int round = 0; round < kQuietRounds; ++round) honestRound();
    for (std::size_t i = 0; i < count(); ++i) {
      if (lanesOf(i) != before[i])
        broke("lanes settle", "device " + std::to_string(i) + "'s lanes grew in quiet rounds");
      const auto own = before[i].find(laneOf(i));
      const std::int32_t length = own == before[i].end() ? 0 : own->second.second;
      if (length > wroteCount_[i]) {
        broke("lanes settle", "device " + std::to_string(i) + "'s lane holds " + std::to_string(length) +
                                  " ops, it wrote " + std::to_string(wroteCount_[i]) + ": " + copiesOn(i));
      }
      const std::size_t onRelay =
          relay_.laneCounts().contains(laneOf(i)) ? relay_.laneEnvelopes(kSlot, laneOf(i)).size() : 0;
      if (onRelay > 0) {
        broke("relay settles", "the relay still holds " + std::to_string(onRelay) +
                                   " envelope(s) of device " + std::to_string(i) + "'s lane");
      }
    }
  }

  std::mt19937 rng_;
  TestRelay relay_;
  std::vector<int> keys_;
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::set<Bytes>> authored_;  // per device: what it wrote, by content
  std::vector<std::int32_t> wroteCount_;
  std::vector<sync::SyncOp> authoredOps_;
  std::vector<std::vector<Backup>> backups_;
  std::map<std::string, std::vector<std::string>> oldCopies_;  // lane -> copies put aside
  std::vector<RelayState> oldStates_;
  std::map<std::size_t, std::vector<LaneSummaries>> oldCursors_;
  int stashes_ = 0;
  // The wall clock the engines read, in steps far apart beside counters that count by one.
  static constexpr std::int64_t kTick = 1000;
  // Honest rounds come a minute apart, as a daemon's do.
  static constexpr std::int64_t kRoundTick = 60 * 1000;
  std::int64_t clock_ = 0;
  Outcome outcome_;
};

void expectHolds(std::uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const Outcome outcome = History(seed).run();
  std::ostringstream broken;
  for (const auto& line : outcome.broken) broken << line << "\n";
  EXPECT_TRUE(outcome.broken.empty()) << broken.str() << "history:\n" << outcome.story;
}

// Seeds 1 to 5.
TEST(MailboxModel, FixedSeedsHoldEveryInvariant) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) expectHolds(seed);
}

struct KeptSeed {
  std::uint32_t seed;
  const char* showed;
};

void expectEachHolds(const std::vector<KeptSeed>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.showed);
    expectHolds(c.seed);
  }
}

// Seeds that broke an invariant once.
TEST(MailboxModel, SeedsThatBrokeAnInvariantHoldEveryInvariant) {
  expectEachHolds({
      {6, "lanes hold partners' writes under their device's stamps, and a device's own ops twice"},
      {71, "a title written again for a restored device under a higher stamp brings back a deleted record"},
      {188, "a title written again under another device's stamp undoes a later edit everywhere"},
      {132, "a device restored from its first backup leaves two ops under one stamp on its lane"},
      {24, "a device restored from a backup before its first op never takes its lane back from partners"},
      {37, "after restores a deleted record is back on one device, which ends apart from its partners"},
      {229, "after a made-up cursor and restores the relay keeps a lane's envelopes for good"},
      {266, "a made-up state of a device's lane for one round starts it again on a head nobody wrote"},
      {272, "a device restored from an old backup never gets a lane's drained part while its author sleeps"},
      {129, "a device whose lane began at a base the relay made up never takes back its lane from partners"},
      {285,
       "a device restored twice leaves two ops under one stamp on its lane, and a deletion wins a later "
       "title"},
      {186, "a made-up state of a device's lane for one round places its unsent op again under a new stamp"},
      {165, "a restored device never takes back its lane from partners that carry an earlier copy of it too"},
      {147, "a device that waited for a lane holds a tombstone of a copy of it given up, its partners none"},
  });
}

// Disabled: each breaks an invariant today.
TEST(MailboxModel, DISABLED_SeedsThatBreakAnInvariant) {
  expectEachHolds({
      {239,
       "a lane whose first ops no device holds any more (drained, then every holder restored from an "
       "older backup) waits for good on its partners, and the relay keeps what follows"},
  });
}

// VOSTRELLE_MODEL_SEEDS="first:count" runs that many seeds from `first` and names, per seed, the
// invariants it breaks.
TEST(MailboxModel, SeedsFromTheEnvironment) {
  const char* asked = std::getenv("VOSTRELLE_MODEL_SEEDS");
  if (asked == nullptr) GTEST_SKIP() << "VOSTRELLE_MODEL_SEEDS=first:count is not set";
  const std::string text(asked);
  const auto colon = text.find(':');
  const std::uint32_t first = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
  const std::uint32_t many =
      colon == std::string::npos ? 1 : static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
  int failing = 0;
  for (std::uint32_t seed = first; seed < first + many; ++seed) {
    const Outcome outcome = History(seed).run();
    if (outcome.broken.empty()) continue;
    ++failing;
    std::string tags;
    for (const auto& tag : outcome.tags()) tags += (tags.empty() ? "" : ", ") + tag;
    std::cout << "seed " << seed << ": " << tags << "\n";
    for (const auto& line : outcome.broken) std::cout << "    " << line << "\n";
    if (many == 1) std::cout << outcome.story;
  }
  EXPECT_EQ(failing, 0) << failing << " of " << many << " seeds break an invariant";
}

}  // namespace
}  // namespace vostrelle::sharing::relay
