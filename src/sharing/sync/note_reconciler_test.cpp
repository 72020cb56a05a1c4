#include "sharing/sync/note_reconciler.h"

#include <gtest/gtest.h>

namespace vostrelle::sharing::sync {
namespace {

// A readable stand-in for the content hash the notes side supplies.
std::string fp(const std::string& text) {
  return "fp(" + text + ")";
}

NoteVersion agreed(const std::string& text) {
  return {fp(text), text};
}

TEST(NoteReconciler, TakeRemote) {
  NoteReconciler::Decision decision(agreed("old"), fp);
  EXPECT_EQ(decision.takeRemote(NoteVersion{fp("new"), "new", "fp(old)"}),
            (NoteDecision{NoteAction::Write{"new"}, agreed("new")}));
  EXPECT_EQ(decision.takeRemote(RemoteNote::Deleted{}), (NoteDecision{NoteAction::Remove{}, std::nullopt}));
  EXPECT_EQ(decision.takeRemote(RemoteNote::Absent{}), (NoteDecision{NoteAction::Remove{}, std::nullopt}));
}

TEST(NoteReconciler, Share) {
  NoteReconciler::Decision fresh(std::nullopt, fp);
  EXPECT_EQ(fresh.share(std::string("mine")),
            (NoteDecision{NoteAction::Publish{"mine", ""}, NoteVersion{fp("mine"), "mine"}}));

  NoteReconciler::Decision known(agreed("old"), fp);
  EXPECT_EQ(known.share(std::string("mine")),
            (NoteDecision{NoteAction::Publish{"mine", fp("old")},
                          NoteVersion{fp("mine"), "mine", fp("old"), "old"}}));
  EXPECT_EQ(known.share(std::nullopt), (NoteDecision{NoteAction::Withdraw{}, std::nullopt}));
}

TEST(NoteReconciler, MergedDecisionTable) {
  const std::string base = "a\nb\nc\n";
  struct Case {
    const char* name;
    std::optional<std::string> base;
    std::string local, remote;
    NoteDecision expected;
  };
  const std::string both = "<<<<<<< one version\nL\n=======\nR\n>>>>>>> other version\nb\nc\n";
  const Case cases[] = {
      {"no base keeps both", std::nullopt, "L\n", "R\n", {NoteAction::Conflict{"R\n", "L\n"}, agreed("R\n")}},
      {"equal sides write the remote",
       base,
       "same\n",
       "same\n",
       {NoteAction::Write{"same\n"}, agreed("same\n")}},
      {"only remote changed writes it",
       base,
       base,
       "a\nb\nC\n",
       {NoteAction::Write{"a\nb\nC\n"}, agreed("a\nb\nC\n")}},
      {"only local changed publishes it",
       base,
       "A\nb\nc\n",
       base,
       {NoteAction::Merge{"A\nb\nc\n", fp(base), 0},
        NoteVersion{fp("A\nb\nc\n"), "A\nb\nc\n", fp(base), base}}},
      {"separate edits merge cleanly",
       base,
       "A\nb\nc\n",
       "a\nb\nC\n",
       {NoteAction::Merge{"A\nb\nC\n", fp("a\nb\nC\n"), 0},
        NoteVersion{fp("A\nb\nC\n"), "A\nb\nC\n", fp("a\nb\nC\n"), "a\nb\nC\n"}}},
      {"overlapping edits carry their conflict count",
       base,
       "L\nb\nc\n",
       "R\nb\nc\n",
       {NoteAction::Merge{both, fp("R\nb\nc\n"), 1},
        NoteVersion{fp(both), both, fp("R\nb\nc\n"), "R\nb\nc\n"}}},
      {"a merge that gives the remote text is a write",
       base,
       "a\nb\n",
       "b\n",
       {NoteAction::Write{"b\n"}, agreed("b\n")}},
  };
  NoteReconciler::Decision decision(agreed("whatever"), fp);
  for (const auto& c : cases) {
    EXPECT_EQ(decision.merged(c.base, c.local, NoteVersion{fp(c.remote), c.remote, "x"}), c.expected)
        << c.name;
  }
}

// A version the lanes hold: its text and the text it was made from ("" for none).
NoteVersion held(const std::string& text, const std::optional<std::string>& from) {
  return {fp(text), text, from ? fp(*from) : std::string()};
}

TEST(NoteReconciler, DescentIsToldFromTheChainOfBasesHeld) {
  const std::string soup = "Soup\n", bread = "Soup\nBread\n", cheese = "Soup\nBread\nCheese\n",
                    tea = "Soup\nTea\n";
  // A device's history as its partner took it in, and what the device wrote again from "Soup"
  // after it lost the rest.
  const std::vector<NoteVersion> forked = {held(soup, std::nullopt), held(bread, soup), held(cheese, bread),
                                           held(tea, soup)};
  NoteVersion merged{fp("M"), "M", fp("R0"), "R0"};
  struct Case {
    const char* name;
    NoteVersion agreed;
    std::string remoteBase;
    std::vector<NoteVersion> held;
    NoteDescent expected;
    std::optional<std::string> remoteText = std::nullopt;
  };
  const Case cases[] = {
      {"made from the agreed version", agreed(cheese), fp(cheese), {}, {true, std::nullopt}},
      {"a chain of versions not all seen leads back to the agreed one",
       agreed("X"),
       fp("Y"),
       {held("X", std::nullopt), held("Y", "X"), held("Z", "Y")},
       {true, std::nullopt}},
      {"the same text made twice: one of its bases leads back",
       agreed("X"),
       fp("Y"),
       {held("Y", "W"), held("Y", "X")},
       {true, std::nullopt}},
      {"a fork from an earlier version: merged against it", agreed(cheese), fp(soup), forked, {false, soup}},
      {"the earlier version's text not held",
       agreed(cheese),
       fp(soup),
       {held(tea, soup)},
       {false, std::nullopt}},
      {"made from none", agreed(cheese), "", forked, {false, std::nullopt}},
      {"the stated base is not one the agreed version came from: the nearest that is",
       agreed("Soup\nBread\n"),
       fp("Soup\nMilk\n"),
       {held(soup, std::nullopt), held("Soup\nBread\n", soup), held("Soup\nMilk\n", soup)},
       {false, soup}},
      {"the agreed version's own origin counts, with its text",
       merged,
       fp("R1"),
       {held("R1", "R0"), held("R2", "R1")},
       {false, "R0"}},
      {"an origin whose text does not match its fingerprint is no base",
       NoteVersion{fp("M"), "M", fp("R0"), "other"},
       fp("R1"),
       {held("R1", "R0")},
       {false, std::nullopt}},
      {"a loop of bases ends", agreed("C"), fp("A"), {held("A", "B"), held("B", "A")}, {false, std::nullopt}},
      // The lanes went back: the remote version is one the agreed version was made from.
      {"an earlier version: itself the base", agreed(cheese), "", forked, {false, soup}, soup},
      {"an earlier version made from another", agreed(cheese), fp(soup), forked, {false, bread}, bread},
      {"an earlier version through the agreed one's own origin",
       NoteVersion{fp(cheese), cheese, fp(bread), bread},
       fp(soup),
       {},
       {false, bread},
       bread},
      {"a version the agreed one was not made from",
       agreed(cheese),
       "",
       forked,
       {false, std::nullopt},
       "Tea\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        NoteReconciler::descent(c.agreed, c.remoteBase, c.held, fp, c.remoteText ? &*c.remoteText : nullptr),
        c.expected)
        << c.name;
  }
}

TEST(NoteReconciler, ValuesHashByContent) {
  const NoteDecision a{NoteAction::Merge{"m", "f", 2}, agreed("m")};
  const NoteDecision same{NoteAction::Merge{"m", "f", 2}, agreed("m")};
  EXPECT_EQ(std::hash<NoteDecision>{}(a), std::hash<NoteDecision>{}(same));
  EXPECT_NE(std::hash<NoteDecision>{}(a),
            std::hash<NoteDecision>{}(NoteDecision{NoteAction::Merge{"m", "f", 1}, agreed("m")}));
  // Variants without fields still tell apart.
  EXPECT_NE(NoteAction::hash(NoteAction::Nothing{}), NoteAction::hash(NoteAction::Remove{}));
  EXPECT_NE(RemoteNote::hash(RemoteNote::Absent{}), RemoteNote::hash(RemoteNote::Deleted{}));
  EXPECT_EQ(std::hash<NoteVersion>{}(agreed("x")), std::hash<NoteVersion>{}(agreed("x")));
}

}  // namespace
}  // namespace vostrelle::sharing::sync
