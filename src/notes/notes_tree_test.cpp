#include "notes/notes_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "base/descriptor.h"
#include "base/test_support.h"
#include "fs/native_files.h"
#include "notes/native_notes_document.h"
#include "notes/native_notes_folder.h"
#include "notes/native_notes_location.h"
#include "notes/notes_layout.h"

namespace vostrelle::notes {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> namesOf(const auto& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node->name());
  return out;
}

struct CountingRoot {
  int changes = 0;
  std::int64_t now = 100;
  std::shared_ptr<MemoryNotesFolder> root = MemoryNotesFolder::make(
      "root", [this] { return now; }, nullptr, [this] { ++changes; });
};

TEST(MemoryNotesTree, ListsByUtf16CodeUnitsWithHiddenNames) {
  CountingRoot t;
  for (const char* name : {"b.md", "B.md", ".hidden", "Note.md", "Note 2.md"}) t.root->makeDocument(name);
  EXPECT_EQ(namesOf(t.root->documents()),
            (std::vector<std::string>{".hidden", "B.md", "Note 2.md", "Note.md", "b.md"}));
  // U+FF21 sorts after U+1F600 as UTF-16 (a surrogate pair starts with 0xD83D), unlike code points.
  t.root->makeFolder("\xEF\xBC\xA1");
  t.root->makeFolder("\xF0\x9F\x98\x80");
  EXPECT_EQ(namesOf(t.root->folders()), (std::vector<std::string>{"\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}));
}

TEST(MemoryNotesTree, MakingStampingAndChangeCalls) {
  CountingRoot t;
  auto folder = t.root->makeFolder("Events");
  EXPECT_EQ(t.changes, 0);  // an empty folder is no change
  auto document = folder->makeDocument("a.md");
  EXPECT_EQ(t.changes, 1);
  EXPECT_EQ(document->modifiedAtEpochMillis(), 100);
  t.now = 200;
  document->write("text");
  EXPECT_EQ(t.changes, 2);
  EXPECT_EQ(document->modifiedAtEpochMillis(), 200);
  t.now = 300;
  auto again = folder->makeDocument("a.md");
  EXPECT_EQ(again, document);
  EXPECT_EQ(again->read(), "text");
  EXPECT_EQ(again->modifiedAtEpochMillis(), 200);
  EXPECT_EQ(t.changes, 2);
  EXPECT_EQ(t.root->makeFolder("Events"), folder);
}

TEST(MemoryNotesTree, DefaultClockStampsZeroAndRootDeleteOnlyCallsBack) {
  int changes = 0;
  auto root = MemoryNotesFolder::make(
      "root", [] { return std::int64_t{0}; }, nullptr, [&] { ++changes; });
  auto document = root->makeFolder("x")->makeDocument("y");
  EXPECT_EQ(document->modifiedAtEpochMillis(), 0);
  root->remove();
  EXPECT_NE(root->folder("x"), nullptr);
  EXPECT_EQ(changes, 2);
}

TEST(MemoryNotesTree, DeletedNodesStayUsableButDetached) {
  CountingRoot t;
  auto document = t.root->makeDocument("a.md");
  document->remove();
  document->write("after");
  EXPECT_EQ(document->read(), "after");
  EXPECT_EQ(t.root->document("a.md"), nullptr);
  EXPECT_EQ(t.changes, 3);

  auto folder = t.root->makeFolder("f");
  folder->remove();
  folder->makeDocument("inside.md");
  EXPECT_EQ(t.root->folder("f"), nullptr);
  EXPECT_NE(folder->document("inside.md"), nullptr);
}

TEST(MemoryNotesTree, FolderAndDocumentOfOneNameStandSideBySide) {
  CountingRoot t;
  auto folder = t.root->makeFolder("same");
  auto document = t.root->makeDocument("same");
  EXPECT_EQ(t.root->folder("same"), folder);
  EXPECT_EQ(t.root->document("same"), document);
}

class NativeNotesTree : public ::testing::Test {
 protected:
  test::ScratchDirectory scratch;
  std::string root = scratch / "notes";
  void file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + path).parent_path());
    std::ofstream(root + "/" + path, std::ios::binary) << text;
  }
};

