// How a removal stands against the edits of a note: what this device records of its own removals
// (`OwnRemovals`), and a randomized model of two and three devices that edit, delete and rename
// notes while some hold back what they wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"
#include "notes/own_removals.h"

namespace vostrelle::notes {
namespace {

using testing::NotesDevice;
using testing::TreeKind;

TEST(OwnRemovals, ReadBackAsKeptAndBounded) {
  std::optional<std::string> kept;
  auto removals = std::make_unique<OwnRemovals>([&] { return kept; },
                                                [&](const std::string& t) {
                                                  kept = t;
                                                  return true;
                                                });
  for (std::size_t n = 0; n <= OwnRemovals::kMost; ++n) {
    OwnRemovals::Removal removal{{static_cast<std::int64_t>(n + 1), "dev"}, {{"device-b", {3, "ab"}}}, "f"};
    removals->put("note:e:" + std::to_string(n), removal);
  }
  removals->keep();
  removals = std::make_unique<OwnRemovals>([&] { return kept; }, nullptr);
  EXPECT_EQ(removals->find("note:e:0"), nullptr);  // the lowest stamp went first
  const auto* last = removals->find("note:e:" + std::to_string(OwnRemovals::kMost));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->at.counter, static_cast<std::int64_t>(OwnRemovals::kMost + 1));
  EXPECT_EQ(last->held.at("device-b"), (sharing::sync::LaneSummary{3, "ab"}));
}

TEST(OwnRemovals, ATextThatDoesNotReadHoldsNothing) {
  for (const char* text :
       {"", "{", "[]", R"({"removals":{}})", R"({"removals":[{"id":"x"}]})",
        R"({"removals":[{"id":"x","at":{"counter":1,"deviceId":"d"},"held":{"l":[-1,"h"]}}]})",
        R"({"removals":[{"id":1,"at":{"counter":1,"deviceId":"d"},"held":{},"removed":""}]})"}) {
    OwnRemovals removals([&] { return std::optional<std::string>(text); }, nullptr);
    EXPECT_EQ(removals.find("x"), nullptr) << text;
    EXPECT_TRUE(removals.damage()) << text;
  }
  OwnRemovals none([] { return std::optional<std::string>(); }, nullptr);
  EXPECT_FALSE(none.damage());
}

// A write that did not go through is tried again at the next keep, though nothing changed since.
TEST(OwnRemovals, AFailedWriteIsTriedAgain) {
  std::vector<std::string> tried;
  bool goesThrough = false;
  OwnRemovals removals([] { return std::optional<std::string>(); },
                       [&](const std::string& text) {
                         tried.push_back(text);
                         return goesThrough;
                       });
  removals.put("note:e:a", {{1, "dev"}, {}, "f"});
  removals.keep();
  goesThrough = true;
  removals.keep();
  removals.keep();
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], tried[1]);
}

// A record of our removals that does not read is named once among the daemon's own files, and
// written anew at the next removal.
TEST(OwnRemovals, ARecordThatDoesNotReadIsNamedOnceAndWrittenAnew) {
  NotesDevice a{0, TreeKind::Memory};
  a.event("e1", "Lunch");
  a.tree.put("Events/Lunch/A.md", "Soup\n");
  EXPECT_EQ(a.full().published, 1);
  a.removalsRecord = "{";
  a.restart();
  a.tree.events()->folder("Lunch")->document("A.md")->remove();
  a.full();
  a.full();
  const auto told = a.sync->takeOwnFileNotices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("the record of the notes this device removed does not read"), std::string::npos)
      << told[0];
  ASSERT_TRUE(a.removalsRecord);
  EXPECT_TRUE(OwnRemovals::parse(*a.removalsRecord));
}

// Devices of one calendar, in memory, that edit, delete and rename notes of one event, take in
// each other's ops, and run the notes pass; one may hold back what it writes (its uploads
// refused) for a while. Their ids come in an order the seed picks.
class RemovalModel {
 public:
  RemovalModel(std::uint32_t seed, int devices) : random_(seed) {
    for (int n = 0; n < devices; ++n)
      devices_.push_back(std::make_unique<NotesDevice>(100 + n, TreeKind::Memory));
    std::sort(devices_.begin(), devices_.end(),
              [](const auto& x, const auto& y) { return x->peer.id < y->peer.id; });
    std::shuffle(devices_.begin(), devices_.end(), random_);
    held_.assign(devices_.size(), false);
    devices_[0]->event("e1", "Lunch");
    for (std::size_t n = 1; n < devices_.size(); ++n) devices_[n]->pullFrom(*devices_[0]);
  }

