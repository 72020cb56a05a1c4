// A note taken back to an earlier text by an undo of the last version: each side keeps what the
// user did last.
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

}  // namespace
}  // namespace vostrelle::testing
