// The notes folder and its "Events" folder missing, unreadable or holding leftovers of
// interrupted writes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::fingerprint;
using testing::NotesDevice;
using testing::TreeKind;

// Runs `action` in a child process as the user "nobody", who is given `folder` first; answers
// the child's exit status, 0 when `action` answered "" (else it is written to standard error).
int asAnotherUser(const std::filesystem::path& folder, const std::function<std::string()>& action) {
  if (!vostrelle::test::giveToNobody(folder)) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    vostrelle::test::becomeNobody();
    const std::string problem = action();
    if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
    ::_exit(problem.empty() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The notes folder or its "Events" folder missing, not a folder, a link the tree does not follow,
// or not readable: nothing is withdrawn, written, removed or made anywhere, the problem names the
// folder, and once it is mended the notes sync on. A folder that never held notes in step may
// lack "Events", but not have something else there.
TEST(NoteSyncNotesFolder, AFolderThatIsNotThereOrCannotBeReadIsLeftAlone) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const std::string&root, const std::string&outside)> spoil, mend;
    std::string folder, problem;
  };
  const std::vector<Case> cases = {
      {"notes folder moved away",
       [](const std::string& root, const std::string& outside) { fs::rename(root, outside + "/notes"); },
       [](const std::string& root, const std::string& outside) { fs::rename(outside + "/notes", root); }, "",
       " is missing"},
      {"events folder replaced by a file",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/Events", outside + "/Events");
         std::ofstream(root + "/Events") << "x";
       },
       [](const std::string& root, const std::string& outside) {
         fs::remove(root + "/Events");
         fs::rename(outside + "/Events", root + "/Events");
       },
       "/Events", " is not a folder"},
      {"events folder a link to a folder outside",
       [](const std::string& root, const std::string& outside) {
         fs::rename(root + "/Events", outside + "/Events");
         fs::create_directory_symlink(outside + "/Events", root + "/Events");
       },
       [](const std::string& root, const std::string& outside) {
         fs::remove(root + "/Events");
         fs::rename(outside + "/Events", root + "/Events");
       },
       "/Events", " leads outside the notes folder"},
      {"events folder not readable",
       [](const std::string& root, const std::string&) {
         fs::permissions(root + "/Events", fs::perms::none);
       },
       [](const std::string& root, const std::string&) {
         fs::permissions(root + "/Events", fs::perms::owner_all);
       },
       "/Events", " cannot be read (Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/A.md", "mine");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "B.md"}, "b", "");
    a.pullFrom(b);
    const std::string root = a.tree.rootPath();
    c.spoil(root, a.tree.outsidePath());
    const auto spoilt = a.tree.everything();
    // What the passes do while it is spoilt: "" when they leave everything alone.
    auto passes = [&]() -> std::string {
      const auto check = a.sync->checkFolder(*a.peer.engine);
      if (check.usable) return "usable";
      if (check.problem != root + c.folder + c.problem) return "problem: " + check.problem;
      if (const auto s = a.incoming(); !(s == NoteSyncSummary{})) return "incoming: " + s.toString();
      if (const auto s = a.full(); !(s == NoteSyncSummary{})) return "full: " + s.toString();
      if (!a.peer.engine->state().record(sharing::sync::NoteMapping::recordId({"e1", "A.md"})))
        return "A.md withdrawn";
      return "";
    };
    // The superuser reads any folder: an unreadable one is looked at by another user.
    if (c.what == "events folder not readable" && ::geteuid() == 0) {
      EXPECT_EQ(asAnotherUser(fs::path(root).parent_path(), passes), 0);
    } else {
      EXPECT_EQ(passes(), "");
    }
    EXPECT_EQ(a.tree.everything(), spoilt);

    c.mend(root, a.tree.outsidePath());
    EXPECT_EQ(a.incoming().written, 1);
    EXPECT_EQ(a.full(), NoteSyncSummary{});
    EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "mine");
    EXPECT_EQ(a.tree.get("Events/Lunch/B.md"), "b");
  }
  // Never held notes: without "Events" the folder is usable, with a file there it is not.
  NotesDevice fresh{2, TreeKind::Disk};
  EXPECT_TRUE(fresh.sync->checkFolder(*fresh.peer.engine).usable);
  EXPECT_TRUE(fresh.sync->checkFolder(*fresh.peer.engine).eventsMissing);
  std::ofstream(fresh.tree.rootPath() + "/Events") << "x";
  EXPECT_FALSE(fresh.sync->checkFolder(*fresh.peer.engine).usable);
}

// An event folder, or a folder below it, that cannot be read for a while: its notes read as
// gone, yet none is withdrawn by a full check or an incoming pass, the partner keeps them, and
// once the folder can be read again all is in step with nothing changed.
TEST(NoteSyncNotesFolder, AnEventFolderThatCannotBeReadWithdrawsNothing) {
  namespace fs = std::filesystem;
  for (const std::string unreadable : {"Events/Lunch", "Events/Lunch/2026-12-14 -- 2026-12-14"}) {
    SCOPED_TRACE(unreadable);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    a.event("e2", "Trip");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/A.md", "lunch");
    a.tree.put("Events/Lunch/2026-12-14 -- 2026-12-14/C.md", "once");
    a.tree.put("Events/Trip/B.md", "trip");
    ASSERT_EQ(a.full().published, 3);
    b.pullFrom(a);
    b.full();
    const auto expected = b.tree.files();
    const std::string folder = a.tree.rootPath() + "/" + unreadable;
    // "" when nothing was withdrawn while the folder could not be read, else what was.
    auto passes = [&]() -> std::string {
      fs::permissions(folder, fs::perms::none);
      const auto full = a.full();
      const auto incoming = a.incoming();
      fs::permissions(folder, fs::perms::owner_all);
      if (full.published != 0 || incoming.published != 0)
        return "published: " + full.toString() + " " + incoming.toString();
      b.pullFrom(a);
      b.full();
      if (b.tree.files() != expected) return "the partner's notes changed";
      return "";
    };
    // The superuser reads any folder: the folder is made unreadable for another user.
    if (::geteuid() == 0) {
      EXPECT_EQ(asAnotherUser(fs::path(a.tree.rootPath()).parent_path(), passes), 0);
    } else {
      EXPECT_EQ(passes(), "");
    }
  }
}