// Only "Events" itself is made, never the notes folder or any folder above it: a notes folder
// that is not there may be a drive not mounted.
TEST_F(NativeNotesTree, EventsFolderIsMadeOnlyWhenAskedAndOnlyInANotesFolderThatIsThere) {
  NativeNotesLocation location(root + "/notes");
  EXPECT_EQ(location.events(false), nullptr);
  EXPECT_EQ(location.events(true), nullptr);
  EXPECT_FALSE(fs::exists(root));
  fs::create_directories(root + "/notes");
  auto events = location.events(true);
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(fs::is_directory(root + "/notes/Events"));
  EXPECT_EQ(events->name(), "Events");
  EXPECT_EQ(NativeNotesLocation(std::nullopt).root().substr(0, 1), "/");
}

TEST_F(NativeNotesTree, ListsHiddenEntriesAndSkipsNeither) {
  file("Events/E/.vostrelle-event", "event_id: x\n");
  file("Events/E/.hidden/inner.md", "i");
  file("Events/E/b.md", "b");
  NativeNotesFolder folder(root + "/Events/E/");
  EXPECT_EQ(folder.name(), "E");
  EXPECT_EQ(namesOf(folder.documents()), (std::vector<std::string>{".vostrelle-event", "b.md"}));
  EXPECT_EQ(namesOf(folder.folders()), (std::vector<std::string>{".hidden"}));
}

TEST_F(NativeNotesTree, MakeDocumentNeverOverwritesAndRefusesADirectory) {
  file("a.md", "kept");
  fs::create_directories(root + "/dir");
  NativeNotesFolder folder(root);
  EXPECT_EQ(folder.makeDocument("a.md")->read(), "kept");
  EXPECT_EQ(folder.makeDocument("dir"), nullptr);
}

