// Saves of a note while the daemons run: through another name of the note, many in quick
// succession, and one caught half done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// A note of A given a second name once the daemons are in step (a backup tool's hard link
// outside "Events", or a name in another event's folder), then edited through that name only.
// A name in another event's folder is told by that folder's watch, and the edit reaches B
// within three runs. One outside is told to no watch: the edit reaches B by A's full check (at
// its start here, else the scheduled one), which watches the note from then, so that a further
// edit through that name reaches B within three runs.
TEST_F(TwoDaemons, AnEditThroughAnotherNameOfANoteReachesThePartner) {
  a->stop();
  vaults->putEvent(0, "event-2", "Dinner", "2026-12-14");
  a->start();
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event("Dinner") / "menu.md", "Fish\n");
  for (int round = 0; round < 5 && b->notes("Dinner").empty(); ++round) {
    a->sync();
    b->sync();
  }
  ASSERT_EQ(b->notes("Dinner").size(), 1u);
  ASSERT_TRUE(settle());
  a->sync();  // a run that checks what changed, after the one that checked every note

  const struct {
    const char* name;
    fs::path other;
    bool toldByAWatch;
  } cases[] = {
      {"named outside Events", fs::path(dir / "backup") / "agenda.md", false},
      {"named in another event's folder", a->event("Dinner") / "agenda.md", true},
  };
  int edit = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.other.parent_path());
    fs::create_hard_link(a->event() / "agenda.md", c.other);
    for (const bool first : {true, false}) {
      SCOPED_TRACE(first ? "the first edit through the name" : "a further edit through the name");
      const std::string text = "Soup\nEdit " + std::to_string(++edit) + "\n";
      std::ofstream(c.other, std::ios::binary | std::ios::trunc) << text;  // in place: both names show it
      if (first && !c.toldByAWatch) {
        a->stop();
        a->start();
      }
      bool reached = false;
      for (int run = 0; run < 3 && !reached; ++run) {
        a->sync();
        b->sync();
        reached = b->notes().at("agenda.md") == text;
      }
      EXPECT_TRUE(reached) << b->notes().at("agenda.md");
      ASSERT_TRUE(settle());
    }
    fs::remove(c.other);
    ASSERT_TRUE(settle());
  }
}

