/*
 * Tests NoteMerge through fixed cases, the line splitter, the table limit in `hunks`, and
 * generated texts. Each fixed case also runs with local and remote swapped, to show the result
 * does not depend on the side. Generated rounds check symmetry, one-sided changes and that no
 * changed line is dropped. A last test checks that edits kept apart by unchanged lines combine
 * without conflict.
 */
#include "sharing/sync/note_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vostrelle::sharing::sync {
namespace {

using Result = NoteMerge::Result;

TEST(NoteMerge, Examples) {
  struct Case {
    const char* name;
    std::string base, local, remote;
    Result expected;
  };
  const std::vector<Case> cases = {
      {"separate changes combine", "a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", {"A\nb\nC\n", 0}},
      {"touching changes conflict, ordered by text",
       "a\nb\n",
       "A\nb\n",
       "a\nB\n",
       {"<<<<<<< one version\nA\nb\n=======\na\nB\n>>>>>>> other version\n", 1}},
      {"same change once", "a\nb\nc\n", "a\nX\nc\n", "a\nX\nc\n", {"a\nX\nc\n", 0}},
      {"lines without feed get one inside a block",
       "",
       "x",
       "y",
       {"<<<<<<< one version\nx\n=======\ny\n>>>>>>> other version\n", 1}},
      {"different insertions at one place conflict",
       "a\nb\n",
       "a\nL\nb\n",
       "a\nR\nb\n",
       {"a\n<<<<<<< one version\nL\n=======\nR\n>>>>>>> other version\nb\n", 1}},
      {"same insertion at one place", "a\nb\n", "a\nI\nb\n", "a\nI\nb\n", {"a\nI\nb\n", 0}},
      {"insertion touching a change conflicts",
       "a\nb\nc\n",
       "a\nI\nb\nc\n",
       "a\nB\nc\n",
       {"a\n<<<<<<< one version\nB\n=======\nI\nb\n>>>>>>> other version\nc\n", 1}},
      {"deletion and distant edit",
       "a\nb\nc\nd\ne\n",
       "b\nc\nd\ne\n",
       "a\nb\nc\nd\nE\n",
       {"b\nc\nd\nE\n", 0}},
      {"carriage return makes a different line", "a\r\nb\n", "a\nb\n", "a\r\nb\n", {"a\nb\n", 0}},
      {"missing last feed is a change",
       "a\nb",
       "a\nb\n",
       "a\nc",
       {"a\n<<<<<<< one version\nb\n=======\nc\n>>>>>>> other version\n", 1}},
      {"one side unchanged takes the other", "a\nb\n", "a\nb\n", "", {"", 0}},
      {"outside blocks lines stay as they are", "a\nb\nc", "A\nb\nc", "a\nb\nc", {"A\nb\nc", 0}},
  };
  // Every case runs twice with sides swapped, since conflict blocks are ordered by text and not by
  // side.
  for (const auto& c : cases) {
    EXPECT_EQ(NoteMerge::merge(c.base, c.local, c.remote), c.expected) << c.name;
    EXPECT_EQ(NoteMerge::merge(c.base, c.remote, c.local), c.expected) << c.name << " (swapped)";
  }
}

TEST(NoteMerge, LinesKeepTheirFeeds) {
  EXPECT_TRUE(NoteMerge::lines("").empty());
  EXPECT_EQ(NoteMerge::lines("a\n\nb"), (std::vector<std::string_view>{"a\n", "\n", "b"}));
  EXPECT_EQ(NoteMerge::lines("a\r\n"), (std::vector<std::string_view>{"a\r\n"}));
}

// Lines such as "b0\n", "b1\n", all distinct, so the diff matches only lines left as they are.
std::vector<std::string> numbered(int count, const char* prefix) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + "\n");
  return out;
}

// The views point into `lines`, which must outlive them.
std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

TEST(NoteMerge, TableLimitDecidesBetweenLineDiffAndOneHunk) {
  // 2,000 x 2,000 = 4,000,000 cells: compared line by line, so unchanged lines in the
  // middle split the change into many hunks.
  auto base = numbered(2000, "b");
  auto version = base;
  for (std::size_t i = 0; i < version.size(); i += 2) version[i] = "changed " + version[i];
  version.back() = "changed last\n";  // no common prefix or suffix to trim
  // Middles of 2000 x 2000 equal kMaxTableCells, so the table is built. Even indices 0 to 1998
  // change, and so does 1999, which joins 1998 into one hunk: 999 single-line hunks plus that one
  // make 1000.
  EXPECT_EQ(NoteMerge::hunks(views(base), views(version)).size(), 1000u);

  // One more base line goes over the limit: the whole middle is one replacement.
  auto longer = base;
  // The inserted line makes 2001 base lines against 2000; 4,000,000 / 2001 is 1999, below 2000, so
  // the limit is crossed.
  longer.insert(longer.begin() + 1, "extra\n");
  auto hunks = NoteMerge::hunks(views(longer), views(version));
  ASSERT_EQ(hunks.size(), 1u);
  // Nothing is trimmed, so the one hunk spans every base line, [0, 2001), and holds every version
  // line.
  EXPECT_EQ(hunks[0].start, 0);
  EXPECT_EQ(hunks[0].end, 2001);
  EXPECT_EQ(hunks[0].lines.size(), 2000u);
}