  void step() {
    const auto d = pick(devices_.size());
    auto& device = *devices_[d];
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: {  // the user adds a line to a note, or makes it
        const std::string path = std::string("Events/Lunch/") + kNames[pick(std::size(kNames))];
        const std::string line = "line " + std::to_string(++lines_) + "\n";
        device.tree.put(path, device.tree.get(path).value_or("") + line);
        log_ += std::to_string(d) + " types " + line.substr(0, line.size() - 1) + " in " + path + "; ";
        typed_.insert(line);
        device.full();
        break;
      }
      case 3: {  // the user deletes a note
        const auto notes = notesOf(device);
        if (notes.empty()) break;
        const auto it = std::next(notes.begin(), static_cast<std::ptrdiff_t>(pick(notes.size())));
        forget(it->second);
        log_ += std::to_string(d) + " deletes " + it->first + "; ";
        device.tree.events()->folder("Lunch")->document(it->first)->remove();
        device.full();
        break;
      }
      case 4: {  // the user renames a note
        const auto notes = notesOf(device);
        if (notes.empty()) break;
        const auto it = std::next(notes.begin(), static_cast<std::ptrdiff_t>(pick(notes.size())));
        const std::string to = "renamed " + std::to_string(++renames_) + ".md";
        log_ += std::to_string(d) + " renames " + it->first + " to " + to + "; ";
        device.tree.events()->folder("Lunch")->document(it->first)->remove();
        device.tree.put("Events/Lunch/" + to, it->second);
        device.full();
        break;
      }
      case 5:  // its uploads are refused for a while, or get through again
        held_[d] = !held_[d];
        log_ += std::to_string(d) + (held_[d] ? " holds back; " : " uploads; ");
        break;
      default: {  // it takes in what another device uploaded, and runs
        const auto from = pick(devices_.size());
        if (from != d && !held_[from]) {
          device.pullFrom(*devices_[from]);
          log_ += std::to_string(d) + " takes from " + std::to_string(from) + "; ";
        }
        const bool incoming = pick(2) == 1;
        incoming ? device.incoming() : device.full();
        log_ += std::to_string(d) + (incoming ? " incoming; " : " full; ");
        break;
      }
    }
  }

  // Every device takes in every other's ops and runs its full check, until nothing changes.
  void settle() {
    std::fill(held_.begin(), held_.end(), false);
    for (int round = 0; round < 6; ++round) {
      for (auto& to : devices_) {
        for (auto& from : devices_) {
          if (to != from) to->pullFrom(*from);
        }
        to->incoming();
        to->full();
      }
    }
  }

  // Every device holds the same notes, each a live note record's text; every line typed is on
  // them unless a user deleted a note that held it.
  void check(std::string history) {
    history += ": " + log_;
    const auto first = notesOf(*devices_[0]);
    for (const auto& device : devices_) {
      EXPECT_EQ(notesOf(*device), first) << history;
      const auto state = device->peer.engine->state();
      for (const auto& id : state.tombstonedIds()) {
        const auto address = sharing::sync::NoteMapping::address(id);
        if (address) {
          EXPECT_FALSE(first.contains(address->path)) << history << ": " << id << " deleted";
        }
      }
    }
    std::string all;
    for (const auto& [path, text] : first) all += text;
    for (const auto& line : typed_) {
      if (!deleted_.contains(line)) {
        EXPECT_NE(all.find(line), std::string::npos) << history << ": " << line << "\nnotes: " << all;
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"Plan.md", "Agenda.md", "Menu.md"};
  std::size_t pick(std::size_t below) {
    return std::uniform_int_distribution<std::size_t>(0, below - 1)(random_);
  }
  static std::map<std::string, std::string> notesOf(const NotesDevice& device) {
    std::map<std::string, std::string> out;
    for (const auto& [path, text] : device.tree.files()) {
      constexpr std::string_view folder = "Events/Lunch/";
      if (path.starts_with(folder) && path.ends_with(".md") &&
          path.find('/', folder.size()) == std::string::npos)
        out.emplace(path.substr(folder.size()), text);
    }
    return out;
  }
  // The lines of a note the user deletes may go.
  void forget(const std::string& text) {
    for (const auto& line : typed_) {
      if (text.find(line) != std::string::npos) deleted_.insert(line);
    }
  }

  std::mt19937 random_;
  std::vector<std::unique_ptr<NotesDevice>> devices_;
  std::vector<bool> held_;
  std::set<std::string> typed_;
  std::set<std::string> deleted_;
  int lines_ = 0;
  int renames_ = 0;
  std::string log_;
};

// One history of `devices` devices, 40 steps long, picked by `seed`.
void runHistory(int devices, std::uint32_t seed) {
  RemovalModel model(seed, devices);
  for (int n = 0; n < 40; ++n) model.step();
  model.settle();
  model.check(std::to_string(devices) + " devices, seed " + std::to_string(seed));
}

TEST(RemovalModel, EveryHistoryOfTwoAndThreeDevicesKeepsEveryLineNotDeleted) {
  for (const int devices : {2, 3}) {
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
      runHistory(devices, seed);
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Each once lost a line: a removal whose edit, kept as a conflict copy beside a note typed since,
  // was taken for shared already (33); a removal of ours that a later removal stood above, whose
  // author had removed the edit from its note only as it followed ours (38, 42, 66).
  runHistory(2, 33);
  runHistory(2, 38);
  runHistory(3, 42);
  runHistory(2, 66);
}

// A history that still loses a line: our removal buried a partner's edit, the partner's note
// followed it, and the partner later removed the note as made again since; the edit being its
// author's latest version before that removal, it is taken for one its author removed.
TEST(RemovalModel, DISABLED_AHistoryStillLosingALine) {
  runHistory(2, 210);
}

}  // namespace
}  // namespace vostrelle::notes
