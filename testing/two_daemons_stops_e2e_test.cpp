// A daemon stopped (SIGTERM) or killed (SIGKILL) while its run merges many notes, and the
// partner editing those notes again before it starts once more.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

constexpr int kNotes = 200;

std::string noteName(int n) {
  return "note " + std::to_string(n) + ".md";
}

// The names below `folder` left by a write that did not finish.
std::vector<std::string> writeLeftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp.") != std::string::npos) out.push_back(entry.path().string());
  }
  return out;
}

// Each round: A's user appends a line to every note while A is stopped; B's user adds one at the
// top of every note; A starts and merges them, and is stopped or killed at a random point of
// that run (seeded, the seed printed); B's user adds another line at the top of every note; A
// starts again and runs. Once both are in step, every note holds every line on both sides and no
// conflict block, where no two edits ever overlapped; and no stop by SIGTERM left a half-made
// write behind.
TEST_F(TwoDaemons, StopsAndKillsWhileMergingLeaveNoConflictWhereEditsDoNotOverlap) {
  const auto seed =
      static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7FFFFFFF);
  std::printf("stops seed: %u\n", seed);
  std::mt19937 random(seed);

  for (int n = 0; n < kNotes; ++n) writeFile(a->event() / noteName(n), "Note " + std::to_string(n) + "\n");
  ASSERT_TRUE(settle());
  ASSERT_EQ(b->notes().size(), static_cast<std::size_t>(kNotes));

  const int signals[] = {SIGTERM, SIGKILL, SIGTERM, SIGKILL};
  std::vector<std::string> lines;  // every line some user added, in any note
  for (int round = 0; round < static_cast<int>(std::size(signals)); ++round) {
    const int signal = signals[round];
    const std::string r = std::to_string(round);
    SCOPED_TRACE("round " + r + (signal == SIGTERM ? ", SIGTERM" : ", SIGKILL"));
    a->stop();
    for (int n = 0; n < kNotes; ++n) {
      const fs::path note = a->event() / noteName(n);
      writeFile(note, readFile(note) + "a " + r + "\n");
      const fs::path theirs = b->event() / noteName(n);
      writeFile(theirs, "b1 " + r + "\n" + readFile(theirs));
    }
    lines.insert(lines.end(), {"a " + r, "b1 " + r, "b2 " + r});
    b->sync();

    // A's run merges the notes one by one; it is stopped once a random number of them are.
    const int at = std::uniform_int_distribution<int>(1, kNotes - 1)(random);
    auto merged = [&] {
      int count = 0;
      for (const auto& [name, text] : a->notes())
        if (text.find("b1 " + r + "\n") != std::string::npos) ++count;
      return count;
    };
    // What killing A in an earlier round left stays until a full check finds it an hour old.
    const auto leftBefore = writeLeftovers(a->notesFolder());
    a->start();
    a->requestRun();
    ASSERT_TRUE(eventually([&] { return merged() >= at; }, Device::kRunDeadline));
    a->process().signal(signal);
    const auto status = a->process().waitExit();
    ASSERT_TRUE(status.has_value());
    std::printf("round %d: signal %d after %d merged notes, %d merged by the end\n", round, signal, at,
                merged());
    if (signal == SIGTERM) {
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(writeLeftovers(a->notesFolder()), leftBefore);
    }

    for (int n = 0; n < kNotes; ++n) {
      const fs::path theirs = b->event() / noteName(n);
      writeFile(theirs, "b2 " + r + "\n" + readFile(theirs));
    }
    b->sync();
    a->start();
    a->sync();
  }

  ASSERT_TRUE(settle());
  const auto notesA = a->notes();
  const auto notesB = b->notes();
  ASSERT_EQ(notesA.size(), static_cast<std::size_t>(kNotes));
  EXPECT_EQ(notesA, notesB);
  int conflicted = 0;
  int missing = 0;
  for (const auto& [name, text] : notesA) {
    if (text.find("<<<<<<<") != std::string::npos) ++conflicted;
    for (const auto& line : lines)
      if (text.find(line + "\n") == std::string::npos) ++missing;
  }
  EXPECT_EQ(conflicted, 0) << "seed " << seed << "\n" << notesA.begin()->second;
  EXPECT_EQ(missing, 0) << "seed " << seed;
}

}  // namespace
}  // namespace vostrelle::testing