// What an interrupted write leaves beside a note goes at the next full check, once no write can
// still own it; nothing else of that shape does.
TEST(NoteSyncNotesFolder, LeftoversOfInterruptedWritesGoAndNothingElse) {
  namespace fs = std::filesystem;
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  // A peer may give a note a path of that shape: it is a note all the same.
  b.sync->publish(*b.peer.engine, {"e1", ".P.md.tmp.Zz9Zz9"}, "peer's", "");
  a.pullFrom(b);
  a.incoming();
  const std::string lunch = a.tree.rootPath() + "/Events/Lunch/";
  const std::vector<std::string> leftovers = {".A.md.tmp.Ab12Cd", "..vostrelle-event.tmp.x1Y2z3",
                                              ".templates/.Description.md.tmp.QQQQQQ",
                                              "2024-06-10 -- Monday/sub/.day.md.tmp.a1b2c3"};
  const std::vector<std::string> others = {".A.md.tmp.Ab12C",
                                           "A.md.tmp.Ab12Cd",
                                           ".A.md.tmp.Ab-2Cd",
                                           "sub/.x.md.tmp.Ab12Cd",
                                           ".P.md.tmp.Zz9Zz9",
                                           ".report.tmp.backup",
                                           ".templates/.notes.txt.tmp.Ab12Cd"};
  a.tree.put("Events/Lunch/A.md", "half");
  a.tree.put("Events/Lunch/.templates/Description.md", "half");
  a.tree.put("Events/Lunch/2024-06-10 -- Monday/sub/day.md", "half");
  // Each holds what its note holds.
  for (const auto& path : leftovers) a.tree.put("Events/Lunch/" + path, "half");
  for (const auto& path : others) {
    if (!a.tree.get("Events/Lunch/" + path)) a.tree.put("Events/Lunch/" + path, "mine");
  }
  fs::create_directories(lunch + ".d.md.tmp.Ab12Cd");
  fs::create_symlink(lunch + "A.md", lunch + ".l.md.tmp.Ab12Cd");
  const auto old = fs::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  for (const auto& path : leftovers) fs::last_write_time(lunch + path, old);
  for (const auto& path : others) fs::last_write_time(lunch + path, old);
  fs::last_write_time(lunch + ".d.md.tmp.Ab12Cd", old);
  a.tree.put("Events/Lunch/.young.md.tmp.Ab12Cd", "being written");

  a.full();
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(lunch + path)) << path;
  for (const auto& path : others) EXPECT_TRUE(a.tree.get("Events/Lunch/" + path)) << path;
  EXPECT_TRUE(fs::is_directory(lunch + ".d.md.tmp.Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(lunch + ".l.md.tmp.Ab12Cd"));
  EXPECT_EQ(a.tree.get("Events/Lunch/.young.md.tmp.Ab12Cd"), "being written");
  EXPECT_EQ(a.tree.get("Events/Lunch/.P.md.tmp.Zz9Zz9"), "peer's");
  EXPECT_EQ(a.tree.get("Events/Lunch/A.md"), "half");
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(),
                       "Notes: removed \".A.md.tmp.Ab12Cd\", left by a write that did not finish"),
            1);
  EXPECT_FALSE(a.tree.get("Events/Lunch/A (conflict).md"));
}

// A stop in the middle of a write or removal of a note can leave the note itself, holding a
// save of its user, under the name of an unfinished write beside it. Such a leftover whose text
// is neither the note's nor a version of it known here is kept beside the note as a conflict
// copy, and shared at the next full check; one that holds a known version goes.
TEST(NoteSyncNotesFolder, ALeftoverHoldingAnUnknownTextIsKeptAsAConflictCopy) {
  namespace fs = std::filesystem;
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/Plan.md", "plan v1\n");
  a.full();
  b.pullFrom(a);
  b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "plan v2\n", fingerprint("plan v1\n"));
  a.pullFrom(b);
  a.incoming();
  ASSERT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2\n");
  const std::string lunch = a.tree.rootPath() + "/Events/Lunch/";
  a.tree.put("Events/Lunch/.Plan.md.tmp.Ab12Cd", "plan v1\ntyped\n");
  a.tree.put("Events/Lunch/.Plan.md.tmp.Cd34Ef", "plan v1\n");
  const auto old = fs::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  for (const char* name : {".Plan.md.tmp.Ab12Cd", ".Plan.md.tmp.Cd34Ef"})
    fs::last_write_time(lunch + name, old);

  a.full();
  EXPECT_FALSE(fs::exists(lunch + ".Plan.md.tmp.Ab12Cd"));
  EXPECT_FALSE(fs::exists(lunch + ".Plan.md.tmp.Cd34Ef"));
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan.md"), "plan v2\n");
  EXPECT_EQ(a.tree.get("Events/Lunch/Plan (conflict).md"), "plan v1\ntyped\n");
  EXPECT_FALSE(a.tree.get("Events/Lunch/Plan (conflict 2).md"));
  a.full();
  b.pullFrom(a);
  b.incoming();
  EXPECT_EQ(b.tree.get("Events/Lunch/Plan (conflict).md"), "plan v1\ntyped\n");
}

}  // namespace
}  // namespace vostrelle::notes
