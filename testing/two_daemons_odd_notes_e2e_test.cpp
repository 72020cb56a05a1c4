// Notes the system cannot carry, or carries only with care: a name that is not UTF-8, a name
// near the file system's limit, a note too big for one envelope, a conflict copy whose first name
// is taken or would be too long. What cannot be carried is skipped and named; every other note
// goes on, and both devices end in step with no line lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/relay/http_relay_client.h"
#include "two_daemons.h"

namespace vostrelle::testing {
namespace {

// A name of `bytes` bytes ending in ".md", of `unit` repeated (cut to whole units) and "x"s.
std::string nameOf(std::size_t bytes, const std::string& unit = "n") {
  std::string name;
  while (name.size() + unit.size() + 3 <= bytes) name += unit;
  while (name.size() + 3 < bytes) name += "x";
  return name + ".md";
}

// Runs both sides, A first, at most four times each, until `done` holds: runs the watch of
// "Events" asks for may land between the ones asked for here, so a step is judged by the notes
// it leaves. `told` gets what A's runs told.
bool runUntil(Device& a, Device& b, const std::function<bool()>& done,
              std::vector<std::string>* told = nullptr) {
  for (int round = 0; round < 4 && !done(); ++round) {
    const std::string outcome = a.sync();
    if (told) told->push_back(outcome);
    b.sync();
  }
  return done();
}

bool logged(Device& device, const std::string& text) {
  return device.process().standardOutput().find(text) != std::string::npos;
}

// Whether any run the device logged the outcome of told `part`. What `sync()` reports of the notes
// skipped is the last run's, and a run that looks at no note (the interval's, or one a request was
// merged into) tells none skipped; every run that checked the notes told it.
bool anyRunTold(Device& device, const std::string& part) {
  const auto outcomes = runOutcomes(device.process().standardOutput(), 0);
  return std::any_of(outcomes.begin(), outcomes.end(),
                     [&](const RunOutcomeLine& line) { return line.text.find(part) != std::string::npos; });
}

struct OddName {
  const char* label;
  std::string name;
  bool carried;
};

void PrintTo(const OddName& odd, std::ostream* out) {
  *out << odd.label;
}

class OddNameOnA : public TwoDaemons, public ::testing::WithParamInterface<OddName> {};

// A note of the name on A beside an ordinary one: the ordinary one reaches B, and so does the
// odd one where it can be carried; one that cannot is skipped and named on every full check, and
// edits of the other notes still reach B, before and after it is removed.
TEST_P(OddNameOnA, IsCarriedOrSkippedAndNamedWhileTheOtherNotesGoOn) {
  const OddName& odd = GetParam();
  writeFile(a->event() / "agenda.md", "Soup\n");
  writeFile(a->event() / odd.name, "Odd\n");
  std::map<std::string, std::string> expected{{"agenda.md", "Soup\n"}};
  if (odd.carried) expected[odd.name] = "Odd\n";
  std::vector<std::string> told;
  EXPECT_TRUE(runUntil(
      *a, *b, [&] { return b->notes() == expected; }, &told));
  EXPECT_EQ(anyRunTold(*a, "skipped 1"), !odd.carried) << ::testing::PrintToString(told);
  EXPECT_EQ(logged(*a, "WARNING [CalendarSharing/in] Notes: skipped \"Team lunch/"), !odd.carried);

  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  EXPECT_TRUE(runUntil(*a, *b, [&] { return b->notes().at("agenda.md") == "Soup\nBread\n"; }));

  if (odd.carried) {
    // B edits it in turn: it comes back to A under its name.
    writeFile(b->event() / odd.name, "Odd\nEven\n");
    EXPECT_TRUE(runUntil(*b, *a, [&] { return readFile(a->event() / odd.name) == "Odd\nEven\n"; }));
  } else {
    fs::remove(a->event() / odd.name);
    writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
    EXPECT_TRUE(runUntil(*a, *b, [&] { return b->notes().at("agenda.md") == "Soup\nBread\nCheese\n"; }));
  }
  EXPECT_EQ(a->notes(), b->notes());
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, OddNameOnA,
    ::testing::Values(
        // Saved from a program that writes names in another encoding.
        OddName{"NotUtf8", "bad\xff\xfe.md", false},
        // A name cut inside a character.
        OddName{"CutCharacter", "caf\xc3.md", false},
        // The longest names the file system takes, of one-byte and of two-byte characters.
        OddName{"Ascii250Bytes", nameOf(250), true}, OddName{"Ascii255Bytes", nameOf(255), true},
        OddName{"Accented250Bytes", nameOf(250, "\xc3\xa9"), true},
        // A user's copy of a note.
        OddName{"CopyOfANote", "agenda copy.md", true}),
    [](const ::testing::TestParamInfo<OddName>& each) { return std::string(each.param.label); });

// Both devices make the same note with different text before either syncs, so that B keeps both:
// B's text goes to a conflict copy beside the note. Where the copy's first name is taken (by
// anything, a link to nowhere included) or would be too long, the copy goes to another free name
// that fits; both devices end in step holding both texts.
struct ConflictCopy {
  const char* label;
  std::string note;
  // Done in B's event folder before the conflict.
  std::function<void(const fs::path& folder)> prepare;
  std::string copy;  // where B's text lands
  // Prepared, and no note: left out where the folders are compared.
  std::optional<std::string> noNote;
};

void PrintTo(const ConflictCopy& each, std::ostream* out) {
  *out << each.label;
}

class ConflictCopyOnB : public TwoDaemons, public ::testing::WithParamInterface<ConflictCopy> {};

TEST_P(ConflictCopyOnB, IsMadeUnderAFreeNameThatFitsAndBothDevicesMeet) {
  const ConflictCopy& each = GetParam();
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  each.prepare(b->event());
  const auto before = b->notes();
  writeFile(a->event() / each.note, "From A\n");
  writeFile(b->event() / each.note, "From B\n");
  EXPECT_TRUE(runUntil(*a, *b, [&] { return readFile(b->event() / each.copy) == "From B\n"; }));
  EXPECT_EQ(readFile(b->event() / each.note), "From A\n");
  const auto notesOfB = [&] {
    auto notes = b->notes();
    if (each.noNote) notes.erase(*each.noNote);
    return notes;
  };
  for (int round = 0; round < 4 && a->notes() != notesOfB(); ++round) {
    a->sync();
    b->sync();
  }
  EXPECT_EQ(a->notes(), notesOfB());
  EXPECT_EQ(a->notes().at(each.copy), "From B\n");
  EXPECT_EQ(a->notes().at(each.note), "From A\n");
  for (const auto& [name, text] : before) EXPECT_EQ(b->notes().at(name), text) << name;
  if (each.noNote) {
    EXPECT_FALSE(fs::is_regular_file(a->event() / *each.noNote));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, ConflictCopyOnB,
    ::testing::Values(
        // The user kept an earlier copy.
        ConflictCopy{"FirstNameIsAnEarlierCopy", "plan.md",
                     [](const fs::path& folder) { writeFile(folder / "plan (conflict).md", "Earlier\n"); },
                     "plan (conflict 2).md", std::nullopt},
        ConflictCopy{"FirstNameIsALinkToNowhere", "plan.md",
                     [](const fs::path& folder) {
                       fs::create_symlink("/nonexistent/plan.md", folder / "plan (conflict).md");
                     },
                     "plan (conflict 2).md", "plan (conflict).md"},
        ConflictCopy{"FirstNameIsAFolder", "plan.md",
                     [](const fs::path& folder) { fs::create_directories(folder / "plan (conflict).md"); },
                     "plan (conflict 2).md", "plan (conflict).md"},
        // " (conflict).md" after the 247 bytes before ".md" would make 261: they are cut to fit.
        ConflictCopy{"WouldBeTooLong", nameOf(250), [](const fs::path&) {},
                     nameOf(250).substr(0, 255 - 14) + " (conflict).md", std::nullopt},
        // Cut on a character's boundary, never inside one.
        ConflictCopy{"WouldBeTooLongAndCutsACharacter", nameOf(250, "\xc3\xa9"), [](const fs::path&) {},
                     nameOf(250, "\xc3\xa9").substr(0, 255 - 14 - 1) + " (conflict).md", std::nullopt}),
    [](const ::testing::TestParamInfo<ConflictCopy>& each) { return std::string(each.param.label); });

// A note of `bytes` bytes beside an ordinary one: one an envelope holds reaches B; one it does
// not is skipped and named, and never sealed, so edits of every other note still reach B, also
// once the big one is removed and the daemon started again.
struct BigNote {
  const char* label;
  std::size_t bytes;
  bool carried;
  // Made by giving a small note that size: a file that holds nothing but claims it, as a sparse
  // file or a file system that tells its sizes wrongly does.
  bool sparse = false;
};

void PrintTo(const BigNote& each, std::ostream* out) {
  *out << each.label;
}

class BigNoteOnA : public TwoDaemons, public ::testing::WithParamInterface<BigNote> {};

TEST_P(BigNoteOnA, IsCarriedOrSkippedAndTheOtherNotesGoOn) {
  const BigNote& each = GetParam();
  std::string big(each.sparse ? 0 : each.bytes, 'b');
  for (std::size_t at = 79; at < big.size(); at += 80) big[at] = '\n';
  writeFile(a->event() / "agenda.md", "Soup\n");
  if (each.sparse) {
    writeFile(a->event() / "big.md", "Soup\n");
    fs::resize_file(a->event() / "big.md", each.bytes);
  } else {
    writeFile(a->event() / "big.md", big);
  }
  std::map<std::string, std::string> shared{{"agenda.md", "Soup\n"}};
  if (each.carried) shared["big.md"] = big;
  std::vector<std::string> told;
  EXPECT_TRUE(runUntil(
      *a, *b, [&] { return b->notes() == shared; }, &told));
  EXPECT_EQ(anyRunTold(*a, "skipped 1"), !each.carried) << ::testing::PrintToString(told);
  EXPECT_EQ(logged(*a, "WARNING [CalendarSharing/in] Notes: skipped \"Team lunch/big.md\""), !each.carried);
  const auto reaches = [&](const std::map<std::string, std::string>& expected) {
    return runUntil(*a, *b, [&] { return b->notes() == expected; });
  };

  fs::remove(a->event() / "big.md");
  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  EXPECT_TRUE(reaches({{"agenda.md", "Soup\nBread\n"}}));
  a->stop();
  a->start();
  writeFile(a->event() / "agenda.md", "Soup\nBread\nCheese\n");
  EXPECT_TRUE(reaches({{"agenda.md", "Soup\nBread\nCheese\n"}}));
  EXPECT_EQ(a->notes(), b->notes());
  EXPECT_FALSE(logged(*a, "could not read our own lane back"));
  EXPECT_FALSE(logged(*b, "exceeds the"));
}

INSTANTIATE_TEST_SUITE_P(
    TwoDaemons, BigNoteOnA,
    // A note's line feeds take two bytes each in its change: these notes,
    // of lines of 80 bytes, need 81 for every 80 of their text.
    ::testing::Values(BigNote{"EightMiB", std::size_t{8} << 20, true},
                      BigNote{"JustUnderTheLimitOnceEscaped", 16'560'000, true},
                      BigNote{"UnderSixteenMiBButOverOnceEscaped", 16'700'000, false},
                      BigNote{"SixteenMiB", std::size_t{16} << 20, false},
                      BigNote{"FortyMiB", std::size_t{40} << 20, false},
                      // One byte more than a note is read at, and a
                      // file that claims far more than any text holds.
                      BigNote{"PastWhatANoteIsReadAt", (std::size_t{64} << 20) + 1, false},
                      BigNote{"ATebibyteThatIsNotThere", std::size_t{1} << 40, false, true}),
    [](const ::testing::TestParamInfo<BigNote>& each) { return std::string(each.param.label); });

// A note an older version shared over the envelope limit (it sealed without looking) lies on the
// relay in a's lane with a later note after it, while a's vault holds neither, as a vault put back
// from before them would: a reads its own lane back past it and goes on from its end, b reads past
// it too, both name its lane and seq in a WARNING, and every later edit of either reaches the other.
TEST_F(TwoDaemons, ANoteAnOlderVersionSharedOverTheEnvelopeLimitStopsNoDevice) {
  writeFile(a->event() / "agenda.md", "Soup\n");
  ASSERT_TRUE(settle());
  a->stop();
  std::string big(16'700'000, 'b');
  for (std::size_t at = 79; at < big.size(); at += 80) big[at] = '\n';
  const auto sealed =
      vaults->sealedByAnOlderVersion(0, "event-1", {{"big.md", big}, {"after.md", "After\n"}});
  ASSERT_GT(sealed.front().serialisedSize(), kiv::envelope::LaneEnvelope::kMaxSize);
  sharing::relay::HttpRelayClient client(std::make_shared<HttpClient>(), relay.baseUrl(), vaults->slotId());
  ASSERT_TRUE(client.uploadBatch(sealed.front().lane(), sealed.front().seq(), sealed));
  a->start();

  writeFile(a->event() / "agenda.md", "Soup\nBread\n");
  const std::map<std::string, std::string> all{
      {"agenda.md", "Soup\nBread\n"}, {"big.md", big}, {"after.md", "After\n"}};
  EXPECT_TRUE(runUntil(*a, *b, [&] { return a->notes() == all && b->notes() == all; }));
  writeFile(b->event() / "agenda.md", "Soup\nBread\nCheese\n");
  EXPECT_TRUE(runUntil(*b, *a, [&] { return a->notes().at("agenda.md") == "Soup\nBread\nCheese\n"; }));
  writeFile(a->event() / "after.md", "After\nAll\n");
  EXPECT_TRUE(runUntil(*a, *b, [&] { return b->notes().at("after.md") == "After\nAll\n"; }));
  EXPECT_EQ(a->notes(), b->notes());

  const std::string named = "Mailbox: " + sealed.front().lane() + " seq " +
                            std::to_string(sealed.front().seq()) + " is an envelope of " +
                            std::to_string(sealed.front().serialisedSize()) + " bytes";
  EXPECT_TRUE(logged(*a, named));
  EXPECT_TRUE(logged(*b, named));
  EXPECT_FALSE(logged(*a, "could not read our own lane back"));
  EXPECT_FALSE(logged(*a, "replacing the relay's copy"));
  EXPECT_FALSE(logged(*b, "cannot be read past"));
}

}  // namespace
}  // namespace vostrelle::testing
