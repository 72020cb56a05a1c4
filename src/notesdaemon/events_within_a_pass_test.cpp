#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/descriptor.h"
#include "daemon/path_watcher.h"
#include "notes/event_notes_store.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using namespace std::chrono_literals;
using testing::TestTree;
using testing::TreeKind;
using testing::writeNote;

const std::string kClaim = ".vostrelle-event";

std::string claimOf(const std::string& id) {
  return "event_id: " + id + "\n";
}

// A notes tree on disk whose "Events" the daemon's watcher watches, as the daemon runs it, or
// one without a watch, as the notes sync runs where no daemon does.
struct WatchedTree {
  explicit WatchedTree(bool watched, std::shared_ptr<files::NativeFiles> files = files::NativeFiles::system())
      : log(watched ? std::make_shared<files::PathChangeLog>(
                          std::set<std::string>{std::string(EventNotesStore::kClaimFile)})
                    : nullptr),
        tree(TreeKind::Disk, files, log) {
    if (log)
      watcher = daemon::PathWatcher::start(
          tree.rootPath() + "/Events", [] {}, 50ms, log);
  }
  std::shared_ptr<files::PathChangeLog> log;
  TestTree tree;
  std::shared_ptr<daemon::PathWatcher> watcher;
};

// Within a pass, searches for event folders that the daemon's watch follows and searches that
// list "Events" at each search must find the same.
class EventNotesOnDisk : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Watch, EventNotesOnDisk, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Watched" : "Unwatched"; });

// Within a pass a search for an event's folder passes over folders whose claims it read
// earlier in the pass. After the user changes claims or folders mid-pass, a search must still
// find what a search outside any pass, reading every claim by its path, finds.
TEST_P(EventNotesOnDisk, ASearchWithinAPassFindsWhatASearchAfreshFinds) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(TestTree&, const std::string& events)> change;
    NotesEvent event;  // a blank title: found by its claim alone, never moved
    std::optional<std::string> found;
    std::optional<std::string> gone = std::nullopt;  // a file the lookup removed
  };
  const auto rewrite = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  };
  const std::vector<Case> cases = {
      {"a claim rewritten in place to another id",
       [&](TestTree&, const std::string& events) { rewrite(events + "/Journey/" + kClaim, claimOf("e3")); },
       {"e3", ""},
       "Journey"},
      {"a claim replaced by a new file naming another id",
       [](TestTree& tree, const std::string&) { tree.put("Events/Journey/" + kClaim, claimOf("e3")); },
       {"e3", ""},
       "Journey"},
      {"a claim rewritten in place away from the id",
       [&](TestTree&, const std::string& events) { rewrite(events + "/Trip/" + kClaim, claimOf("e2-not")); },
       {"e2", ""},
       std::nullopt},
      {"a folder renamed to a new name",
       [](TestTree&, const std::string& events) { fs::rename(events + "/Lunch", events + "/Lunch moved"); },
       {"e1", ""},
       "Lunch moved"},
      {"a second folder claiming the same id, listed first",
       [](TestTree& tree, const std::string&) { tree.put("Events/A trip/" + kClaim, claimOf("e2")); },
       {"e2", ""},
       "A trip"},
      {"a second folder claiming the same id, listed after",
       [](TestTree& tree, const std::string&) { tree.put("Events/Zoo trip/" + kClaim, claimOf("e2")); },
       {"e2", ""},
       "Trip"},
      {"a claim removed",
       [](TestTree&, const std::string& events) { fs::remove(events + "/Trip/" + kClaim); },
       {"e2", ""},
       std::nullopt},
      {"a claim written into a folder without one",
       [](TestTree& tree, const std::string&) { tree.put("Events/Plain/" + kClaim, claimOf("e4")); },
       {"e4", ""},
       "Plain"},
      {"a folder made",
       [](TestTree& tree, const std::string&) { tree.put("Events/New/" + kClaim, claimOf("e4")); },
       {"e4", ""},
       "New"},
      {"a folder replaced by another of its name",
       [](TestTree& tree, const std::string& events) {
         fs::remove_all(events + "/Trip");
         tree.put("Events/Trip/" + kClaim, claimOf("e5"));
       },
       {"e5", ""},
       "Trip"},
      {"a folder renamed away and another renamed to its name",
       [](TestTree&, const std::string& events) {
         fs::rename(events + "/Trip", events + "/Trip away");
         fs::rename(events + "/Journey", events + "/Trip");
       },
       {"e2", ""},
       "Trip away"},
      {"a claim rewritten in place through another link to it",
       [&](TestTree& tree, const std::string& events) {
         fs::create_hard_link(events + "/Journey/" + kClaim, tree.rootPath() + "/journey claim");
         rewrite(tree.rootPath() + "/journey claim", claimOf("e3"));
       },
       {"e3", ""},
       "Journey"},
      {"a link to a claimed folder, listed first",
       [](TestTree&, const std::string& events) { fs::create_directory_symlink("Trip", events + "/A link"); },
       {"e2", ""},
       "A link"},
      {"a file where a folder was",
       [&](TestTree&, const std::string& events) {
         fs::remove_all(events + "/Trip");
         rewrite(events + "/Trip", claimOf("e2"));
       },
       {"e2", ""},
       std::nullopt},
      {"nothing changed, two folders claiming one id merged at its lookup",
       nullptr,
       {"e7", ""},
       "Yonder",
       "Events/Zed/" + kClaim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedTree watched(GetParam());
    TestTree& tree = watched.tree;
    const std::string events = tree.rootPath() + "/Events";
    // Claims rewritten in place change their length too: one rewritten within the clock's tick
    // to the same length would stamp as it did.
    tree.put("Events/Journey/" + kClaim, claimOf("e9-journey"));
    tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
    tree.makeFolder("Events/Plain");
    tree.put("Events/Trip/" + kClaim, claimOf("e2"));
    tree.put("Events/Yonder/" + kClaim, claimOf("e7"));
    tree.put("Events/Zed/" + kClaim, claimOf("e7"));
    tree.put("Events/Zed/z.md", "z");
    EventNotesStore store(tree.location(), [](const std::string&) {});
    EventNotesStore::PassScope pass(store);
    // Lunch by its title, then a search that reads every other claim.
    ASSERT_EQ(store.findEventFolder({"e1", "Lunch"})->name(), "Lunch");
    ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
    if (c.change) c.change(tree, events);
    auto found = store.findEventFolder(c.event);
    EventNotesStore afresh(tree.location(), [](const std::string&) {});
    auto whole = afresh.folderOf(tree.location()->events(false), *c.event.id, c.event.title);
    EXPECT_EQ(found ? std::optional(found->name()) : std::nullopt, c.found);
    EXPECT_EQ(whole ? std::optional(whole->name()) : std::nullopt, c.found);
    if (c.gone) {
      EXPECT_EQ(tree.get(*c.gone), std::nullopt);
    }
  }
}

