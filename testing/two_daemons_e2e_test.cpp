// Two daemons in one shared calendar: notes travel both ways, edits merge or keep both
// versions, a removed device drops its key, and a daemon killed in the middle of a round, or while
// it moves a retitled event's folder, loses and duplicates nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sharing/relay/http_relay_client.h"
#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

TEST_F(TwoDaemons, NotesTravelBothWaysAndEditsMergeOrKeepBoth) {
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
  EXPECT_EQ(a->sync(), "shared 1");
  EXPECT_EQ(b->sync(), "wrote 1");
  EXPECT_EQ(b->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\nBread\nCheese\n"}}));

  writeFile(b->event() / "agenda.md", "Soup\nBread\nCheese\nFruit\n");
  b->sync();
  a->sync();
  EXPECT_EQ(a->notes().at("agenda.md"), "Soup\nBread\nCheese\nFruit\n");

  // Different lines on each side: one merged text everywhere.
  writeFile(a->event() / "agenda.md", "Tomato soup\nBread\nCheese\nFruit\n");
  writeFile(b->event() / "agenda.md", "Soup\nBread\nCheese\nApples\n");
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes().at("agenda.md"), "Tomato soup\nBread\nCheese\nApples\n");

  // A note made on both sides at once, with nothing in common: both versions stay, on both sides.
  writeFile(a->event() / "plan.md", "from a\n");
  writeFile(b->event() / "plan.md", "from b\n");
  ASSERT_TRUE(settle());
  std::multiset<std::string> texts;
  for (const auto& [name, text] : a->notes()) texts.insert(text);
  EXPECT_EQ(texts.count("from a\n"), 1u);
  EXPECT_EQ(texts.count("from b\n"), 1u);
  EXPECT_EQ(a->notes().size(), 3u);
}

TEST_F(TwoDaemons, ARemovedDeviceDropsItsKey) {
  EXPECT_TRUE(b->status().hasKey);
  sharing::relay::HttpRelayClient founder(std::make_shared<HttpClient>(), relay.baseUrl(), vaults->slotId());
  founder.putMembership(vaults->logWithout(1).serialise());
  b->sync();
  EXPECT_FALSE(b->status().hasKey);
  EXPECT_TRUE(a->status().hasKey);
}

TEST_F(TwoDaemons, ADaemonKilledInTheMiddleOfARoundLosesAndDuplicatesNothing) {
  writeFile(b->event() / "agenda.md", "Soup\n");
  // B's run publishes the note into its vault's lane, then uploads it: kill it as soon as the
  // upload reaches the relay, whether or not the relay has taken it yet.
  relay.forgetRequests();
  b->requestRun();
  const std::string ownLane = "/lanes/device-" + vaults->devices()[1].deviceId;
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : relay.requests()) {
      if (request.rfind("PUT ", 0) == 0 && request.find(ownLane) != std::string::npos) return true;
    }
    return false;
  }));
  b->kill();

  b->start();
  ASSERT_TRUE(settle());
  EXPECT_EQ(a->notes(), (std::map<std::string, std::string>{{"agenda.md", "Soup\n"}}));
  EXPECT_EQ(b->notes(), a->notes());
}

// A makes a note and edits it; B takes the edit, and B's user deletes the note before A runs
// again: A still running, stopped, or killed. B's removal and its word that it holds A's edit reach
// A together; the note stays deleted on both sides.
TEST_F(TwoDaemons, ANoteDeletedAfterThePartnerTookItsEditStaysDeleted) {
  enum class Asleep { No, Stopped, Killed };
  for (const Asleep asleep : {Asleep::No, Asleep::Stopped, Asleep::Killed}) {
    const std::string name = "agenda " + std::to_string(static_cast<int>(asleep)) + ".md";
    SCOPED_TRACE(name);
    writeFile(a->event() / name, "Soup\n");
    EXPECT_EQ(a->sync(), "shared 1");
    EXPECT_EQ(b->sync(), "wrote 1");
    writeFile(a->event() / name, "Soup\nBread\n");
    EXPECT_EQ(a->sync(), "shared 1");
    if (asleep == Asleep::Stopped) a->stop();
    if (asleep == Asleep::Killed) a->kill();
    EXPECT_EQ(b->sync(), "wrote 1");
    fs::remove(b->event() / name);
    EXPECT_EQ(b->sync(), "shared 1");
    if (asleep != Asleep::No) a->start();
    ASSERT_TRUE(agree(3));
    EXPECT_FALSE(a->notes().contains(name));
    EXPECT_FALSE(b->notes().contains(name));
  }
}