TEST_F(NativeNotesTree, ReadsMissingAndNonUtf8AsEmptyButNotExactly) {
  file("bad.md", std::string("\xff\xfe", 2));
  NativeNotesFolder folder(root);
  auto bad = folder.document("bad.md");
  EXPECT_EQ(bad->read(), "");
  EXPECT_EQ(bad->readExact(), std::nullopt);
  NativeNotesDocument missing(root + "/missing.md", std::make_shared<files::NativeRoot>(root),
                              files::NativeFiles::system());
  EXPECT_EQ(missing.read(), "");
  EXPECT_EQ(missing.modifiedAtEpochMillis(), 0);
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A note larger than any text can hold (a sparse file, or a size a file system tells wrongly)
// cannot be read whole: every way of reading it answers that it read nothing, without throwing, a
// note's reader tells it is too large, and no descriptor stays open, so a daemon meeting it at
// every run does not run out of them.
TEST(NativeNotesReads, ANoteTooLargeToReadLeavesNoDescriptorOpen) {
  // Memory-backed, so that the file can claim the largest size there is and nothing is
  // allocated for it: a read gives up before asking for that much memory.
  char folder[] = "/dev/shm/vde-large-XXXXXX";
  if (::mkdtemp(folder) == nullptr) GTEST_SKIP() << "no memory-backed folder here";
  struct Removed {
    std::string path;
    ~Removed() { fs::remove_all(path); }
  } removed{folder};
  const std::string name = "huge.md", path = std::string(folder) + "/" + name;
  std::ofstream(path) << "Soup\n";
  if (::truncate(path.c_str(), std::numeric_limits<off_t>::max()) != 0)
    GTEST_SKIP() << "no file system here holds a file that large";
  const auto files = files::NativeFiles::system();
  const Descriptor directory(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  const auto root = std::make_shared<files::NativeRoot>(folder);
  const std::function<void()> reads[] = {
      [&] { EXPECT_EQ(files->readBytes(path), std::nullopt); },
      [&] {
        std::string bytes;
        files::ReadSeen seen;
        EXPECT_EQ(files->readBytesAt(directory.get(), name, path, bytes, &seen),
                  files::NativeFiles::ReadAt::Other);
        EXPECT_TRUE(seen.tooLarge);
      },
      [&] {
        NativeNotesDocument document(path, root, files);
        EXPECT_EQ(document.readExact(), std::nullopt);
        EXPECT_TRUE(document.tooLargeToRead());
        bool saving = true;
        EXPECT_EQ(document.readSettled(saving), std::nullopt);
        EXPECT_TRUE(document.tooLargeToRead());
      },
  };
  for (std::size_t way = 0; way < std::size(reads); ++way) {
    SCOPED_TRACE(way);
    const auto before = openDescriptors();
    for (int time = 0; time < 3; ++time) EXPECT_NO_THROW(reads[way]());
    EXPECT_EQ(openDescriptors(), before);
  }
}

// A note one byte longer than a note is read at is not read, and is told too large; one of
// exactly that length is read whole.
TEST_F(NativeNotesTree, ANoteIsReadUpToTheMostANoteIsReadAt) {
  fs::create_directories(root);
  const std::string path = root + "/big.md";
  for (const std::size_t size : {NotesLayout::kMostNoteBytes, NotesLayout::kMostNoteBytes + 1}) {
    SCOPED_TRACE(size);
    file("big.md", std::string(size, 'b'));
    NativeNotesDocument document(path, std::make_shared<files::NativeRoot>(root),
                                 files::NativeFiles::system());
    const auto read = document.readExact();
    EXPECT_EQ(read.has_value(), size == NotesLayout::kMostNoteBytes);
    if (read) {
      EXPECT_EQ(read->size(), size);
    }
    EXPECT_EQ(document.tooLargeToRead(), size > NotesLayout::kMostNoteBytes);
  }
}

// A staged note goes to its path only where nothing is there, also by the way taken on file
// systems that cannot rename without replacing.
TEST_F(NativeNotesTree, AStagedNoteIsPlacedOnlyWhereNothingIs) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::function<bool(const std::string&, const std::string&)> ways[] = {
      [](const std::string& temp, const std::string& path) {
        return files::NativeFiles::system()->placeStaged(temp, path);
      },
      files::NativeFiles::placeWithoutReplacing};
  for (const auto& place : ways) {
    fs::remove_all(root);
    file("kept.md", "the user's");
    for (const char* name : {"new.md", "kept.md"}) {
      const auto temp = files::NativeFiles::system()->stageText(root + "/" + name, "remote");
      ASSERT_TRUE(temp);
      const bool free = std::string(name) == "new.md";
      EXPECT_EQ(place(*temp, root + "/" + name), free) << name;
      EXPECT_EQ(fs::exists(*temp), !free) << name;
    }
    EXPECT_EQ(read(root + "/new.md"), "remote");
    EXPECT_EQ(read(root + "/kept.md"), "the user's");
  }
}

// A document's stamp: the same while it is untouched, as a hold of its folder saw it too, and
// another once it is replaced or grows; empty where nothing is.
TEST_F(NativeNotesTree, AStampTellsADocumentAndItsContentsApart) {
  file("E/.vostrelle-event", "event_id: x\n");
  NativeNotesFolder folder(root + "/E");
  EXPECT_EQ(folder.stamp("missing"), std::string());
  const auto first = folder.stamp(".vostrelle-event");
  ASSERT_TRUE(first && !first->empty());
  EXPECT_EQ(folder.stamp(".vostrelle-event"), first);
  auto held = folder.hold(".vostrelle-event");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->stamp(), first);
  // The same text in another file put in its place.
  std::ofstream(root + "/E/other", std::ios::binary) << "event_id: x\n";
  fs::rename(root + "/E/other", root + "/E/.vostrelle-event");
  const auto replaced = folder.stamp(".vostrelle-event");
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, first);
  EXPECT_EQ(held->stamp(), first);
  std::ofstream(root + "/E/.vostrelle-event", std::ios::binary | std::ios::app) << "more\n";
  const auto grown = folder.stamp(".vostrelle-event");
  EXPECT_NE(grown, replaced);
  EXPECT_NE(grown, first);
}

