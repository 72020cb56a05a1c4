/*
 * Checks `VaultMigration` once on an in-memory tree and once on disk, driving it either directly
 * through `run` or through `EventNotesStore::migrateIfNeeded`, and compares the resulting files
 * and `VaultMigrationSummary` counts. Tests that expect true from the store also expect no files
 * left in an old bucket except loose documents.
 */
#include "notes/vault_migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "notes/event_notes_store.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::TestTree;
using testing::TreeKind;

// The claim file an event folder holds; it moves like any other document and can itself clash.
const std::string kClaim = ".vostrelle-event";

// Builds a one-series event with a span from start to end, by default a time period, so the store
// can work out occurrence ends.
std::shared_ptr<const models::EventSeries> period(
    const std::string& title, models::Date start, std::optional<models::Date> end,
    models::CalendarItemKind kind = models::CalendarItemKind::TimePeriod) {
  auto series = models::EventSeries::create(
      {.id = "id-" + title, .title = title, .startDate = start, .spanEndDate = end});
  series->kind = kind;
  return series;
}

class VaultMigrationTest : public ::testing::TestWithParam<TreeKind> {
 protected:
  TestTree tree{GetParam()};
  std::vector<std::string> warnings;
  // Warnings the store reports are collected so tests can check that what was left behind was
  // announced.
  EventNotesStore store{tree.location(), [this](const std::string& m) { warnings.push_back(m); }};

  // The occurrence-end callback answers no end for every folder, so runs made through this helper
  // keep occurrence folder names unchanged.
  VaultMigration migration(const SeriesList& = {}) {
    return VaultMigration(tree.events(),
                          [](const std::string&, const models::Date&) { return std::nullopt; });
  }
};

// On an empty tree the call must succeed without creating any folder or file.
TEST_P(VaultMigrationTest, NothingToDoWithoutEventsOrBuckets) {
  EXPECT_TRUE(store.migrateIfNeeded({}));
  EXPECT_TRUE(tree.files().empty());
  // A current-layout folder of an event titled "Past" is no bucket.
  tree.put("Events/Past/" + kClaim, "event_id: p\n");
  tree.put("Events/Past/Sub/x.md", "x");
  std::unique_lock held(EventNotesStore::migrationLock());  // never asked for
  EXPECT_TRUE(store.migrateIfNeeded({}));
  EXPECT_EQ(tree.get("Events/Past/Sub/x.md"), "x");
}

// Two buckets exist here ("Past" and "Today"; "Future" is absent). Lunch holds 3 documents and
// Dinner 2, which gives {2, 5, 0, 0}. Inside Dinner, the occurrence folder loses its "2024/March"
// grouping, while plain.md keeps that path.
TEST_P(VaultMigrationTest, MovesOldEventFoldersAndRemovesEmptiedBuckets) {
  tree.put("Events/Past/Lunch/Description.md", "desc");
  tree.put("Events/Past/Lunch/" + kClaim, "event_id: e1\n");
  tree.put("Events/Past/Lunch/2024-03-05 -- Tuesday/note.md", "n");
  tree.put("Events/Today/2024/March/Dinner/2024/March/2024-03-05 -- Tuesday/d.md", "d");
  tree.put("Events/Today/2024/March/Dinner/2024/March/plain.md", "p");
  auto m = migration();
  EXPECT_EQ(m.buckets().size(), 2u);
  EXPECT_EQ(m.run(), (VaultMigrationSummary{2, 5, 0, 0}));
  auto files = tree.files();
  EXPECT_EQ(files["Events/Lunch/Description.md"], "desc");
  EXPECT_EQ(files["Events/Lunch/" + kClaim], "event_id: e1\n");
  EXPECT_EQ(files["Events/Lunch/2024-03-05 -- Tuesday/note.md"], "n");
  EXPECT_EQ(files["Events/Dinner/2024-03-05 -- Tuesday/d.md"], "d");
  EXPECT_EQ(files["Events/Dinner/2024/March/plain.md"], "p");
  EXPECT_EQ(files.size(), 5u);
  EXPECT_EQ(tree.events()->folder("Past"), nullptr);
  EXPECT_EQ(tree.events()->folder("Today"), nullptr);
}

// The first Trip series spans March 5 to 7, two days, so the June 10 occurrence gets the end June
// 12, with or without a trailing label. A folder already carrying an end keeps it. Walk is a plain
// event, so its folder name stays as it was.
TEST_P(VaultMigrationTest, PeriodsGetOccurrenceFoldersWithTheirEnd) {
  tree.put("Events/Past/Trip/2024-06-10 -- Monday/a.md", "a");
  tree.put("Events/Past/Trip/2024-06-10 -- Monday -- Late/b.md", "b");
  tree.put("Events/Past/Trip/2024-06-10 -- 2024-06-11/c.md", "c");
  tree.put("Events/Past/Walk/2024-06-10 -- Monday/d.md", "d");
  SeriesList series = {
      period("Trip", models::Date(2024, 3, 5), models::Date(2024, 3, 7)),
      period("Trip", models::Date(2024, 1, 1), models::Date(2024, 1, 30)),
      period("Walk", models::Date(2024, 3, 5), models::Date(2024, 3, 7), models::CalendarItemKind::Event)};
  EXPECT_TRUE(store.migrateIfNeeded(series));
  auto files = tree.files();
  EXPECT_EQ(files["Events/Trip/2024-06-10 -- 2024-06-12/a.md"], "a");
  EXPECT_EQ(files["Events/Trip/2024-06-10 -- 2024-06-12 -- Late/b.md"], "b");
  EXPECT_EQ(files["Events/Trip/2024-06-10 -- 2024-06-11/c.md"], "c");
  EXPECT_EQ(files["Events/Walk/2024-06-10 -- Monday/d.md"], "d");
}