// A pass keeps track of the "Events" folder's changes between its searches. A folder the pass
// made and the user then renamed is found by its new name, and a claim rewritten amid more
// changes than the system holds in its queue of them is read again all the same.
TEST_P(EventNotesOnDisk, ASearchWithinAPassSeesChangesAfterItsOwnWritesAndPastAFullQueue) {
  namespace fs = std::filesystem;
  const auto nameOf = [](const std::shared_ptr<NotesFolder>& folder) {
    return folder ? folder->name() : std::string("(none)");
  };
  WatchedTree watched(GetParam());
  TestTree& tree = watched.tree;
  const std::string events = tree.rootPath() + "/Events";
  tree.put("Events/Journey/" + kClaim, claimOf("e9-journey"));
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
  ASSERT_TRUE(writeNote(store, {"e2", "Trip"}, "Plan.md", "plan"));
  fs::rename(events + "/Trip", events + "/Journey 2");
  EXPECT_EQ(nameOf(store.findEventFolder({"e2", ""})), "Journey 2");

  std::size_t queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  // Each file made and removed in a folder the pass watches is three changes told.
  for (std::size_t n = 0; n < queued / 2; ++n) {
    const std::string scratch = events + "/Lunch/scratch " + std::to_string(n);
    std::ofstream(scratch) << "x";
    fs::remove(scratch);
  }
  std::ofstream(events + "/Journey/" + kClaim, std::ios::trunc) << claimOf("e3");
  EXPECT_EQ(nameOf(store.findEventFolder({"e3", ""})), "Journey");
  EXPECT_EQ(nameOf(store.findEventFolder({"e1", ""})), "Lunch");
}

