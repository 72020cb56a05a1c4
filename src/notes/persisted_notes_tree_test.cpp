/*
 * Tests the persisted notes tree against an in-memory blob. Every change writes the whole tree as
 * compact JSON, and restoring reads paths and stamps back without writing. A blank or missing
 * record starts empty, and an unreadable record is kept aside under "Recovered". The piecewise
 * save must match a fresh `encode` byte for byte. Each test builds its tree through `Fixture`,
 * which fixes the clock and collects warnings instead of logging them.
 */
#include "notes/persisted_notes_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "notes/notes_layout.h"
#include "notes/notes_test_support.h"

namespace vostrelle::notes {
namespace {

using testing::InMemoryBlob;

// The clock returns `now` at each call, so raising `now` changes the stamps of later writes; 1000
// is why saved stamps read 1000 and recovered names start "notes 1000.".
struct Fixture {
  std::shared_ptr<InMemoryBlob> blob = std::make_shared<InMemoryBlob>();
  std::int64_t now = 1000;
  std::vector<std::string> warnings;
  // Both lambdas capture `this`, so the fixture must outlive the tree it makes.
  std::unique_ptr<PersistedNotesTree> make() {
    return std::make_unique<PersistedNotesTree>(
        blob, [this] { return now; }, [this](const std::string& m) { warnings.push_back(m); });
  }
};

TEST(PersistedNotesTree, SavesEveryChangeAsTheWholeTree) {
  Fixture f;
  auto tree = f.make();
  tree->root()->makeFolder("Ledgers");
  // Creating a folder with no documents reaches the blob not at all; an explicit save of such a
  // tree gives "[]".
  EXPECT_EQ(f.blob->writes, 0);
  tree->save();
  EXPECT_EQ(f.blob->text, "[]");
  // `events(true)` creates "Events" under the root through the tree's location; `events(false)`
  // then finds that same folder.
  auto events = tree->location()->events(true);
  EXPECT_EQ(tree->location()->events(false), events);
  events->makeFolder("E")->makeDocument("a.md")->write("hé");
  tree->root()->makeDocument("top")->write("t");
  EXPECT_EQ(
      f.blob->text,
      R"([{"path":"top","text":"t","modified":1000},{"path":"Events/E/a.md","text":"hé","modified":1000}])");
}

TEST(PersistedNotesTree, ANewDocumentWithItsTextIsOneSave) {
  Fixture f;
  auto tree = f.make();
  auto folder = tree->root()->makeFolder("E");
  // Creating a document together with its text costs one write, not one for the document and
  // another for its text.
  ASSERT_NE(folder->writeDocument("a.md", "x"), nullptr);
  EXPECT_EQ(f.blob->writes, 1);
  EXPECT_EQ(f.blob->text, R"([{"path":"E/a.md","text":"x","modified":1000}])");
  folder->writeDocument("a.md", "y");
  EXPECT_EQ(f.blob->writes, 2);
  EXPECT_EQ(folder->document("a.md")->read(), "y");
}

TEST(PersistedNotesTree, RestoresPathsAndStampsWithoutSaving) {
  Fixture f;
  // "a.md" appears twice and the later entry wins; "/lead//b.md" splits into the folders "",
  // "lead" and "", so empty names are kept as folders.
  f.blob->text = R"([{"path":"a.md","text":"x","modified":5},{"path":"/lead//b.md","text":"y","modified":6},)"
                 R"({"path":"a.md","text":"last","modified":7}])";
  auto tree = f.make();
  tree->restore();
  // Restoring writes nothing, because saves are ignored while `restoring_` is set.
  EXPECT_EQ(f.blob->writes, 0);
  EXPECT_EQ(tree->root()->document("a.md")->read(), "last");
  EXPECT_EQ(tree->root()->document("a.md")->modifiedAtEpochMillis(), 7);
  auto b = folderAt(tree->root(), {"", "lead", ""})->document("b.md");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->modifiedAtEpochMillis(), 6);
  f.now = 99;
  // After the restore, a write takes the clock's stamp (99) and saves once.
  b->write("z");
  EXPECT_EQ(b->modifiedAtEpochMillis(), 99);
  EXPECT_EQ(f.blob->writes, 1);
  EXPECT_TRUE(f.warnings.empty());
}

TEST(PersistedNotesTree, BlankOrMissingTextStartsEmptyQuietly) {
  // A missing record and a whitespace-only one both count as nothing saved: no documents and no
  // warning.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
    Fixture f;
    f.blob->text = text;
    auto tree = f.make();
    tree->restore();
    EXPECT_TRUE(documentsBelow(*tree->root(), "").empty());
    EXPECT_TRUE(f.warnings.empty());
  }
}