TEST_F(NativeNotesTree, WriteRecreatesItsFolderAndLeavesNoTemporaryFile) {
  file("sub/a.md", "old");
  NativeNotesFolder top(root);
  auto document = top.folder("sub")->document("a.md");
  fs::remove_all(root + "/sub");
  document->write("new");
  EXPECT_EQ(document->read(), "new");
  EXPECT_EQ(namesOf(top.folder("sub")->documents()), (std::vector<std::string>{"a.md"}));
  EXPECT_GT(document->modifiedAtEpochMillis(), 0);
}

TEST_F(NativeNotesTree, DeleteRemovesHiddenFilesAndIgnoresMissingEntries) {
  file("f/.hidden", "h");
  NativeNotesFolder top(root);
  auto folder = top.folder("f");
  folder->remove();
  EXPECT_FALSE(fs::exists(root + "/f"));
  folder->remove();
  top.makeFolder("g")->makeDocument("x")->remove();
  EXPECT_TRUE(fs::exists(root + "/g"));
}

TEST_F(NativeNotesTree, LinksOutOfTheRootAreNeitherFollowedNorWrittenThrough) {
  std::string outside = scratch / "outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/secret.md") << "secret";
  file("Events/E/a.md", "a");
  fs::create_directory_symlink(outside, root + "/Events/E/linked");
  fs::create_symlink(outside + "/secret.md", root + "/Events/E/secret.md");
  fs::create_directory_symlink(root + "/Events/E", root + "/Events/inside");

  NativeNotesLocation location(root);
  auto events = location.events(false);
  auto folder = events->folder("E");
  EXPECT_EQ(namesOf(folder->documents()), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(namesOf(folder->folders()), (std::vector<std::string>{}));
  EXPECT_EQ(folder->folder("linked"), nullptr);
  EXPECT_EQ(folder->document("secret.md"), nullptr);
  EXPECT_EQ(folder->makeFolder("linked"), nullptr);
  EXPECT_EQ(folder->makeDocument("secret.md"), nullptr);
  NativeNotesDocument through(root + "/Events/E/linked/new.md", std::make_shared<files::NativeRoot>(root),
                              files::NativeFiles::system());
  through.write("escaped");
  NativeNotesDocument onto(root + "/Events/E/secret.md", std::make_shared<files::NativeRoot>(root),
                           files::NativeFiles::system());
  onto.write("overwritten");
  EXPECT_EQ(onto.read(), "");
  NativeNotesFolder linkedFolder(root + "/Events/E/linked", std::make_shared<files::NativeRoot>(root),
                                 files::NativeFiles::system());
  linkedFolder.remove();  // removes the link only
  EXPECT_FALSE(fs::exists(outside + "/new.md"));
  std::ifstream in(outside + "/secret.md");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "secret");
  // A link that stays inside the root is followed.
  EXPECT_EQ(namesOf(events->folder("inside")->documents()), (std::vector<std::string>{"a.md"}));
  // Names that are not one component never leave the folder.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_EQ(folder->makeFolder(name), nullptr) << name;
    EXPECT_EQ(folder->makeDocument(name), nullptr) << name;
  }
}

