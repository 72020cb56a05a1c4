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
  const std::string base = "1\n2\n3\n4\n", mine = "1\nL\n3\n4\n", theirs = "1\n2\n3\nR\n",
                    merged = "1\nL\n3\nR\n";
  const SyncedVersion published{fingerprint(mine), mine, "m0", base};
  SyncedVersion refreshed{fingerprint("a"), "a", "m", "mt"};
  // This device added a line to "a\n" and published it.
  const SyncedVersion ownLine{fingerprint("a\nmine\n"), "a\nmine\n", fingerprint("a\n"), "a\n"};
  using Rule = sharing::sync::NoteRule;
  struct Case {
    std::string what;
    Rule rule;  // the rule the decision names as its maker
    NoteCheck mode;
    std::optional<SyncedVersion> entry;
    RemoteNote::Variant remote;
    std::optional<std::string> local;
    NoteDecision expected;
    std::vector<sharing::sync::HeldNoteVersion> held = {};  // what the lanes hold of the record
  };
  // A history taken in from a device, and what that device wrote again from "Soup" after it
  // lost the rest (a vault restored from a copy).
  const std::string soup = "Soup\n", cheese = "Soup\nBread\nCheese\n", tea = "Soup\nTea\n",
                    forkMerged =
                        "Soup\n<<<<<<< one version\nBread\nCheese\n=======\nTea\n>>>>>>> other version\n",
                    jamMerged = "Jam\n" + forkMerged;
  const std::vector<sharing::sync::HeldNoteVersion> forked = {
      {fingerprint(soup), "", soup},
      {fingerprint("Soup\nBread\n"), fingerprint(soup), "Soup\nBread\n"},
      {fingerprint(cheese), fingerprint("Soup\nBread\n"), cheese},
      {fingerprint(tea), fingerprint(soup), tea}};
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
       {NoteAction::Publish{"a", ""}, SyncedVersion{fingerprint("a"), "a", std::nullopt, std::nullopt}}},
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
       SyncedVersion{fingerprint("a"), "stale", "m", "mt"},
       R::Present{"a", ""},
       "a",
       {NoteAction::Nothing{}, refreshed}},
      {"equal, no entry",
       Rule::SameText,
       INCOMING,
       std::nullopt,
       R::Present{"a", ""},
       "a",
       {NoteAction::Nothing{}, v("a")}},
      {"remote made from the local text",
       Rule::MadeFromLocalText,
       INCOMING,
       v("zzz"),
       R::Present{"b", fingerprint("a")},
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      {"remote made from our current text",
       Rule::MadeFromLocalText,
       FULL,
       v("a"),
       R::Present{"b", fingerprint("a")},
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      {"a stale copy without an entry takes the remote made from it",
       Rule::MadeFromLocalText,
       INCOMING,
       std::nullopt,
       R::Present{"b", fingerprint("a")},
       "a",
       {NoteAction::Write{"b"}, v("b")}},
      // An undo takes the note back to the text the remote version was made from; the remote
      // version is still the one agreed, so the undo is a local edit like any other.
      {"our own line undone, incoming",
       Rule::LocalEditWaits,
       INCOMING,
       ownLine,
       R::Present{"a\nmine\n", fingerprint("a\n")},
       "a\n",
       {NoteAction::Nothing{}, ownLine}},
      {"our own line undone, full",
       Rule::LocalEdit,
       FULL,
       ownLine,
       R::Present{"a\nmine\n", fingerprint("a\n")},
       "a\n",
       {NoteAction::Publish{"a\n", fingerprint("a\nmine\n")},
        SyncedVersion{fingerprint("a\n"), "a\n", fingerprint("a\nmine\n"), "a\nmine\n"}}},
      {"the partner's line undone",
       Rule::LocalEdit,
       FULL,
       v("a\ntheirs\n"),
       R::Present{"a\ntheirs\n", fingerprint("a\n")},
       "a\n",
       {NoteAction::Publish{"a\n", fingerprint("a\ntheirs\n")},
        SyncedVersion{fingerprint("a\n"), "a\n", fingerprint("a\ntheirs\n"), "a\ntheirs\n"}}},
      {"a note that began empty emptied again",
       Rule::LocalEdit,
       FULL,
       v("text"),
       R::Present{"text", fingerprint("")},
       "",
       {NoteAction::Publish{"", fingerprint("text")},
        SyncedVersion{fingerprint(""), "", fingerprint("text"), "text"}}},
      {"remote from our earlier base, incoming",
       Rule::FromOurEarlierBase,
       INCOMING,
       published,
       R::Present{theirs, "m0"},
       mine,
       {NoteAction::Nothing{}, published}},
      {"remote from our earlier base, full",
       Rule::FromOurEarlierBase,
       FULL,
       published,
       R::Present{theirs, "m0"},
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        SyncedVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"new remote, no local, no entry",
       Rule::RemoteChanged,
       INCOMING,
       std::nullopt,
       R::Present{"r", ""},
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
       R::Present{"c", ""},
       "b",
       {NoteAction::Nothing{}, v("a")}},
      {"local edit, remote unchanged",
       Rule::LocalEdit,
       FULL,
       v("a"),
       R::Present{"a", ""},
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        SyncedVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"local deletion in step",
       Rule::LocalEdit,
       FULL,
       v("a"),
       R::Present{"a", ""},
       std::nullopt,
       {NoteAction::Withdraw{}, std::nullopt}},
      {"local deletion, remote changed",
       Rule::LocalGoneRemoteChanged,
       FULL,
       v("a"),
       R::Present{"c", "x"},
       std::nullopt,
       {NoteAction::Write{"c"}, v("c")}},
      {"local edit, deleted remotely",
       Rule::LocalEditDeletedRemotely,
       FULL,
       v("a"),
       R::Deleted{},
       "b",
       {NoteAction::Publish{"b", fingerprint("a")},
        SyncedVersion{fingerprint("b"), "b", fingerprint("a"), "a"}}},
      {"both edited from a base",
       Rule::BothEdited,
       FULL,
       v(base),
       R::Present{theirs, fingerprint(base)},
       mine,
       {NoteAction::Merge{merged, fingerprint(theirs), 0},
        SyncedVersion{fingerprint(merged), merged, fingerprint(theirs), theirs}}},
      {"both edited, no base",
       Rule::BothEdited,
       FULL,
       std::nullopt,
       R::Present{"y", ""},
       "x",
       {NoteAction::Conflict{"y", "x"}, v("y")}},
      {"remote made from the agreed version",
       Rule::MadeFromLocalText,
       INCOMING,
       v(cheese),
       R::Present{cheese + "Tea\n", fingerprint(cheese)},
       cheese,
       {NoteAction::Write{cheese + "Tea\n"}, v(cheese + "Tea\n")}},
      {"remote a few versions on from the agreed one: no revert of those between",
       Rule::RemoteChanged,
       INCOMING,
       v(x),
       R::Present{z, fingerprint(y)},
       x,
       {NoteAction::Write{z}, v(z)},
       {{fingerprint(x), "", x}, {fingerprint(y), fingerprint(x), y}, {fingerprint(z), fingerprint(y), z}}},
      {"remote forked from an earlier version, incoming",
       Rule::MadeWithoutAgreed,
       INCOMING,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Nothing{}, v(cheese)},
       forked},
      {"remote forked from an earlier version, full: every line kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Merge{forkMerged, fingerprint(tea), 1},
        SyncedVersion{fingerprint(forkMerged), forkMerged, fingerprint(tea), tea}},
       forked},
      {"remote forked, its base text not held: both kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       {{fingerprint(tea), fingerprint(soup), tea}}},
      {"remote made from none over an agreed version: both kept",
       Rule::MadeWithoutAgreed,
       FULL,
       v(cheese),
       R::Present{tea, ""},
       cheese,
       {NoteAction::Conflict{tea, cheese}, v(tea)},
       forked},
      {"remote forked, local edited too: merged against the version both came from",
       Rule::BothEditedWithoutAgreed,
       FULL,
       v(cheese),
       R::Present{tea, fingerprint(soup)},
       "Jam\n" + cheese,
       {NoteAction::Merge{jamMerged, fingerprint(tea), 1},
        SyncedVersion{fingerprint(jamMerged), jamMerged, fingerprint(tea), tea}},
       forked},
  };
  for (const auto& c : cases) {
    auto descent = [&](const SyncedVersion& agreed, const RemoteNote::Present& present) {
      return sharing::sync::NoteReconciler::descent(agreed, present.madeFrom, c.held, &fingerprint);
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
