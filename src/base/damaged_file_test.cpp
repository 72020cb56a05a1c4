#include "base/damaged_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "base/test_support.h"

namespace vostrelle {
namespace {

// A damaged file goes to the first free name of ".damaged", ".damaged-2", ... beside it, a folder
// too; one that is not there stays where it is, and says why.
TEST(DamagedFile, IsSetAsideUnderTheFirstFreeName) {
  test::ScratchDirectory scratch;
  const std::string file = scratch / "state";
  for (const std::string& aside : {file + ".damaged", file + ".damaged-2", file + ".damaged-3"}) {
    if (aside.ends_with("-3")) {
      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    } else {
      replaceFileAtomically(file, asBytes(aside));
    }
    const SetAside done = setAsideDamaged(file);
    EXPECT_TRUE(done.moved);
    EXPECT_EQ(done.told, "it was set aside as " + aside);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(aside));
  }
  EXPECT_EQ(readFileIfExists(file + ".damaged-2"), toBytes(file + ".damaged-2"));
  const SetAside none = setAsideDamaged(file);
  EXPECT_FALSE(none.moved);
  EXPECT_EQ(none.told, "it could not be set aside (No such file or directory (errno 2))");
}

}  // namespace
}  // namespace vostrelle
