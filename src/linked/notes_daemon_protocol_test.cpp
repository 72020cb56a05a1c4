/*
 * Checks the daemon's JSON contract against the application's side. Configs the application may
 * write decode to the expected records. Malformed configs and key payloads are refused with
 * messages that never echo their input. The root key decodes afresh on each call, and status
 * replies keep their fixed key order. Helpers from the application's test records write configs
 * and read replies, so each round trip crosses both sides.
 */
#include "linked/notes_daemon_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"
#include "testing/notes_app_records.h"

namespace vostrelle::linked {
namespace {

using test::errorMessageOf;
using vostrelle::testing::readNotesStatus;
using vostrelle::testing::writeNotesConfig;
// A reference to the protocol's constexpr instance, so every test drives the same object the
// daemon uses.
constexpr const NotesDaemonJson& format = NotesDaemonProtocol::json;

TEST(NotesDaemonConfigTest, ReadsWhatTheApplicationWrites) {
  struct Case {
    std::string text;
    NotesDaemonConfig expected;
  };
  // The last case puts an unknown nested key first to show it is skipped wherever it sits; absent
  // notesFolder and developerMode fall back to nullopt and false.
  const Case cases[] = {
      {R"({"vaultDirectory":"/v"})", {"/v", std::nullopt, false}},
      {R"({"vaultDirectory":"/v","notesFolder":null,"developerMode":true})", {"/v", std::nullopt, true}},
      {R"({"vaultDirectory":"/v","notesFolder":"/n","developerMode":false})", {"/v", "/n", false}},
      {R"({"later":{"x":[1]},"vaultDirectory":"/v","notesFolder":"/n"})", {"/v", "/n", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(format.decodeConfig(c.text), c.expected) << c.text;
}

TEST(NotesDaemonConfigTest, RefusesWhatItCannotTakeWithoutQuotingIt) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Where an input holds a folder path, the exact expected message shows that only the record and
  // the key are named.
  const Case cases[] = {
      {R"({"developerMode":true,"notesFolder":"/secret-folder"})",
       "NotesDaemonConfig: missing required key \"vaultDirectory\""},
      {R"({"vaultDirectory":null})", "NotesDaemonConfig: \"vaultDirectory\" must be a string"},
      {R"({"vaultDirectory":"/v","developerMode":null})",
       "NotesDaemonConfig: \"developerMode\" must be true or false"},
      {R"({"vaultDirectory":"/v","notesFolder":7})", "NotesDaemonConfig: \"notesFolder\" must be a string"},
      {R"(["/secret-folder"])", "NotesDaemonConfig: not a JSON object"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorMessageOf([&] { format.decodeConfig(c.text); }), c.message) << c.text;
  // An unterminated object: the parser's wording is not pinned down, so the test only requires
  // some error that omits the path.
  const std::string notJson =
      errorMessageOf([&] { format.decodeConfig("{\"vaultDirectory\":\"/secret-folder\""); });
  EXPECT_NE(notJson, test::kNoError);
  EXPECT_EQ(notJson.find("secret-folder"), std::string::npos) << notJson;
}

TEST(NotesDaemonConfigTest, IsWrittenWithEveryKey) {
  // A nullopt folder still appears as an explicit null, since every field is written.
  EXPECT_EQ(writeNotesConfig(NotesDaemonConfig{"/v", std::nullopt, false}),
            R"({"vaultDirectory":"/v","notesFolder":null,"developerMode":false})");
}

TEST(NotesDaemonKeyTest, DecodesTheRootKeyAfreshOnEachCall) {
  // RFC 4648, section 10.
  const auto key = format.decodeKey(R"({"rootKey":"Zm9vYmFy","keepInKeychain":true,"more":1})");
  EXPECT_TRUE(key.keepInKeychain);
  // Zeroing the first result leaves the second intact, so each call must hand back its own buffer
  // rather than shared storage.
  auto first = key.rootKeyBytes();
  const auto second = key.rootKeyBytes();
  EXPECT_EQ(first, toSecret(asBytes("foobar")));
  std::fill(first.begin(), first.end(), 0);
  EXPECT_EQ(second, toSecret(asBytes("foobar")));
}

TEST(NotesDaemonKeyTest, RefusalsNeverQuoteTheKey) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"rootKey":"c2VjcmV0LWtleQ=="})", "NotesDaemonKey: missing required key \"keepInKeychain\""},
      {R"({"rootKey":null,"keepInKeychain":false})", "NotesDaemonKey: \"rootKey\" must be a string"},
      {R"({"rootKey":"c2VjcmV0LWtleQ==","keepInKeychain":null})",
       "NotesDaemonKey: \"keepInKeychain\" must be true or false"},
      {R"({"rootKey":"c2VjcmV0LWtleQ==","keepInKeychain":"yes"})",
       "NotesDaemonKey: \"keepInKeychain\" must be true or false"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorMessageOf([&] { format.decodeKey(c.text); }), c.message) << c.text;
  // One text stops after a comma and the other has trailing text after the object; both must fail
  // without the key text in the message.
  for (const std::string text :
       {R"({"rootKey":"c2VjcmV0LWtleQ==",)", R"({"rootKey":"c2VjcmV0LWtleQ=="} x)"}) {
    const std::string message = errorMessageOf([&] { format.decodeKey(text); });
    EXPECT_NE(message, test::kNoError);
    EXPECT_EQ(message.find("c2VjcmV0"), std::string::npos) << message;
  }
}

TEST(NotesDaemonKeyTest, RootKeyTextMustBeStrictPaddedBase64) {
  // An escaped newline that the JSON reader turns into a real one, missing padding, short padding,
  // an inner space and a URL-safe alphabet character.
  for (const std::string rootKey : {"c2VjcmV0\\nLWtleQ==", "c2VjcmV0LWtleQ",
                                    "c2VjcmV0LWtleQ=", "c2VjcmV0 LWtleQ==", "c2VjcmV0-WtleQ=="}) {
    // The payload itself decodes; the Base64 check happens only in rootKeyBytes, so the refusal is
    // looked for there.
    const auto key = format.decodeKey(R"({"rootKey":")" + rootKey + R"(","keepInKeychain":false})");
    const std::string message = errorMessageOf([&] { key.rootKeyBytes(); });
    EXPECT_NE(message, test::kNoError) << rootKey;
    EXPECT_EQ(message.find("c2Vj"), std::string::npos) << message;
  }
}

TEST(NotesDaemonStateTest, WritesItsSevenKeysInOrderNullsIncluded) {
  // Positional initialisation follows the declared field order; both vectors stay empty, so
  // neither of the daemon's own keys is written.
  const NotesDaemonState noKey{false, false, false, false, std::nullopt, "no key", std::nullopt};
  const std::string text = format.encode(noKey);
  EXPECT_EQ(text, R"({"hasKey":false,"keyFromKeychain":false,"keptInKeychain":false,"appSyncing":false,)"
                  R"("lastSyncAtMillis":null,"lastOutcome":"no key","notesFolder":null})");
  EXPECT_EQ(readNotesStatus(text), noKey);
  const NotesDaemonState synced{true, true, true, true, 1765584000123, "wrote 3, merged 1", "/home/u/Notes"};
  EXPECT_EQ(readNotesStatus(format.encode(synced)), synced);
  // A reply holding only the four booleans reads with the three optionals as nullopt.
  EXPECT_EQ(
      readNotesStatus(R"({"hasKey":true,"keyFromKeychain":false,"keptInKeychain":false,"appSyncing":false})"),
      (NotesDaemonState{true, false, false, false, std::nullopt, std::nullopt, std::nullopt}));
}

// The files of the daemon's own found damaged follow the seven keys, only where there are any.
TEST(NotesDaemonStateTest, NamesFilesOfItsOwnFoundDamagedAfterTheSevenKeys) {
  // The eighth initialiser fills ownFilesDamaged; lanesWaiting stays empty and is therefore left
  // out of the text.
  const NotesDaemonState damaged{
      false,        false,
      false,        false,
      std::nullopt, "nothing new",
      std::nullopt, {"Notes: the journal of notes written /s/notes-written is empty; ..."}};
  const std::string text = format.encode(damaged);
  EXPECT_EQ(text,
            R"({"hasKey":false,"keyFromKeychain":false,"keptInKeychain":false,"appSyncing":false,)"
            R"("lastSyncAtMillis":null,"lastOutcome":"nothing new","notesFolder":null,)"
            R"("ownFilesDamaged":["Notes: the journal of notes written /s/notes-written is empty; ..."]})");
  EXPECT_EQ(readNotesStatus(text), damaged);
}

// A lane that waits is told after the seven keys, under a key of the daemon's own, which a reader
// that knows only the seven skips.
TEST(NotesDaemonStateTest, TellsTheLanesThatWaitAfterItsSevenKeys) {
  NotesDaemonState waiting{true, false, false, false, 1765584000123, "nothing new", std::nullopt};
  // Only lanesWaiting is non-empty here, so it alone follows the seven keys, with its fields in
  // declared order.
  waiting.lanesWaiting.push_back(LaneWait{"device-b", 4, 1765584000000});
  const std::string text = format.encode(waiting);
  EXPECT_EQ(text, R"({"hasKey":true,"keyFromKeychain":false,"keptInKeychain":false,"appSyncing":false,)"
                  R"("lastSyncAtMillis":1765584000123,"lastOutcome":"nothing new","notesFolder":null,)"
                  R"("lanesWaiting":[{"lane":"device-b","from":4,"sinceMillis":1765584000000}]})");
  EXPECT_EQ(readNotesStatus(text), waiting);
}

}  // namespace
}  // namespace vostrelle::linked