TEST(NoteMerge, MiddlesFarOverTheLimitBuildNoTable) {
  // A table for these middles would need 10^10 cells (40 GB); the merge instead treats each
  // rewrite as one replacement and the two as one conflict.
  auto join = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l;
    return text;
  };
  const std::string base = join(numbered(100'000, "b"));
  const std::string ours = join(numbered(100'000, "o"));
  const std::string theirs = join(numbered(100'000, "t"));
  // Every line differs from the base, so each side is one hunk over all 100,000 base lines. The
  // two overlap into a single conflict, with ours on top if its text is ordered first.
  const Result merged = NoteMerge::merge(base, ours, theirs);
  EXPECT_EQ(merged,
            (Result{"<<<<<<< one version\n" + ours + "=======\n" + theirs + ">>>>>>> other version\n", 1}));
  // Swapping sides must not change the block's order.
  EXPECT_EQ(NoteMerge::merge(base, theirs, ours), merged);
}

// Texts over a tiny alphabet of lines, so that random edits overlap and conflict often.
std::string randomText(std::mt19937& rng, int maxLines) {
  // Includes a line without feed and one with a carriage return, which the merge treats as a
  // different line from "a\n".
  static const char* pool[] = {"a\n", "b\n", "c\n", "d\n", "\n", "e", "a\r\n"};
  std::uniform_int_distribution<int> count(0, maxLines), pick(0, 6);
  std::string text;
  int n = count(rng);
  for (int i = 0; i < n; ++i) {
    std::string line = pool[pick(rng)];
    // Only the last line may lack a feed, as in texts cut by NoteMerge::lines.
    if (line.back() != '\n' && i + 1 < n) line += '\n';
    text += line;
  }
  return text;
}

// Applies three random steps to base: insert a numbered line, delete one, replace one by
// "changed", or do nothing. A position past the end makes delete and replace do nothing.
std::string edit(std::mt19937& rng, const std::string& base) {
  auto lines = NoteMerge::lines(base);
  std::vector<std::string> out(lines.begin(), lines.end());
  std::uniform_int_distribution<int> action(0, 3);
  for (int k = 0; k < 3; ++k) {
    // Drawn again each step since the line count changes; the upper bound equals the size, so
    // insertion at the end is possible.
    std::uniform_int_distribution<std::size_t> where(0, out.size());
    std::size_t at = where(rng);
    switch (action(rng)) {
      case 0:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), "new " + std::to_string(k) + "\n");
        break;
      case 1:
        if (at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        if (at < out.size()) out[at] = "changed\n";
        break;
      default:
        break;
    }
  }
  std::string text;
  for (auto& line : out) {
    // A line without feed that now comes before another gets one, so the two stay separate lines.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += line;
  }
  return text;
}

TEST(NoteMerge, PropertiesOverGeneratedTexts) {
  // Fixed seed, so a failing round repeats; the scoped trace prints its three texts.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 2000; ++round) {
    std::string base = randomText(rng, 12);
    // Odd rounds edit the base and others draw an unrelated text; theirs is an edit unless the
    // round is a multiple of 3, so related and unrelated pairs both occur.
    std::string ours = round % 2 ? edit(rng, base) : randomText(rng, 12);
    std::string theirs = round % 3 ? edit(rng, base) : randomText(rng, 12);
    SCOPED_TRACE(testing::Message() << "base=" << testing::PrintToString(base)
                                    << " ours=" << testing::PrintToString(ours)
                                    << " theirs=" << testing::PrintToString(theirs));

    Result merged = NoteMerge::merge(base, ours, theirs);
    EXPECT_EQ(merged, NoteMerge::merge(base, theirs, ours));
    // Identical sides make identical hunks, each group written once; an unchanged side has no
    // hunks, so the other side's text comes back whole.
    EXPECT_EQ(NoteMerge::merge(base, ours, ours), (Result{ours, 0}));
    EXPECT_EQ(NoteMerge::merge(base, base, theirs), (Result{theirs, 0}));
    EXPECT_EQ(NoteMerge::merge(base, ours, base), (Result{ours, 0}));

    // Nothing a side wrote is lost: every line of its changes is in the merged text.
    auto baseLines = NoteMerge::lines(base);
    // Only a substring check: it shows each changed line appears somewhere in the result, not
    // where.
    for (const std::string* side : {&ours, &theirs}) {
      for (const auto& hunk : NoteMerge::hunks(baseLines, NoteMerge::lines(*side))) {
        for (auto line : hunk.lines) {
          EXPECT_TRUE(merged.text.find(line) != std::string::npos)
              << testing::PrintToString(std::string(line));
        }
      }
    }
  }
}

TEST(NoteMerge, EditsInSeparateRegionsMergeCleanly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    auto base = numbered(40, "line ");
    auto ours = base, theirs = base, expected = base;
    std::uniform_int_distribution<int> firstHalf(0, 17), secondHalf(22, 39);
    int a = firstHalf(rng), b = secondHalf(rng);
    ours[a] = "ours\n";
    theirs[b] = "theirs\n";
    expected[a] = "ours\n";
    expected[b] = "theirs\n";
    // The insertion before the replaced line makes ours one hunk that replaces base line a with
    // two lines.
    ours.insert(ours.begin() + a, "inserted by ours\n");
    expected.insert(expected.begin() + a, "inserted by ours\n");
    auto join = [](const std::vector<std::string>& lines) {
      std::string text;
      for (auto& l : lines) text += l;
      return text;
    };
    // Separate hunks are taken one by one, so the exact text is expected, with no conflicts.
    EXPECT_EQ(NoteMerge::merge(join(base), join(ours), join(theirs)), (Result{join(expected), 0}));
  }
}

}  // namespace
}  // namespace vostrelle::sharing::sync
