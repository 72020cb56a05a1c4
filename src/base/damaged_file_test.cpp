#include "base/damaged_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// Where every name up to ".damaged-999" is taken, nothing is replaced: the file stays, and says
// why. A name whose length the file system refuses is said so at once, not taken for one in use.
TEST(DamagedFile, NeverReplacesWhatIsSetAsideAlready) {
  test::ScratchDirectory scratch;
  const std::string file = scratch / "state";
  replaceFileAtomically(file, asBytes("damaged again"));
  replaceFileAtomically(file + ".damaged", asBytes("first"));
  for (int n = 2; n <= 999; ++n)
    replaceFileAtomically(file + ".damaged-" + std::to_string(n), asBytes("kept"));
  const SetAside none = setAsideDamaged(file);
  EXPECT_FALSE(none.moved);
  EXPECT_EQ(none.told, "it could not be set aside (every name from " + file + ".damaged to " + file +
                           ".damaged-999 is taken)");
  EXPECT_EQ(readFileIfExists(file), toBytes("damaged again"));
  EXPECT_EQ(readFileIfExists(file + ".damaged-999"), toBytes("kept"));

  const std::string longest = scratch / std::string(250, 'n');
  replaceFileAtomically(longest, asBytes("x"));
  const SetAside refused = setAsideDamaged(longest);
  EXPECT_FALSE(refused.moved);
  EXPECT_EQ(refused.told, "it could not be set aside (File name too long (errno 36))");
  EXPECT_TRUE(std::filesystem::exists(longest));
}

// A state file is read only where it is a plain file no larger than its bound; a named pipe
// answers at once, and it, a folder and a file over the bound (a sparse one, which costs nothing
// to make) are set aside; a missing one is just missing.
TEST(DamagedFile, AnOwnFileIsReadOnlyWhenPlainAndWithinItsBound) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::function<void(const std::string&)> make;
    OwnFile::State state;
    std::string told;
  };
  const Case cases[] = {
      {"plain", [](const std::string& file) { replaceFileAtomically(file, asBytes("kept\n")); },
       OwnFile::State::Read, ""},
      {"at the bound",
       [](const std::string& file) { replaceFileAtomically(file, asBytes(std::string(64, 'x'))); },
       OwnFile::State::Read, ""},
      {"missing", [](const std::string&) {}, OwnFile::State::Missing, ""},
      {"a named pipe", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       OwnFile::State::SetAside, "is no plain file; it was set aside as "},
      {"a folder", [](const std::string& file) { fs::create_directories(fs::path(file) / "inside"); },
       OwnFile::State::SetAside, "is no plain file; it was set aside as "},
      {"one byte over",
       [](const std::string& file) { replaceFileAtomically(file, asBytes(std::string(65, 'x'))); },
       OwnFile::State::SetAside,
       "is larger than 64 bytes, more than it is ever written; it was set aside as "},
      {"sparse, 3 GiB",
       [](const std::string& file) {
         std::ofstream(file).close();
         fs::resize_file(file, std::uintmax_t{3} << 30);
       },
       OwnFile::State::SetAside,
       "is larger than 64 bytes, more than it is ever written; it was set aside as "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ScratchDirectory scratch;
    const std::string file = scratch / "state";
    c.make(file);
    const OwnFile read = readOwnFile(file, 64);
    EXPECT_EQ(read.state, c.state);
    if (c.state == OwnFile::State::SetAside) {
      EXPECT_EQ(read.told, c.told + file + ".damaged");
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    } else {
      EXPECT_EQ(read.told, "");
    }
    if (c.state == OwnFile::State::Read) {
      EXPECT_EQ(toBytes(read.text), *readFileIfExists(file));
    }
  }
}

}  // namespace
}  // namespace vostrelle
