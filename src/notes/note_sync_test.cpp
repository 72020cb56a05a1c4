#include "notes/note_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using sharing::sync::NoteAction;
using testing::fingerprint;
using testing::v;

TEST(NoteSyncDecision, TheDecisionOrder) {
  const auto INCOMING = NoteCheck::INCOMING;
  const auto FULL = NoteCheck::FULL;
  using R = RemoteNote;
  // The record's version: its text, made from `base`.
  const auto remote = [](const std::string& text, const std::string& base) {
    return NoteVersion{fingerprint(text), text, base};
  };
  const std::string base = "1\n2\n3\n4\n", mine = "1\nL\n3\n4\n", theirs = "1\n2\n3\nR\n",
                    merged = "1\nL\n3\nR\n";
  const NoteVersion published{fingerprint(mine), mine, "m0", base};
  NoteVersion refreshed{fingerprint("a"), "a", "m", "mt"};
  // This device added a line to "a\n" and published it.
  const NoteVersion ownLine{fingerprint("a\nmine\n"), "a\nmine\n", fingerprint("a\n"), "a\n"};
  using Rule = sharing::sync::NoteRule;
  struct Case {
    std::string what;
    Rule rule;  // the rule the decision names as its maker
    NoteCheck mode;
    std::optional<NoteVersion> entry;
    RemoteNote::Variant remote;
    std::optional<std::string> local;
    NoteDecision expected;
    std::vector<sharing::sync::NoteVersion> held = {};  // what the lanes hold of the record
  };
  // A history taken in from a device, and what that device wrote again from "Soup" after it
  // lost the rest (a vault restored from a copy).
  const std::string soup = "Soup\n", cheese = "Soup\nBread\nCheese\n", tea = "Soup\nTea\n",
                    forkMerged =
                        "Soup\n<<<<<<< one version\nBread\nCheese\n=======\nTea\n>>>>>>> other version\n",
                    jamMerged = "Jam\n" + forkMerged;
  const std::vector<sharing::sync::NoteVersion> forked = {
      {fingerprint(soup), soup, ""},
      {fingerprint("Soup\nBread\n"), "Soup\nBread\n", fingerprint(soup)},
      {fingerprint(cheese), cheese, fingerprint("Soup\nBread\n")},
      {fingerprint(tea), tea, fingerprint(soup)}};
  const std::string x = "1\n2\n3\n", y = "1\ntwo\n3\n", z = "1\ntwo\n3\nfour\n";
  const std::vector<Case> cases = {
      {"nothing anywhere",
       Rule::NothingAnywhere,
       FULL,
       std::nullopt,
       R::Absent{},
       std::nullopt,
       {NoteAction::Nothing{}, std::nullopt}},
      {"unrecorded, incoming",
       Rule::NotSharedWaits,
       INCOMING,
       v("a"),
       R::Absent{},
       "a",
       {NoteAction::Nothing{}, v("a")}},
      {"unrecorded, full",
       Rule::NotShared,
       FULL,
       std::nullopt,
       R::Absent{},
       "a",
       {NoteAction::Publish{"a", ""}, NoteVersion{fingerprint("a"), "a"}}},
      {"gone on both sides",
       Rule::GoneOnBothSides,
       FULL,
       v("a"),
       R::Deleted{},
       std::nullopt,
       {NoteAction::Nothing{}, std::nullopt}},
      {"equal, entry refreshed",
       Rule::SameText,
       INCOMING,
       NoteVersion{fingerprint("a"), "stale", "m", "mt"},
       remote("a", ""),
       "a",
       {NoteAction::Nothing{}, refreshed}},
      {"equal, no entry",
       Rule::SameText,
       INCOMING,
       std::nullopt,
       remote("a", ""),
       "a",
       {NoteAction::Nothing{}, v("a")}},
      {"remote made from the local text",
       Rule::MadeFromLocalText,
       INCOMING,
       v("zzz"),
       remote("b", fingerprint("a")),
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      {"remote made from our current text",
       Rule::MadeFromLocalText,
       FULL,
       v("a"),
       remote("b", fingerprint("a")),
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      {"a stale copy without an entry takes the remote made from it",
       Rule::MadeFromLocalText,
       INCOMING,
       std::nullopt,
       remote("b", fingerprint("a")),
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      // An undo takes the note back to the text the remote version was made from; the remote
      // version is still the one agreed, so the undo is a local edit like any other.
      {"our own line undone, incoming",
       Rule::LocalEditWaits,
       INCOMING,
       ownLine,
       remote("a\nmine\n", fingerprint("a\n")),
       "a\n",
       {NoteAction::Nothing{}, ownLine}},
      {"our own line undone, full",
       Rule::LocalEdit,
       FULL,
       ownLine,
       remote("a\nmine\n", fingerprint("a\n")),
       "a\n",
       {NoteAction::Publish{"a\n", fingerprint("a\nmine\n")},
        NoteVersion{fingerprint("a\n"), "a\n", fingerprint("a\nmine\n"), "a\nmine\n"}}},
      {"the partner's line undone",
       Rule::LocalEdit,
       FULL,
       v("a\ntheirs\n"),
       remote("a\ntheirs\n", fingerprint("a\n")),
       "a\n",
       {NoteAction::Publish{"a\n", fingerprint("a\ntheirs\n")},
        NoteVersion{fingerprint("a\n"), "a\n", fingerprint("a\ntheirs\n"), "a\ntheirs\n"}}},
      {"a note that began empty emptied again",
       Rule::LocalEdit,
       FULL,
       v("text"),
       remote("text", fingerprint("")),
       "",
       {NoteAction::Publish{"", fingerprint("text")},
        NoteVersion{fingerprint(""), "", fingerprint("text"), "text"}}},
      {"remote from our earlier base, incoming",
       Rule::FromOurEarlierBase,
       INCOMING,
       published,
       remote(theirs, "m0"),
       mine,
       {NoteAction::Nothing{}, published}},
      {"remote from our earlier base, full",
       Rule::FromOurEarlierBase,
       FULL,
       published,
       remote(theirs, "m0"),
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        NoteVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"new remote, no local, no entry",
       Rule::RemoteChanged,
       INCOMING,
       std::nullopt,
       remote("r", ""),
       std::nullopt,
       {NoteAction::Write{"r"}, v("r")}},
      {"deleted remotely, local unchanged",
       Rule::RemoteChanged,
       INCOMING,
       v("a"),
       R::Deleted{},
       "a",
       {NoteAction::Remove{}, std::nullopt}},
      {"local edit, incoming",
       Rule::LocalEditWaits,
       INCOMING,
       v("a"),
       remote("c", ""),
       "b",
       {NoteAction::Nothing{}, v("a")}},
      {"local edit, remote unchanged",
       Rule::LocalEdit,
       FULL,
       v("a"),
       remote("a", ""),
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        NoteVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"local deletion in step",
       Rule::LocalEdit,
       FULL,
       v("a"),
       remote("a", ""),
       std::nullopt,
       {NoteAction::Withdraw{}, std::nullopt}},
      {"local deletion, remote changed",
       Rule::LocalGoneRemoteChanged,
       FULL,
       v("a"),
       remote("c", "x"),
       std::nullopt,
       {NoteAction::Write{"c"}, v("c")}},
      {"local edit, deleted remotely",
       Rule::LocalEditDeletedRemotely,
       FULL,
       v("a"),
       R::Deleted{},
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        NoteVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"both edited from a base",
       Rule::BothEdited,
       FULL,
       v(base),
       remote(theirs, fingerprint(base)),
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        NoteVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"both edited, no base",
       Rule::BothEdited,
       FULL,
       std::nullopt,
       remote("y", ""),
       "x",
       {NoteAction::Conflict{"y", "x"}, v("y")}},
      {"remote made from the agreed version",
       Rule::MadeFromLocalText,
       INCOMING,
       v(cheese),
       remote(cheese + "Tea\n", fingerprint(cheese)),
       cheese,
       {NoteAction::Write{cheese + "Tea\n"}, v(cheese + "Tea\n")}},
      {"remote a few versions on from the agreed one: no revert of those between",
       Rule::RemoteChanged,
       INCOMING,
       v(x),
       remote(z, fingerprint(y)),
       x,
       {NoteAction::Write{z}, v(z)},
       {{fingerprint(x), x, ""}, {fingerprint(y), y, fingerprint(x)}, {fingerprint(z), z, fingerprint(y)}}},
      {"remote forked from an earlier version, incoming",
       Rule::MadeWithoutAgreed,
       INCOMING,
       v(cheese),
       remote(tea, fingerprint(soup)),
       cheese,
       {NoteAction::Nothing{}, v(cheese)},
       forked},
      {"remote forked from an earlier version, full: every line kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       remote(tea, fingerprint(soup)),
       cheese,
       {NoteAction::Merge{forkMerged, fingerprint(tea), 1},
        NoteVersion{fingerprint(forkMerged), forkMerged, fingerprint(tea), tea}},
       forked},
      {"remote forked, its base text not held: both kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       remote(tea, fingerprint(soup)),
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       {{fingerprint(tea), tea, fingerprint(soup)}}},
      {"remote made from none over an agreed version: both kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       remote(tea, ""),
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       forked},
      {"remote forked, local edited too: merged against the version both came from",
       Rule::BothEditedWithoutAgreed,
       FULL,
       v(cheese),
       remote(tea, fingerprint(soup)),
       "Jam\n" + cheese,
       {NoteAction::Merge{jamMerged, fingerprint(tea), 1},
        NoteVersion{fingerprint(jamMerged), jamMerged, fingerprint(tea), tea}},
       forked},
  };
  for (const auto& c : cases) {
    auto descent = [&](const NoteVersion& agreed, const NoteVersion& present) {
      return sharing::sync::NoteReconciler::descent(agreed, present.base, c.held, &fingerprint);
    };
    auto expected = c.expected;
    expected.rule = c.rule;
    EXPECT_EQ(NoteSync::decide(c.mode, c.entry, c.remote, c.local, &fingerprint, descent), expected)
        << c.what;
  }
}

TEST(NoteSyncDecision, WhatCountsAsNoNote) {
  struct Case {
    std::string path, text;
    bool note;
  };
  const std::vector<Case> cases = {
      {"Description.md", "", false},
      {"Other.md", "", true},
      {"a.md", "---\nevent_id: e1\n---\n", false},
      {"a.md", "---\nevent_id: e1\ntitle: Lunch\n---\n", false},
      {"a.md", "---\r\nevent_id: e1\r\n---\r\n", true},
      {"a.md", "---\nevent_id: e1\n---", true},
      {"a.md", "---\nevent_id: e1\n---\nbody\n", true},
      {"a.md", "---\ntitle: x\nevent_id: e1\n---\n", true},
      {"a.md", "---\nevent_id: e1\n\n---\n", true},
      {"a.md", "---\n---\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(!NoteSync::standsForNoNote(c.path, c.text), c.note) << c.text;
}

}  // namespace
}  // namespace vostrelle::notes