TEST(PersistedNotesTree, ADamagedRecordIsKeptAsideNotWiped) {
  // The first three break the strict reader's rules. The last is not UTF-8, so it is kept as
  // ".base64" and its text is compared only for ".txt".
  const std::vector<std::string> damaged = {
      R"([{"path":"Ledgers/l.json","text":"{}"}])",              // no "modified"
      R"([{"path":"a","text":"b","modified":1,"extra":true}])",  // an unknown key
      R"([{"path":"a","text":"b","modified":"1"}])",             // a mistyped value
      "not json", std::string("\xff[", 2)};
  for (const auto& text : damaged) {
    Fixture f;
    f.blob->text = text;
    auto tree = f.make();
    tree->restore();
    auto recovered = tree->root()->folder("Recovered");
    ASSERT_NE(recovered, nullptr) << text;
    ASSERT_EQ(recovered->documents().size(), 1u);
    EXPECT_FALSE(f.warnings.empty());
    // The next change saves the tree with the damaged text inside it.
    tree->root()->makeFolder("Ledgers")->makeDocument("x.json")->write("{}");
    auto saved = PersistedNotesTree::decode(*f.blob->text);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].path.rfind("Ledgers/", 0), 0u);
    // The recovered name carries the clock's stamp, 1000.
    EXPECT_EQ(saved[1].path.rfind("Recovered/notes 1000.", 0), 0u);
    if (saved[1].path.ends_with(".txt")) {
      EXPECT_EQ(saved[1].text, text);
    }
  }
}

// The saved text after each change is byte for byte the whole tree encoded afresh, though a
// save re-escapes only what changed: edits anywhere in a long text (at its pieces' seams and
// inside characters of several bytes), texts growing, shrinking and emptied, documents added
// and removed, and a save that fails on text that is not UTF-8.
TEST(PersistedNotesTree, ASaveReEncodesOnlyWhatChangedYetWritesTheWholeTree) {
  Fixture f;
  auto tree = f.make();
  // Encodes every document afresh with `encode`, which is the reference each piecewise save must
  // equal.
  auto whole = [&] {
    std::vector<PersistedNotesTree::Entry> entries;
    for (const auto& [path, document] : documentsBelow(*tree->root(), "")) {
      entries.push_back({path, document->read(), document->modifiedAtEpochMillis()});
    }
    return PersistedNotesTree::encode(entries);
  };
  std::string text;
  // Mixes two- and four-byte characters, quotes, backslashes, newlines and a control byte. Escaped
  // runs then differ in length from their raw text, and the 8 KiB cuts fall near multibyte
  // characters.
  for (int i = 0; text.size() < 200'000; ++i) {
    text += i % 7 == 0 ? "é\"" : i % 11 == 0 ? "𝄞\n\x01\\" : "line of text ";
  }
  auto ledgers = tree->root()->makeFolder("Ledgers");
  auto big = ledgers->makeDocument("big.json");
  auto small = ledgers->makeDocument("small.txt");
  small->write("small");
  big->write(text);
  ASSERT_EQ(f.blob->text, whole());
  // Handed on in pieces, none of them the whole long text.
  EXPECT_LT(f.blob->largestPiece, 100'000u);
  // 65,530 and 131,070 lie a few bytes below 65,536 and 131,072, which are multiples of the 8 KiB
  // run size. The later edits grow, shrink, prefix, empty and restore the text.
  const std::vector<std::function<void(std::string&)>> edits = {
      [](std::string& t) { t[100'000] = 'X'; },
      [](std::string& t) { t.replace(65'530, 20, "\"é𝄞\t"); },
      [](std::string& t) { t.insert(131'070, "ü"); },
      [](std::string& t) { t.erase(0, 3); },
      [](std::string& t) { t += "tail é"; },
      [](std::string& t) { t.resize(70'000); },
      [](std::string& t) { t = "é" + t; },
      [](std::string& t) { t.clear(); },
      [&text](std::string& t) { t = text; },
  };
  // Each edit applies to the result of the ones before it.
  std::string now = text;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    edits[i](now);
    // A new stamp for each write keeps the changed document from being taken over unchanged.
    ++f.now;
    big->write(now);
    ASSERT_EQ(f.blob->text, whole()) << "edit " << i;
    EXPECT_LT(f.blob->largestPiece, 100'000u) << "edit " << i;
    // Here the big document's pieces are reused whole (same shared text and stamp) while only the
    // small one is escaped again.
    small->write("small " + std::to_string(i));
    ASSERT_EQ(f.blob->text, whole()) << "edit " << i;
  }
  ledgers->makeDocument("new.txt")->write("new");
  EXPECT_EQ(f.blob->text, whole());
  small->remove();
  EXPECT_EQ(f.blob->text, whole());
  const auto saved = f.blob->text;
  // The inserted 0xFF byte makes the text not UTF-8. That save fails, the blob keeps the last good
  // text, and exactly one warning is given.
  big->write(now.substr(0, 50'000) + "\xff" + now.substr(50'000));
  EXPECT_EQ(f.blob->text, saved);
  EXPECT_EQ(f.warnings.size(), 1u);
  // The failed save dropped what was kept, so this save escapes everything afresh and must still
  // match.
  big->write(now);
  EXPECT_EQ(f.blob->text, whole());
  EXPECT_TRUE(f.blob->piecesWellFormed);
}

}  // namespace
}  // namespace vostrelle::notes