// A's user saves one note many times in quick succession, each save adding a line to what the
// note holds, by an editor's rename of a file of its own over it or by writing it in place,
// while A's daemon runs again and again and B's user edits the same note. Once both sides are
// in step, each of A's lines is on both.
TEST_F(TwoDaemons, RapidSavesWhileTheOtherSideEditsLoseNoLine) {
  constexpr int kSaves = 300;
  const fs::path agenda = a->event() / "agenda.md";
  writeFile(agenda, "Agenda\n");
  a->sync();
  b->sync();
  std::atomic<bool> saving{true};
  std::thread saver([&] {
    for (int i = 0; i < kSaves; ++i) {
      const std::string text = readFile(agenda) + "a " + std::to_string(i) + "\n";
      if (i % 2 == 0) {
        writeFile(agenda.string() + ".saving", text);
        fs::rename(agenda.string() + ".saving", agenda);
      } else {
        std::ofstream(agenda, std::ios::binary | std::ios::trunc) << text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    saving = false;
  });
  // B's user edits while B's daemon holds off, so that only A's side races its daemon.
  for (int j = 0; saving; ++j) {
    EXPECT_TRUE(b->response(std::string(NotesDaemonProtocol::COMMAND_APP_SYNCING)).ok);
    writeFile(b->event() / "agenda.md", "b " + std::to_string(j) + "\n" + readFile(b->event() / "agenda.md"));
    EXPECT_TRUE(b->response(std::string(NotesDaemonProtocol::COMMAND_APP_IDLE)).ok);
    b->sync();
    a->requestRun();
  }
  saver.join();
  for (int round = 0; round < 8 && !(a->notes() == b->notes() && a->notes().size() == 1); ++round) {
    a->sync();
    b->sync();
  }
  for (Device* device : {a.get(), b.get()}) {
    std::string all;
    for (const auto& [name, text] : device->notes()) all += text;
    for (int i = 0; i < kSaves; ++i) {
      const std::string line = "a " + std::to_string(i) + "\n";
      EXPECT_NE(all.find(line), std::string::npos) << (device == a.get() ? "A" : "B") << " lost " << line;
    }
  }
  EXPECT_EQ(a->notes(), b->notes());
}

// Twenty notes of A saved over and over while A runs: the run leaves each note still being
// written for later instead of waiting for it, so it returns at once whatever their number
// (waiting on each in turn held a run for seconds a note); once the saves stop, each note
// reaches B by a later run, with the last text saved.
TEST_F(TwoDaemons, ARunWithNotesStillBeingWrittenReturnsAndTheyLandLater) {
  constexpr int kNotes = 20;
  std::atomic<bool> saving{true};
  std::atomic<int> rounds{0};
  std::thread saver([&] {
    for (int round = 0; saving || round < 2; ++round) {
      for (int i = 0; i < kNotes; ++i)
        writeFile(a->event() / ("n" + std::to_string(i) + ".md"), "round " + std::to_string(round) + "\n");
      rounds = round + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 2; }));
  const auto left = a->notesLeftSaving();
  a->runOnce();
  EXPECT_GT(a->notesLeftSaving(), left);
  saving = false;
  saver.join();
  const std::string last = "round " + std::to_string(rounds.load() - 1) + "\n";
  std::map<std::string, std::string> expected;
  for (int i = 0; i < kNotes; ++i) expected["n" + std::to_string(i) + ".md"] = last;
  // A's own runs take them up once they have settled: B only asks.
  EXPECT_TRUE(eventually([&] {
    b->runOnce();
    return b->notes() == expected;
  })) << b->notes().size();
}

// A save on A that empties the note first and writes it a moment later, while a run lands in
// between with B's edit to take in: the typed line reaches both devices, merged with B's, and
// neither holds a conflict against the empty note. `save` saves "Soup\nCheese\n" over A's
// "Soup\n", running `run` in the middle of it.
struct SaveInProgress {
  const char* name;
  std::function<void(const fs::path& note, const std::function<void()>& run)> save;
};

void PrintTo(const SaveInProgress& save, std::ostream* out) {
  *out << save.name;
}

class SaveInProgressOnA : public TwoDaemons, public ::testing::WithParamInterface<SaveInProgress> {};

TEST_P(SaveInProgressOnA, IsKeptOnBothDevices) {
  const fs::path agenda = a->event() / "agenda.md";
  writeFile(agenda, "Soup\n");
  ASSERT_TRUE(settle());
  writeFile(b->event() / "agenda.md", "Bread\nSoup\n");
  b->sync();
  GetParam().save(agenda, [&] { a->runOnce(); });
  ASSERT_TRUE(settle());
  const std::map<std::string, std::string> expected{{"agenda.md", "Bread\nSoup\nCheese\n"}};
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(b->notes(), expected);
}

void writeAll(Descriptor fd, const std::string& text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, SaveInProgressOnA,
    ::testing::Values(
        // Truncated on opening, written through the same descriptor once the run is over.
        SaveInProgress{"OneDescriptor",
                       [](const fs::path& note, const std::function<void()>& run) {
                         Descriptor fd(::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
                         ASSERT_TRUE(fd);
                         run();
                         writeAll(std::move(fd), "Soup\nCheese\n");
                       }},
        // Truncated and closed; a run is asked for 0.2 s later, and the text is written through
        // a new descriptor while it runs.
        SaveInProgress{"TruncatedThenWritten",
                       [](const fs::path& note, const std::function<void()>& run) {
                         Descriptor(::open(note.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)).reset();
                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                         std::thread running(run);
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         Descriptor fd(::open(note.c_str(), O_WRONLY | O_CLOEXEC));
                         ASSERT_TRUE(fd);
                         writeAll(std::move(fd), "Soup\nCheese\n");
                         running.join();
                       }}),
    [](const ::testing::TestParamInfo<SaveInProgress>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace vostrelle::testing