TEST_F(TwoDaemons, EditsMadeWhileOneSideCouldNotUploadAreAllKept) {
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
  a->sync();
  EXPECT_EQ(b->sync(), "wrote 1");

  // B publishes its edit, the relay refuses the upload, and B is killed right after.
  writeFile(b->event() / "agenda.md", "Tomato soup\nBread\nCheese\n");
  const std::string ownLane = "device-" + vaults->devices()[1].deviceId;
  relay.admin("refuse?lane=" + ownLane + "&status=503");
  relay.forgetRequests();
  b->requestRun();
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : relay.requests()) {
      if (request.rfind("PUT ", 0) == 0 && request.find("/lanes/" + ownLane) != std::string::npos)
        return true;
    }
    return false;
  }));
  b->kill();

  // Meanwhile A edits the version it has, twice.
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\nApples\n");
  EXPECT_EQ(a->sync(), "shared 1");
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\nApples\nPears\n");
  EXPECT_EQ(a->sync(), "shared 1");

  b->start();
  ASSERT_TRUE(settle());
  for (Device* device : {a.get(), b.get()}) {
    std::string all;
    for (const auto& [name, text] : device->notes()) all += text;
    for (const char* line : {"Tomato soup\n", "Apples\n", "Pears\n"}) {
      EXPECT_NE(all.find(line), std::string::npos) << line;
    }
  }
}

TEST_F(TwoDaemons, ARetitledEventKeepsEveryNoteWhereverItsDaemonIsKilled) {
  constexpr int kNotes = 300;
  std::map<std::string, std::string> notes;
  for (int i = 0; i < kNotes; ++i)
    notes["note " + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
  for (const auto& [name, text] : notes) writeFile(a->event() / name, text);
  // A run the writes set off may be under way already: runs until B has them all.
  for (int run = 0; run < 3 && b->notes() != notes; ++run) {
    a->sync();
    b->sync();
  }
  ASSERT_EQ(b->notes(), notes);

  // The event gets a new title while A is stopped; A's next run moves the folder, and A is
  // killed at another point of that run each time: as soon as the new folder shows, and later.
  std::string title = "Team lunch";
  const std::vector<std::chrono::milliseconds> afterMove = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(20), std::chrono::milliseconds(150)};
  for (std::size_t round = 0; round < afterMove.size(); ++round) {
    a->stop();
    title = "Team lunch " + std::to_string(round + 2);
    vaults->putEvent(0, "event-1", title, "2026-12-14");
    a->start();
    a->requestRun();
    const fs::path moved = a->event(title);
    ASSERT_TRUE(eventually([&] { return fs::exists(moved); })) << title;
    std::this_thread::sleep_for(afterMove[round]);
    a->kill();
    a->start();
  }

  for (int run = 0; run < 2; ++run) {
    a->sync();
    b->sync();
  }
  // Notes missing or changed on a side, counted (the lists are long).
  auto differing = [&](const std::map<std::string, std::string>& have) {
    int count = 0;
    for (const auto& [name, text] : notes) count += have.count(name) == 0 || have.at(name) != text;
    return count + static_cast<int>(have.size()) - static_cast<int>(notes.size());
  };
  EXPECT_EQ(differing(a->notes(title)), 0);
  EXPECT_EQ(differing(b->notes(title)), 0);
  // Nothing is left behind under an earlier title.
  for (const std::string earlier : {"Team lunch", "Team lunch 2", "Team lunch 3"}) {
    EXPECT_TRUE(a->notes(earlier).empty()) << earlier;
    EXPECT_TRUE(b->notes(earlier).empty()) << earlier;
  }
}

}  // namespace
}  // namespace vostrelle::testing