// A note a staged write put in place is taken for what was written only while it is the very
// version put there: a save in place since, even one of the same size that puts the modification
// time back, has it read back; a note left alone does not.
// Whether a note is open for writing somewhere: told by a lease on a note of the reader's own
// user, and, where no lease can be had (a note of another member of a group), by a look over
// every process's descriptors, afresh or not. A note that a process the reader cannot look into
// could write (a note the reader may read, but another user's process may write) is never
// taken for idle.
TEST_F(NativeNotesTree, ANoteOpenForWritingIsToldWhoeverOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give notes to other owners";
  enum class Reader { Owner, WithoutLease, Nobody };
  struct Case {
    const char* what;
    uid_t owner;
    Reader reader;
    bool idleOnceClosed;
  } cases[] = {
      {"its owner, by a lease", 0, Reader::Owner, true},
      {"a member of its group, without a lease", 4321, Reader::WithoutLease, true},
      {"a user who cannot look into the writer's process", 0, Reader::Nobody, false},
  };
  const std::string note = scratch / "note.md";
  // Whether the reader, opening the note for reading, takes it for open for writing.
  const auto written = [&](Reader reader, bool lookAgain) {
    const auto look = [&] {
      const Descriptor fd(::open(note.c_str(), O_RDONLY | O_CLOEXEC));
      EXPECT_TRUE(fd);
      return files::NativeFiles::openForWriting(fd.get(), lookAgain);
    };
    if (reader == Reader::Nobody) {
      const pid_t child = ::fork();
      if (child == 0) {
        test::becomeNobody();
        ::_exit(look() ? 1 : 0);
      }
      int status = 0;
      EXPECT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status));
      return WEXITSTATUS(status) == 1;
    }
    bool open = false;
    // Capabilities belong to a thread: taken from this one only.
    std::thread([&] {
      if (reader == Reader::WithoutLease) {
        ASSERT_TRUE(test::dropCapabilities({CAP_LEASE}));
      }
      open = look();
    }).join();
    return open;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(note, std::ios::binary) << "Soup\n";
    ASSERT_EQ(::chown(note.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(note.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    for (const bool lookAgain : {false, true}) {
      Descriptor writer(::open(note.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer);
      EXPECT_TRUE(written(c.reader, lookAgain));
      writer.reset();
      EXPECT_EQ(written(c.reader, lookAgain), !c.idleOnceClosed);
    }
    std::filesystem::remove(note);
  }
}

TEST_F(NativeNotesTree, APlacedNoteCountsAsWrittenOnlyWhileItsVersionIsUnchanged) {
  file("Events/E/.vostrelle-event", "event_id: x\n");
  NativeNotesLocation location(root);
  location.setWriteSyncs(NotesLocation::WriteSyncs::Staged);
  auto folder = location.events(false)->folder("E");
  ASSERT_NE(folder, nullptr);
  for (const char* name : {"kept.md", "saved.md"})
    ASSERT_NE(folder->writeNewDocument(name, "remote"), nullptr);
  ASSERT_TRUE(location.syncWrites());
  const std::string saved = root + "/Events/E/saved.md";
  struct stat placed {};
  ASSERT_EQ(::stat(saved.c_str(), &placed), 0);
  // The file system's clock moves on first, so that the save's change time is another.
  const std::string clock = scratch / "clock";
  ASSERT_TRUE(test::eventually([&] {
    std::ofstream(clock, std::ios::binary) << "tick";
    struct stat now {};
    return ::stat(clock.c_str(), &now) == 0 &&
           (now.st_ctim.tv_sec != placed.st_ctim.tv_sec || now.st_ctim.tv_nsec != placed.st_ctim.tv_nsec);
  }));
  std::fstream(saved, std::ios::binary | std::ios::in | std::ios::out) << "REMOTE";
  const timespec times[2] = {placed.st_atim, placed.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), times, 0), 0);
  EXPECT_TRUE(folder->placedAsWritten("kept.md"));
  EXPECT_FALSE(folder->placedAsWritten("saved.md"));
  EXPECT_EQ(folder->document("saved.md")->read(), "REMOTE");
}

}  // namespace
}  // namespace vostrelle::notes
