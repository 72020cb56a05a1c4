/*
 * Checks the layout helpers against worked inputs: title cleaning at the byte limit and with dots,
 * NUL and bad UTF-8. It also covers accepted and refused note paths, front matter lines, and the
 * listing and walks over an in-memory tree.
 */
#include "notes/notes_layout.h"

#include <gtest/gtest.h>

namespace vostrelle::notes {
namespace {

struct SanitiseCase {
  std::string name;
  std::string expected;
};

TEST(NotesLayout, SanitiseCases) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string twoByte = "\xC3\xA9";  // é
  // Sixty copies of the two-byte é fill exactly 120 bytes; one more makes 122, which must cut back
  // to sixty without splitting a character.
  std::string sixty, sixtyOne;
  for (int i = 0; i < 60; ++i) sixty += twoByte;
  sixtyOne = sixty + twoByte;
  const std::vector<SanitiseCase> cases = {
      {"  Lunch: a/b?  ", "Lunch_ a_b_"},
      {" \t\n ", ""},
      {"", ""},
      {"\\/:*?\"<>|", "_________"},
      {".hidden #1 100% caf\xC3\xA9 \x01", ".hidden #1 100% caf\xC3\xA9 \x01"},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(119, 'a') + " b", std::string(119, 'a')},
      {sixty, sixty},
      {sixtyOne, sixty},
      {std::string(117, 'a') + emoji + "tail", std::string(117, 'a')},
      {std::string(116, 'a') + " " + emoji, std::string(116, 'a')},
      {"\xE3\x80\x80 x \xE3\x80\x80", "x"},  // ideographic spaces
      // Names that would address the folder itself or its parent.
      {".", "_"},
      {"..", "__"},
      {" .. ", "__"},
      {"...", "..."},
      {std::string("a\0b", 3), "a_b"},
      {"\xff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotesLayout::sanitise(c.name), c.expected) << c.name;
}

// A million bytes plus a trailing space: the space is trimmed first, then the single forward walk
// cuts at 120.
TEST(NotesLayout, SanitiseCutsAVeryLongTitle) {
  // Its cost is measured in bench/notes_bench.cpp.
  EXPECT_EQ(NotesLayout::sanitise(std::string(1'000'000, 'x') + " "), std::string(120, 'x'));
}

TEST(NotesLayout, SafeNotePaths) {
  for (const char* ok :
       {"Description.md", "a/b/c.md", ".templates/Description.md", "a b/..c.md", "x..", "..."}) {
    EXPECT_TRUE(isSafeNotePath(ok)) << ok;
  }
  std::string deep;
  // Ten thousand components, far over the 32 allowed; the 256 'n' below is one component but
  // passes the 255-byte limit.
  for (int i = 0; i < 10'000; ++i) deep += "a/";
  for (const std::string& bad :
       {std::string("../x.md"), std::string("/etc/passwd"), std::string("."), std::string(".."),
        std::string("a//b"), std::string("a/./b"), std::string("a/"), std::string(""), std::string("a\0b", 3),
        deep + "x.md", std::string(256, 'n')}) {
    EXPECT_FALSE(isSafeNotePath(bad)) << bad.substr(0, 40);
  }
}

TEST(NotesLayout, FrontMatterLines) {
  // "k: \r" is accepted because only a line feed is refused in the value, not a carriage return.
  for (const char* ok : {"event_id: abc", "a: b", "x_y: z z", "k: \r"})
    EXPECT_TRUE(NotesWindow::isFrontMatterLine(ok)) << ok;
  for (const char* bad : {"Event_id: a", "event_id:a", "event_id: ", "1a: b", ": b", " a: b", "a: b\nc"}) {
    EXPECT_FALSE(NotesWindow::isFrontMatterLine(bad)) << bad;
  }
}

TEST(NotesLayout, WalksAndListings) {
  auto root = MemoryNotesFolder::make("root");
  EXPECT_TRUE(documentsBelow(*root, "").empty());
  root->makeDocument("b.md");
  // These are made out of order, yet the listing below expects a.md before b.md, then the
  // subfolder's document.
  root->makeDocument("a.md");
  root->makeFolder("x")->makeDocument("c.md");
  std::vector<std::string> paths;
  for (const auto& [path, document] : documentsBelow(*root, "")) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "b.md", "x/c.md"}));

  root->makeFolder("y");
  EXPECT_EQ(folderAt(root, {}), root);
  // The walk finds nothing at "missing" and returns null without reaching "x".
  EXPECT_EQ(folderAt(root, {"missing", "x"}), nullptr);
  auto made = makeFolderAt(root, {"p", "q", "r"});
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "r");
  EXPECT_EQ(folderAt(root, {"p", "q", "r"}), made);
  EXPECT_EQ(splitPath("/a//b"), (std::vector<std::string>{"", "a", "", "b"}));
}

}  // namespace
}  // namespace vostrelle::notes