TEST_P(VaultMigrationTest, ClashesBecomeConflictCopies) {
  tree.put("Events/Lunch/" + kClaim, "event_id: other\n");
  tree.put("Events/Lunch/note.md", "target's");
  tree.put("Events/Lunch/note (conflict).md", "taken");
  tree.put("Events/Lunch/same.md", "same");
  tree.put("Events/Lunch/dup.md", "x");
  tree.put("Events/Lunch/elsewhere.md", "moved text");
  tree.put("Events/Lunch/list.txt", "target list");
  tree.put("Events/Past/Lunch/" + kClaim, "event_id: e1\n");
  tree.put("Events/Past/Lunch/note.md", "old");
  tree.put("Events/Past/Lunch/same.md", "same");
  tree.put("Events/Past/Lunch/dup.md", "moved text");
  tree.put("Events/Past/Lunch/list.txt", "list");
  auto m = migration();
  EXPECT_EQ(m.run(), (VaultMigrationSummary{1, 5, 3, 0}));
  auto files = tree.files();
  EXPECT_EQ(files["Events/Lunch/" + kClaim], "event_id: other\n");
  EXPECT_EQ(files["Events/Lunch/.vostrelle-event (conflict).md"], "event_id: e1\n");
  EXPECT_EQ(files["Events/Lunch/note (conflict 2).md"], "old");
  EXPECT_EQ(files["Events/Lunch/list.txt (conflict).md"], "list");
  EXPECT_EQ(files.count("Events/Lunch/dup (conflict).md"), 0u);
  EXPECT_EQ(files.size(), 10u);
}

// Both paths land on a/note.md once the "2024/x" grouping is dropped. On disk, the first file's
// modification time is set an hour back so it is clearly the older one.
TEST_P(VaultMigrationTest, TheNewestOfTwoClashingDocumentsKeepsThePlainName) {
  tree.put("Events/Past/Lunch/a/note.md", "older");
  tree.put("Events/Past/Lunch/2024/x/a/note.md", "newer");
  if (GetParam() == TreeKind::Disk) {
    std::filesystem::last_write_time(tree.rootPath() + "/Events/Past/Lunch/a/note.md",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto m = migration();
  EXPECT_EQ(m.run(), (VaultMigrationSummary{1, 2, 1, 0}));
  EXPECT_EQ(tree.get("Events/Lunch/a/note.md"), "newer");
  EXPECT_EQ(tree.get("Events/Lunch/a/note (conflict).md"), "older");
}

// Loose documents directly in a bucket or a year folder stay in place. The call still answers true
// and emits a warning.
TEST_P(VaultMigrationTest, LooseDocumentsStayButDoNotHoldTheSyncBack) {
  tree.put("Events/Past/loose.md", "loose");
  tree.put("Events/Past/2024/stray.md", "stray");
  tree.put("Events/Past/Lunch/a.md", "a");
  EXPECT_TRUE(store.migrateIfNeeded({}));
  EXPECT_EQ(tree.get("Events/Lunch/a.md"), "a");
  EXPECT_EQ(tree.get("Events/Past/loose.md"), "loose");
  EXPECT_EQ(tree.get("Events/Past/2024/stray.md"), "stray");
  EXPECT_FALSE(warnings.empty());
  // Every later call answers true as well.
  EXPECT_TRUE(store.migrateIfNeeded({}));
}

// While this thread holds the lock, the other thread's call answers false and changes nothing.
// Once the lock is released, the next call migrates.
TEST_P(VaultMigrationTest, ABusyLockTouchesNothing) {
  tree.put("Events/Past/Lunch/a.md", "a");
  auto before = tree.files();
  bool answer = true;
  {
    std::unique_lock held(EventNotesStore::migrationLock());
    std::thread other([&] { answer = store.migrateIfNeeded({}); });
    other.join();
  }
  EXPECT_FALSE(answer);
  EXPECT_EQ(tree.files(), before);
  EXPECT_TRUE(store.migrateIfNeeded({}));
  EXPECT_EQ(tree.get("Events/Lunch/a.md"), "a");
}

// An event folder holding only empty folders counts as moved, with no notes, and its bucket is
// removed.
TEST_P(VaultMigrationTest, EmptyOldFoldersAreDeleted) {
  tree.makeFolder("Events/Future/Empty/Inner");
  auto m = migration();
  EXPECT_EQ(m.run(), (VaultMigrationSummary{1, 0, 0, 0}));
  EXPECT_EQ(tree.events()->folder("Future"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Trees, VaultMigrationTest, ::testing::Values(TreeKind::Memory, TreeKind::Disk),
                         [](const auto& param) { return testing::kindName(param.param); });

}  // namespace
}  // namespace vostrelle::notes
