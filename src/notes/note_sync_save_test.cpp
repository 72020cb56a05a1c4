// A user's save that meets a pass's write of a note, notes that are links, and special files
// named like notes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/descriptor.h"
#include "notes/note_sync_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::fingerprint;
using testing::NotesDevice;
using testing::TreeKind;

// The user saves the note a pass is writing over or removing, or a new note at the path a pass
// is writing to, at any step of that write or removal that asks the system about the note or a
// file beside it: by an editor's rename of a file of its own over the note, or by writing into
// the note in place, or by opening it for writing and writing through that descriptor only once
// the pass is over. For each way a pass writes or removes a note, the saved text is never lost:
// once the next full checks have run it is in the note, merged into it, or in a conflict copy
// beside it. The same where the file system cannot swap two entries in one step.
struct SavedDuringAWrite {
  struct Way {
    const char* name;
    bool full;
    // Leaves the device with one decision to carry out at Lunch/Plan.md.
    std::function<void(NotesDevice& a, NotesDevice& b)> prepare;
  };
  enum class Save { ByRename, InPlace, ThroughADescriptor };

  std::shared_ptr<testing::FaultyFiles> files = std::make_shared<testing::FaultyFiles>();
  NotesDevice a{0, TreeKind::Disk, files};
  NotesDevice b{1, TreeKind::Memory};
  const Way& way;
  std::string note;
  Descriptor writing;  // the descriptor a save writes through after the pass