// Many changes in a row of every kind the table above makes one at a time, with the pass's own
// writes among them, each followed now and then by a search for every id: within the pass a
// search finds the folder a search afresh finds (the first listed that claims the id), or the
// one it found last where that still claims it, and none where a search afresh finds none.
// Each claim the user writes is longer than any before it and than the pass's, so that no two
// stamp alike.
TEST_P(EventNotesOnDisk, ASearchWithinAPassFindsWhatASearchAfreshFindsAfterManyChanges) {
  namespace fs = std::filesystem;
  const std::vector<std::string> names = {"A", "B", "C", "D", "E", "F", "a", "Z z"};
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    WatchedTree watched(GetParam());
    TestTree& tree = watched.tree;
    const std::string root = tree.rootPath();
    const std::string events = root + "/Events";
    fs::create_directories(root + "/out");
    for (std::size_t i = 0; i < 5; ++i)
      tree.put("Events/" + names[i] + "/" + kClaim, claimOf("e" + std::to_string(i)));
    EventNotesStore store(tree.location(), [](const std::string&) {});
    EventNotesStore::PassScope pass(store);
    ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
    int movedOut = 0;
    std::vector<std::string> hardLinks;
    std::map<std::string, std::string> last;  // id: the folder the pass found or wrote in last
    std::string done;                         // what was changed, for a failure's message
    for (int step = 0; step < 300; ++step) {
      const std::string x = names[pick(names.size())], y = names[pick(names.size())];
      const std::string atX = events + "/" + x, atY = events + "/" + y;
      const std::string id = "e" + std::to_string(pick(6));
      const std::string claim = claimOf(id) + std::string(static_cast<std::size_t>(step) + 1, ' ');
      std::error_code error;
      const auto there = [&](const std::string& path) { return fs::exists(fs::symlink_status(path, error)); };
      const auto folder = [&](const std::string& path) {
        return fs::is_directory(fs::symlink_status(path, error));
      };
      const auto write = [&](const std::string& path) { std::ofstream(path, std::ios::trunc) << claim; };
      const std::size_t before = done.size();
      switch (pick(15)) {
        case 0:
          if (!there(atX)) fs::create_directory(atX, error);
          if (!folder(atX)) break;
          write(atX + "/" + kClaim);
          done += "claim rewritten in " + x + " to " + id;
          break;
        case 1:
          if (!folder(atX)) break;
          write(atX + "/new claim");
          fs::rename(atX + "/new claim", atX + "/" + kClaim, error);
          done += "claim replaced in " + x + " by " + id;
          break;
        case 2:
          if (!folder(atX)) break;
          fs::remove(atX + "/" + kClaim, error);
          done += "claim removed from " + x;
          break;
        case 3:
          if (there(atY)) break;
          fs::rename(atX, atY, error);
          done += x + " renamed " + y;
          break;
        case 4:
          if (!folder(atX)) break;
          fs::rename(atX, root + "/out/" + std::to_string(movedOut++), error);
          done += x + " moved out";
          break;
        case 5: {
          if (movedOut == 0 || there(atX)) break;
          const std::string out = root + "/out/" + std::to_string(pick(static_cast<std::size_t>(movedOut)));
          if (!folder(out)) break;
          write(out + "/" + kClaim);
          fs::rename(out, atX, error);
          done += "a folder moved in as " + x + " claiming " + id;
          break;
        }
        case 6:
          fs::remove_all(atX, error);
          done += x + " removed";
          break;
        case 7:
          if (there(atX) || x == y) break;
          fs::create_directory_symlink(y, atX, error);
          done += x + " made a link to " + y;
          break;
        case 8:
          if (!folder(atX) || !there(atX + "/" + kClaim)) break;
          hardLinks.push_back(root + "/out/link " + std::to_string(hardLinks.size()));
          fs::create_hard_link(atX + "/" + kClaim, hardLinks.back(), error);
          done += "a hard link made to the claim in " + x;
          break;
        case 9:
          if (hardLinks.empty()) break;
          write(hardLinks[pick(hardLinks.size())]);
          done += "a claim written through a hard link to " + id;
          break;
        case 10:
          if (x == y || !folder(atX) || !folder(atY)) break;
          fs::rename(atX + "/" + kClaim, atY + "/" + kClaim, error);
          done += "the claim in " + x + " moved over " + y + "'s";
          break;
        case 11:
          if (x == y || !there(atX) || !there(atY)) break;
          ::renameat2(AT_FDCWD, atX.c_str(), AT_FDCWD, atY.c_str(), RENAME_EXCHANGE);
          done += x + " and " + y + " exchanged";
          break;
        case 12:
          if (x == y || !folder(atY)) break;
          if (folder(atX) && !there(atY + "/" + x)) {
            fs::rename(atX, atY + "/" + x, error);
            done += x + " moved into " + y;
          } else if (!there(atX) && folder(atY + "/" + x)) {
            fs::rename(atY + "/" + x, atX, error);
            done += x + " moved out of " + y;
          }
          break;
        case 13: {
          const std::string plan = "plan " + std::to_string(step);
          writeNote(store, {id, x}, "Plan.md", plan);
          done += "the pass wrote " + id + " titled " + x;
          last.erase(id);
          for (const auto& entry : fs::directory_iterator(events, error)) {
            if (entry.is_symlink(error)) continue;
            std::ifstream in(entry.path() / "Plan.md");
            std::string text;
            if (std::getline(in, text) && text == plan) last[id] = entry.path().filename().string();
          }
          break;
        }
        case 14:
          if (!folder(atX)) break;
          fs::remove_all(atX, error);
          write(atX);
          done += "a file put where " + x + " was";
          break;
      }
      if (done.size() != before) done += "; ";
      if (pick(2) == 0) continue;
      for (int n = 0; n < 6; ++n) {
        const std::string sought = "e" + std::to_string(n);
        // The folder it found or wrote in last, where that still claims the id, is looked at first.
        std::optional<std::string> kept;
        if (const auto it = last.find(sought); it != last.end()) {
          const auto lastFolder = tree.location()->events(false)->folder(it->second);
          if (lastFolder && EventNotesStore::idIn(*lastFolder) == sought) kept = it->second;
        }
        const auto found = store.findEventFolder({sought, ""});
        if (found) {
          last[sought] = found->name();
        } else {
          last.erase(sought);
        }
        EventNotesStore afresh(tree.location(), [](const std::string&) {});
        const auto whole = afresh.folderOf(tree.location()->events(false), sought, "");
        ASSERT_EQ(found != nullptr, whole != nullptr)
            << "seed " << seed << ", " << sought << " after: " << done
            << (whole ? " afresh: " + whole->name() : "");
        if (found) {
          ASSERT_EQ(found->name(), kept ? *kept : whole->name()) << "seed " << seed << " after: " << done;
        }
      }
    }
  }
}

