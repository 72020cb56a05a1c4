#include "base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/descriptor.h"
#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle {
namespace {

class AtomicFileTest : public testing::Test {
 protected:
  test::ScratchDirectory scratch_;
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(AtomicFileTest, ReplacesContentsAndLeavesNoTemporaryFiles) {
  auto path = dir_ / "record.json";
  EXPECT_FALSE(readFileIfExists(path).has_value());
  replaceFileAtomically(path, asBytes("first"));
  replaceFileAtomically(path, asBytes("second, longer"));
  EXPECT_EQ(*readFileIfExists(path), toBytes("second, longer"));
  replaceFileAtomically(path, Bytes{});
  EXPECT_EQ(*readFileIfExists(path), Bytes{});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);
}

// A file of the longest name the file system takes is written, replaced and staged as any
// other, one-byte characters or several-byte ones: its temporary file's name is cut to fit.
TEST_F(AtomicFileTest, WritesFilesOfTheLongestNames) {
  for (const std::string& name : {std::string(255, 'n'), std::string(250, 'n'),
                                  std::string(252, 'n') + "\xc3\xa9" + "x", std::string(240, 'n') + ".md"}) {
    SCOPED_TRACE(name.size());
    const auto path = dir_ / name;
    replaceFileAtomically(path, asBytes("first"));
    replaceFileAtomically(path, asBytes("second"));
    replaceFileEntryUnsynced(path, asBytes("third"));
    EXPECT_EQ(*readFileIfExists(path), toBytes("third"));
    const auto staged = stageFile(path, asBytes("fourth"));
    EXPECT_LE(staged.filename().string().size(), 255u);
    EXPECT_TRUE(atomicWriteTarget(staged.filename().string()).has_value());
    std::filesystem::rename(staged, path);
    EXPECT_EQ(*readFileIfExists(path), toBytes("fourth"));
    std::filesystem::remove(path);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
  // A name short enough keeps its whole name in its temporary file's.
  EXPECT_EQ(temporaryNamePattern(std::string(243, 'n')), "." + std::string(243, 'n') + ".tmp.XXXXXX");
  EXPECT_EQ(temporaryNamePattern(std::string(244, 'n')), "." + std::string(243, 'n') + ".tmp.XXXXXX");
  EXPECT_EQ(temporaryNamePattern(std::string(242, 'n') + "\xc3\xa9"),
            "." + std::string(242, 'n') + ".tmp.XXXXXX");
}

TEST_F(AtomicFileTest, AppliesTheRequestedMode) {
  auto path = dir_ / "secret";
  replaceFileAtomically(path, asBytes("key"), 0600);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A replacement that keeps access gives the new file the mode of the one it replaces (the umask
// aside), and its owner and group where it may: a private note stays private, a note shared
// with a group stays the group's to write. Where the owner cannot be given (a thread without
// the right to), the file is this process's and no class of user gets more than it had. A new
// file gets the mode handed in. Every form of replacement keeps it.
TEST_F(AtomicFileTest, AReplacementThatKeepsAccessNeverWidensIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  constexpr uid_t kOther = 4321;
  constexpr gid_t kGroup = 4322;
  // `mayChown`: the writer may give files to any owner (root); else it may give them only to
  // its own groups, of which the note's is one where `member`.
  struct Case {
    const char* what;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool mayChown;
    bool member;
    mode_t expectedMode;
    uid_t expectedUid;
    gid_t expectedGid;
  } cases[] = {
      {"a private note", 0600, 0, 0, true, false, 0600, 0, 0},
      {"a note only its owner writes", 0640, 0, 0, true, false, 0640, 0, 0},
      {"a note of a group", 0664, kOther, kGroup, true, false, 0664, kOther, kGroup},
      {"a private note of another owner", 0600, kOther, kGroup, true, false, 0600, kOther, kGroup},
      {"a note with set-id bits", 06775, kOther, kGroup, true, false, 0775, kOther, kGroup},
      {"a note of a group, written by a member", 0664, kOther, kGroup, false, true, 0664, 0, kGroup},
      {"a note of a group, written by another", 0664, kOther, kGroup, false, false, 0444, 0, 0},
      {"a private note of another owner, not given", 0600, kOther, kGroup, false, false, 0000, 0, 0},
      {"a note all may write, not given", 0666, kOther, kGroup, false, false, 0666, 0, 0},
  };
  const std::function<void(const std::filesystem::path&)> forms[] = {
      [](const std::filesystem::path& p) { replaceFileAtomically(p, asBytes("new"), 0644, Access::Kept); },
      [](const std::filesystem::path& p) { replaceFileUnsynced(p, asBytes("new"), 0644, Access::Kept); },
      [](const std::filesystem::path& p) { replaceFileEntryUnsynced(p, asBytes("new"), 0644, Access::Kept); },
      [](const std::filesystem::path& p) {
        const auto temp = stageFile(p, asBytes("new"), 0644, nullptr, Access::Kept);
        std::filesystem::rename(temp, p);
      },
  };
  int index = 0;
  for (const Case& c : cases) {
    for (std::size_t form = 0; form < std::size(forms); ++form) {
      SCOPED_TRACE(std::string(c.what) + ", form " + std::to_string(form));
      const auto path = dir_ / ("note" + std::to_string(index++) + ".md");
      replaceFileAtomically(path, asBytes("old"));
      ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      // Capabilities belong to a thread: taken from this one only.
      std::thread([&] {
        // The system call itself, for this thread alone.
        const gid_t groups[] = {kGroup};
        if (c.member) {
          ASSERT_EQ(::syscall(SYS_setgroups, 1, groups), 0);
        }
        if (!c.mayChown) {
          ASSERT_TRUE(test::dropCapabilities({CAP_CHOWN, CAP_FOWNER}));
        }
        forms[form](path);
      }).join();
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(*readFileIfExists(path), toBytes("new"));
      EXPECT_EQ(st.st_mode & 07777, c.expectedMode);
      EXPECT_EQ(st.st_uid, c.expectedUid);
      EXPECT_EQ(st.st_gid, c.expectedGid);
    }
  }
  // Nothing there: the mode handed in, before the umask.
  const auto fresh = dir_ / "fresh.md";
  replaceFileUnsynced(fresh, asBytes("new"), 0600, Access::Kept);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An unsynced write of a new file makes no other name on the way: a listing never shows a
// temporary file for it, and a stop leaves none behind. Replacing one goes as before. So by the
// file's path, and through a descriptor of its directory.
TEST_F(AtomicFileTest, AnUnsyncedNewFileAppearsOnlyUnderItsNameWhole) {
  const Descriptor directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const std::function<void(const std::string&, const std::string&)> writes[] = {
      [&](const std::string& name, const std::string& text) {
        replaceFileUnsynced(dir_ / name, asBytes(text), 0600);
      },
      [&](const std::string& name, const std::string& text) {
        replaceFileUnsynced(directory.get(), name, dir_ / name, asBytes(text), 0600);
      },
  };
  for (std::size_t form = 0; form < std::size(writes); ++form) {
    SCOPED_TRACE(form == 0 ? "by path" : "through the directory");
    const auto& write = writes[form];
    const std::string name = "record" + std::to_string(form);
    Descriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    write(name, "first");
    // Each name an entry was made under, in order, with whether the file was whole then.
    std::vector<std::pair<std::string, bool>> made;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          const auto now = readFileIfExists(dir_ / event->name);
          made.emplace_back(event->name, now == toBytes("first"));
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    watch.reset();
    EXPECT_EQ(made, (std::vector<std::pair<std::string, bool>>{{name, true}}));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write(name, "second");
    EXPECT_EQ(*readFileIfExists(dir_ / name), toBytes("second"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(form + 1));
  }
}

// A write through a directory's descriptor goes into that directory wherever it is now; where it
// is gone, to the path, as a write by path does.
TEST_F(AtomicFileTest, AnUnsyncedWriteThroughADirectoryFollowsTheDirectory) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const fs::path& held)> change;  // done to the directory once it is open
    bool atPath;                                       // where the file is found after
  } cases[] = {
      {"left as it is", [](const fs::path&) {}, true},
      {"moved away", [](const fs::path& held) { fs::rename(held, held.string() + "-moved"); }, false},
      {"moved away and another made at its path",
       [](const fs::path& held) {
         fs::rename(held, held.string() + "-moved");
         fs::create_directory(held);
       },
       false},
      {"removed and made again",
       [](const fs::path& held) {
         fs::remove(held);
         fs::create_directory(held);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path held = dir_ / c.what;
    fs::create_directory(held);
    Descriptor directory(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    c.change(held);
    replaceFileUnsynced(directory.get(), "record", held / "record", asBytes("text"), 0600);
    directory.reset();
    const fs::path moved = held.string() + "-moved";
    EXPECT_EQ(readFileIfExists(held / "record"), c.atPath ? std::optional(toBytes("text")) : std::nullopt);
    EXPECT_EQ(readFileIfExists(moved / "record"), c.atPath ? std::nullopt : std::optional(toBytes("text")));
    for (const fs::path& folder : {held, moved}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path().filename(), "record");
    }
  }
}

// Contents made piece by piece replace the file as contents given whole do: while they are
// written the old file is all a reader sees, then the new one whole, with the mode asked for;
// contents that fail part way leave the old file and no temporary file.
TEST_F(AtomicFileTest, ContentsMadePieceByPieceReplaceTheFileWhole) {
  auto path = dir_ / "record.sealed";
  replaceFileAtomically(path, asBytes("old"), 0600);
  const std::vector<std::string> pieces = {"", "first piece, ", std::string(100'000, 'x'), "", "last"};
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  std::vector<bool> oldSeen;
  replaceFileAtomically(
      path,
      [&](const std::function<void(ByteView)>& write) {
        for (const auto& piece : pieces) {
          write(asBytes(piece));
          oldSeen.push_back(readFileIfExists(path) == toBytes("old"));
        }
      },
      0600);
  EXPECT_EQ(oldSeen, std::vector<bool>(pieces.size(), true));
  EXPECT_EQ(*readFileIfExists(path), toBytes(whole));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_THROW(replaceFileAtomically(path,
                                     [&](const std::function<void(ByteView)>& write) {
                                       write(asBytes("half of "));
                                       throw StateError("the contents could not be made");
                                     }),
               StateError);
  EXPECT_EQ(*readFileIfExists(path), toBytes(whole));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()),
            1);
}

TEST_F(AtomicFileTest, FailureNamesThePathAndKeepsTheOldFile) {
  auto missing = dir_ / "no-such-dir" / "file";
  const std::string message =
      test::errorMessageOf<StateError>([&] { replaceFileAtomically(missing, asBytes("x")); });
  EXPECT_NE(message.find("no-such-dir"), std::string::npos);
  EXPECT_NE(message.find("(errno 2)"), std::string::npos);
}

TEST_F(AtomicFileTest, RecognisesOnlyOldLeftoversOfItsOwnTemporaryFiles) {
  const std::pair<std::string, std::optional<std::string>> names[] = {
      {".record.json.tmp.Ab12Cd", "record.json"},
      {"..vostrelle-event.tmp.000000", ".vostrelle-event"},
      {".a.tmp.zzzzzz", "a"},
      {"record.json.tmp.Ab12Cd", std::nullopt},
      {".record.json.tmp.Ab12C", std::nullopt},
      {".record.json.tmp.Ab12Cd7", std::nullopt},
      {".record.json.tmp.Ab-2Cd", std::nullopt},
      {".record.json.tmpxAb12Cd", std::nullopt},
      {"..tmp.Ab12Cd", std::nullopt},
      {".record.json", std::nullopt},
  };
  for (const auto& [name, target] : names) EXPECT_EQ(atomicWriteTarget(name), target) << name;

  // A temporary file made the way a write makes it: a leftover only once it is old.
  std::string made = (dir_ / ".record.json.tmp.XXXXXX").string();
  ASSERT_TRUE(Descriptor(::mkstemp(made.data())));
  EXPECT_EQ(atomicWriteTarget(std::filesystem::path(made).filename().string()), "record.json");
  EXPECT_FALSE(isAtomicWriteLeftover(AT_FDCWD, made));
  const auto old =
      std::filesystem::file_time_type::clock::now() - kAtomicWriteLeftoverAge - std::chrono::minutes(1);
  std::filesystem::last_write_time(made, old);
  EXPECT_TRUE(isAtomicWriteLeftover(AT_FDCWD, made));
  // Of that name but no plain file: a folder, a link.
  const auto folder = dir_ / ".folder.tmp.Ab12Cd";
  std::filesystem::create_directory(folder);
  std::filesystem::last_write_time(folder, old);
  EXPECT_FALSE(isAtomicWriteLeftover(AT_FDCWD, folder));
  const auto link = dir_ / ".link.tmp.Ab12Cd";
  std::filesystem::create_symlink(made, link);
  EXPECT_FALSE(isAtomicWriteLeftover(AT_FDCWD, link));
}

TEST_F(AtomicFileTest, PrivateFoldersAreMadeWithTheirParentsAndExistingOnesKept) {
  // An existing folder keeps its mode.
  ASSERT_EQ(::mkdir((dir_ / "open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0755), 0);
  const auto folder = dir_ / "open" / "a" / "b";
  createPrivateFolders(folder);
  createPrivateFolders(folder);
  for (const auto& [path, mode] :
       {std::pair{dir_ / "open", 0755u}, {dir_ / "open/a", 0700u}, {folder, 0700u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }

  replaceFileAtomically(dir_ / "file", asBytes("x"));
  EXPECT_EQ(test::errorMessageOf<StateError>([&] { createPrivateFolders(dir_ / "file" / "sub" / "c"); }),
            "cannot create " + (dir_ / "file" / "sub").string() + ": Not a directory (errno 20)");
}

}  // namespace
}  // namespace vostrelle