  SavedDuringAWrite(const Way& w, bool exchanges) : way(w) {
    files->exchanges = exchanges;
    a.event("e1", "Lunch");
    b.pullFrom(a);
    way.prepare(a, b);
    note = a.tree.rootPath() + "/Events/Lunch/Plan.md";
  }
  // The steps of the pass at the note or beside it (a file named after it), counted from 1.
  void saveAt(int step, Save save, int& steps) {
    files->onStep = [this, step, save, &steps](const std::string& path) {
      const auto name = std::filesystem::path(path).filename().string();
      if (path.find("/Events/Lunch") == std::string::npos || name.find("Plan") == std::string::npos) return;
      if (++steps != step) return;
      std::string text;
      if (std::ifstream in{note, std::ios::binary}) text.assign(std::istreambuf_iterator<char>(in), {});
      text += "typed\n";
      if (save == Save::ThroughADescriptor) {
        writing.reset(::open(note.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
      } else if (save == Save::InPlace) {
        std::ofstream(note, std::ios::binary | std::ios::trunc) << text;
      } else {
        std::ofstream(note + ".saving", std::ios::binary) << text;
        std::filesystem::rename(note + ".saving", note);
      }
    };
  }
  void pass() { way.full ? a.full() : a.incoming(); }
  // Whether a note of Lunch holds the saved line, once the full checks took everything up.
  bool kept() {
    files->onStep = nullptr;
    if (writing) {
      const std::string typed = "typed\n";
      EXPECT_EQ(::write(writing.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
      writing.reset();
    }
    a.full();
    a.full();
    for (const auto& [path, text] : a.tree.files()) {
      const auto name = std::filesystem::path(path).filename().string();
      if (path.starts_with("Events/Lunch/") && !name.starts_with(".") &&
          text.find("typed\n") != std::string::npos)
        return true;
    }
    return false;
  }
};

TEST(NoteSyncSave, ASaveAtAnyStepOfAWriteOrRemovalOfANoteIsKept) {
  using Way = SavedDuringAWrite::Way;
  const auto inStep = [](NotesDevice& a, NotesDevice& b, const std::string& local,
                         const std::string& remote) {
    a.tree.put("Events/Lunch/Plan.md", "one\ntwo\nthree\n");
    a.full();
    b.pullFrom(a);
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, remote, fingerprint("one\ntwo\nthree\n"));
    a.pullFrom(b);
    if (!local.empty()) a.tree.put("Events/Lunch/Plan.md", local);
  };
  const auto remoteOnly = [](NotesDevice& a, NotesDevice& b) {
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "remote plan\n", "");
    a.pullFrom(b);
  };
  const auto removed = [](NotesDevice& a, NotesDevice& b) {
    a.tree.put("Events/Lunch/Plan.md", "one\ntwo\nthree\n");
    a.full();
    b.pullFrom(a);
    b.peer.engine->remove(sharing::sync::NoteMapping::recordId({"e1", "Plan.md"}));
    a.pullFrom(b);
  };
  const Way ways[] = {
      {"an incoming write over a note", false,
       [&](NotesDevice& a, NotesDevice& b) { inStep(a, b, "", "one\ntwo\nthree\nfour\n"); }},
      {"a full check's write over a note", true,
       [&](NotesDevice& a, NotesDevice& b) { inStep(a, b, "", "one\ntwo\nthree\nfour\n"); }},
      {"a merge", true,
       [&](NotesDevice& a, NotesDevice& b) {
         inStep(a, b, "zero\none\ntwo\nthree\n", "one\ntwo\nthree\nfour\n");
       }},
      {"a conflict copy and the remote text", true,
       [&](NotesDevice& a, NotesDevice& b) {
         a.tree.put("Events/Lunch/Plan.md", "local plan\n");
         remoteOnly(a, b);
       }},
      {"an incoming new note", false, remoteOnly},
      {"a full check's new note", true, remoteOnly},
      {"an incoming removal", false, removed},
      {"a full check's removal", true, removed},
  };
  for (const bool exchanges : {true, false}) {
    SCOPED_TRACE(exchanges ? "entries swapped" : "no swap");
    for (const auto& way : ways) {
      for (const auto save : {SavedDuringAWrite::Save::ByRename, SavedDuringAWrite::Save::InPlace,
                              SavedDuringAWrite::Save::ThroughADescriptor}) {
        SCOPED_TRACE(std::string(way.name) + (save == SavedDuringAWrite::Save::InPlace ? ", in place"
                                              : save == SavedDuringAWrite::Save::ByRename
                                                  ? ", by rename"
                                                  : ", through a descriptor"));
        int steps = 0;
        {
          SavedDuringAWrite clean(way, exchanges);
          clean.saveAt(0, save, steps);
          clean.pass();
        }
        ASSERT_GT(steps, 1);
        for (int step = 1; step <= steps; ++step) {
          SavedDuringAWrite s(way, exchanges);
          int seen = 0;
          s.saveAt(step, save, seen);
          s.pass();
          EXPECT_TRUE(s.kept()) << "saved at step " << step << " of " << steps;
        }
      }
    }
  }
}

// A note that is a symbolic link to a file elsewhere in the notes folder, in step with the
// partner, which edits it; the user edits it too, or not. The pass writes through the link: the
// link stays a link to the same file, which holds the partner's edit, or both edits merged, and
// the partner gets the same text.
TEST(NoteSyncLinks, ANoteThatIsALinkStaysOneAndItsFileTakesEveryEdit) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::string local;  // the user's edit, none when empty
    std::string expected;
  };
  const Case cases[] = {
      {"the partner's edit", "", "one\ntwo\nthree\nfour\n"},
      {"both edits", "zero\none\ntwo\nthree\n", "zero\none\ntwo\nthree\nfour\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotesDevice a{0, TreeKind::Disk};
    NotesDevice b{1, TreeKind::Memory};
    a.event("e1", "Lunch");
    b.pullFrom(a);
    a.tree.put("Events/Lunch/Description.md", "Lunch\n");
    a.tree.put("Shared/plan.md", "one\ntwo\nthree\n");
    const std::string link = a.tree.rootPath() + "/Events/Lunch/Plan.md";
    const std::string target = a.tree.rootPath() + "/Shared/plan.md";
    fs::create_symlink(target, link);
    a.full();
    b.pullFrom(a);
    b.incoming();
    ASSERT_EQ(b.tree.get("Events/Lunch/Plan.md"), "one\ntwo\nthree\n");
    b.sync->publish(*b.peer.engine, {"e1", "Plan.md"}, "one\ntwo\nthree\nfour\n",
                    fingerprint("one\ntwo\nthree\n"));
    a.pullFrom(b);
    if (!c.local.empty()) a.tree.put("Shared/plan.md", c.local);
    a.incoming();
    a.full();
    b.pullFrom(a);
    b.incoming();
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(a.tree.get("Shared/plan.md"), c.expected);
    EXPECT_EQ(b.tree.get("Events/Lunch/Plan.md"), c.expected);
  }
}

// A named pipe where a note would be is never opened in a way that waits for a writer: both
// passes leave it alone, count it as skipped, say once where it is, and go on with the other notes.
TEST(NoteSyncSpecialFiles, APipeNamedLikeANoteStallsNoPass) {
  NotesDevice a{0, TreeKind::Disk};
  NotesDevice b{1, TreeKind::Memory};
  a.event("e1", "Lunch");
  b.pullFrom(a);
  a.tree.put("Events/Lunch/A.md", "first");
  const std::string pipe = a.tree.rootPath() + "/Events/Lunch/pipe.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A recorded note at the pipe's path too, which the incoming pass reads.
  b.sync->publish(*b.peer.engine, {"e1", "pipe.md"}, "remote", "");
  a.pullFrom(b);
  NoteSyncSummary incoming, full;
  EXPECT_TRUE(vostrelle::test::returnsWithoutWaitingOnPipe([&] { incoming = a.incoming(); }, pipe));
  EXPECT_TRUE(vostrelle::test::returnsWithoutWaitingOnPipe([&] { full = a.full(); }, pipe));
  EXPECT_EQ(incoming.skipped, 1);
  EXPECT_EQ(incoming.failed, 0);
  EXPECT_EQ(full.published, 1);
  EXPECT_EQ(full.skipped, 1);
  EXPECT_EQ(full.failed, 0);
  EXPECT_EQ(a.warnings, std::vector<std::string>{
                            "Notes: skipped \"Lunch/pipe.md\": it is a named pipe, no note; it stays as it "
                            "is, unshared. Remove it, or give it a name that does not end in \".md\", to "
                            "leave it out"});
  struct stat info {};
  ASSERT_EQ(::lstat(pipe.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace vostrelle::notes