// A search within a pass that could not list the "Events" folder (the process out of
// descriptors for the moment) finds nothing then; a later search, once it can, finds the
// folders that were there all along.
TEST_P(EventNotesOnDisk, ASearchWithinAPassAfterOneThatCouldNotListFindsTheFolders) {
  WatchedTree watched(GetParam());
  TestTree& tree = watched.tree;
  tree.put("Events/Lunch/" + kClaim, claimOf("e1"));
  tree.put("Events/Trip/" + kClaim, claimOf("e2"));
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  ASSERT_EQ(store.findEventFolder({"e1", "Lunch"})->name(), "Lunch");
  if (watched.log) {
    // The watcher's thread has begun before descriptors run short: what starts a thread (and the
    // sanitizers' look at it) needs some of its own, which this test is not about.
    (void)watched.log->take();
    std::ofstream(tree.rootPath() + "/Events/Trip/wake.md") << "x";
    for (int waited = 0; !watched.log->holdsChanges() && waited < 3000; ++waited)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(watched.log->holdsChanges()) << "the watcher never told of a file written below it";
  }
  {
    // One descriptor left: the lowest free one, every one below it taken.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int free = Descriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get();
    ASSERT_GE(free, 0);
    struct Restore {
      rlimit limit;
      ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{was};
    rlimit one = was;
    one.rlim_cur = static_cast<rlim_t>(free) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &one), 0);
    store.findEventFolder({"e2", ""});
  }
  const auto found = store.findEventFolder({"e2", ""});
  EXPECT_EQ(found ? found->name() : std::string("(none)"), "Trip");
}

}  // namespace
}  // namespace vostrelle::notes

namespace vostrelle::notes {
namespace {

// Counts the listings of folders a pass asks for.
class ListingFiles final : public files::NativeFiles {
 public:
  std::optional<std::vector<Child>> listAt(int directory, const std::string& path) const override {
    ++listings;
    return files::NativeFiles::listAt(directory, path);
  }
  mutable int listings = 0;
};

int inotifyInstances() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// Where the daemon watches "Events", a pass follows that one watch between its searches: it
// lists "Events" once and sets up no watch of its own. Without it, each search lists afresh.
TEST_P(EventNotesOnDisk, APassFollowsTheDaemonsWatchAndHasNoneOfItsOwn) {
  auto files = std::make_shared<ListingFiles>();
  WatchedTree watched(GetParam(), files);
  TestTree& tree = watched.tree;
  for (int i = 0; i < 20; ++i)
    tree.put("Events/Event " + std::to_string(i) + "/" + kClaim, claimOf("e" + std::to_string(i)));
  EventNotesStore store(tree.location(), [](const std::string&) {});
  EventNotesStore::PassScope pass(store);
  ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
  const int listed = files->listings;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(store.findEventFolder({"nobody", ""}), nullptr);
  EXPECT_EQ(files->listings - listed, GetParam() ? 0 : 5);
  EXPECT_EQ(inotifyInstances(), GetParam() ? 1 : 0);

  // The watch goes on telling: a claim written now is found by the next search.
  tree.put("Events/Event 3/" + kClaim, claimOf("nobody"));
  const auto found = store.findEventFolder({"nobody", ""});
  EXPECT_EQ(found ? found->name() : "(none)", "Event 3");
}

}  // namespace
}  // namespace vostrelle::notes
