// A note taken back to an earlier text: by an undo of the last version, or by an "Events" folder
// put back from a backup. Each side keeps what the user did last, and no copy is made where it
// is clear which side changed.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// A note goes one version forward on one device and, on A, back to the text it was made from:
// the line just added taken out again, or a note that began empty emptied. The undo is A's own
// edit: A shares it, and B takes it, on a note of its own each time.
TEST_F(TwoDaemons, AnUndoOneVersionBackIsSharedNotWrittenOver) {
  struct Case {
    const char* name;
    const char* note;
    std::string first, then;
    bool partnerAdds;  // the later version is B's rather than A's
  };
  const Case cases[] = {
      {"A removes the line it just added", "own.md", "Soup\n", "Soup\nBread\n", false},
      {"A removes the line B just added", "partner.md", "Soup\n", "Soup\nTea\n", true},
      {"A empties again a note that began empty", "empty.md", "", "Noon at the corner\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(a->event() / c.note, c.first);
    EXPECT_EQ(a->sync(), "shared 1");
    EXPECT_EQ(b->sync(), "wrote 1");
    if (c.partnerAdds) {
      writeFile(b->event() / c.note, c.then);
      EXPECT_EQ(b->sync(), "shared 1");
      EXPECT_EQ(a->sync(), "wrote 1");
    } else {
      writeFile(a->event() / c.note, c.then);
      EXPECT_EQ(a->sync(), "shared 1");
      EXPECT_EQ(b->sync(), "wrote 1");
    }

    writeFile(a->event() / c.note, c.first);
    EXPECT_EQ(a->sync(), "shared 1");
    EXPECT_EQ(a->notes().at(c.note), c.first);
    EXPECT_EQ(b->sync(), "wrote 1");
    EXPECT_EQ(b->notes().at(c.note), c.first);
    EXPECT_EQ(a->sync(), "nothing new");
    EXPECT_EQ(a->notes().at(c.note), c.first);
  }
  EXPECT_EQ(a->notes(), b->notes());
}

// A's "Events" goes back to a copy taken while both sides were in step, and meanwhile (A's daemon
// stopped) B deleted one of its notes and edited another twice. A follows B: the deleted note
// goes and stays deleted on both sides, the edit lands without a conflict copy, and the note
// nobody touched is kept.
TEST_F(TwoDaemons, AnEventsFolderPutBackFromABackupFollowsWhatThePartnerDidSince) {
  writeFile(a->event() / "gone.md", "Old plan\n");
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / "kept.md", "Noon\n");
  EXPECT_EQ(a->sync(), "shared 3");
  EXPECT_EQ(b->sync(), "wrote 3");
  // A learns that B holds its notes.
  EXPECT_EQ(a->sync(), "nothing new");

  a->stop();
  const fs::path events = fs::path(a->notesFolder()) / "Events", backup = dir / "events-backup";
  fs::copy(events, backup, fs::copy_options::recursive);
  fs::remove(b->event() / "gone.md");
  EXPECT_EQ(b->sync(), "shared 1");
  for (const char* text : {"Soup\nBread\n", "Soup\nBread\nCheese\n"}) {
    writeFile(b->event() / "agenda.md", text);
    EXPECT_EQ(b->sync(), "shared 1");
  }
  fs::remove_all(events);
  fs::copy(backup, events, fs::copy_options::recursive);
  a->start();

  const std::map<std::string, std::string> expected{{"agenda.md", "Soup\nBread\nCheese\n"},
                                                    {"kept.md", "Noon\n"}};
  for (int run = 0; run < 3 && a->notes() != expected; ++run) a->sync();
  EXPECT_EQ(a->notes(), expected);
  EXPECT_EQ(a->sync(), "nothing new");
  EXPECT_EQ(b->sync(), "nothing new");
  EXPECT_EQ(b->notes(), expected);
  a->stop();
  a->start();
  EXPECT_EQ(a->sync(), "nothing new");
  EXPECT_EQ(a->notes(), expected);
}

}  // namespace
}  // namespace vostrelle::testing
