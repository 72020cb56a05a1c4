/*
 * Tests the preference contract against the sealed vault, the in-memory store and the swappable
 * wrapper. The checks cover record naming, compatibility with records from the desktop
 * application, absent and empty values, strict parsing of the Boolean, errors thrown on failed
 * writes, backing swaps, detection of unreadable records and the JSON map forms. Vault wires a
 * memory storage, a sealed store and sealed preferences together, so tests can inspect raw records
 * or insert them directly.
 */
#include "sharing/storage/sharing_preferences.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/test_support.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/storage/test_support.h"
#include "sharing/storage/testdata/vault_vectors.h"

namespace vostrelle::sharing::storage {
namespace {

using sealed::SealedSharingPreferences;
using testing::FaultyStorage;
using testing::MemoryStorage;
using testing::vaultStore;
using testing::vaultVector;
using vostrelle::test::errorMessageOf;
using BytesKey = SharingPreferences::BytesKey;
using TextKey = SharingPreferences::TextKey;

// The members are initialised in declaration order, so storage exists before store wraps it and
// store exists before preferences uses it; reordering them would hand a null pointer along.
struct Vault {
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::shared_ptr<sealed::SealedStore> store = vaultStore(storage);
  SealedSharingPreferences preferences{store};

  void putText(const std::string& record, std::string_view text) {
    ASSERT_TRUE(store->put(record, asBytes(text)));
  }
  // Looks up the storage key derived by keyFor, not the record name, because the sealed store
  // saves each record under its own key.
  bool holds(const std::string& record) const { return storage->records.contains(store->keyFor(record)); }
};

TEST(SharingPreferences, EveryPropertyHasItsOwnRecord) {
  const std::vector<std::string_view> texts = {
      "calendar_id",    "partner_name",        "member_names",        "own_name",      "own_name_said_at",
      "own_name_asked", "retired_relay_slots", "member_last_seen",    "co_device_ids", "linked_devices",
      "relay_removal",  "sharing_tier",        "partner_acked_marks", "relay_base_url"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The cast from i relies on TextKey enumerators running 0..13 in the same order as this list.
    EXPECT_EQ(SharingPreferences::recordOf(static_cast<TextKey>(i)), texts[i]);
  }
  EXPECT_EQ(SharingPreferences::recordOf(BytesKey::DeviceIdentity), "device_identity");
  EXPECT_EQ(SharingPreferences::recordOf(BytesKey::MembershipLog), "membership_log");

  // Each property lands in its record and reads back from it alone.
  Vault vault;
  for (std::size_t i = 0; i < texts.size(); ++i)
    vault.preferences.setText(static_cast<TextKey>(i), std::string(texts[i]));
  vault.preferences.setDeviceIdentity(Bytes{1, 2});
  vault.preferences.setMembershipLog(Bytes{3});
  vault.preferences.setSyncServerChosenExplicitly(true);
  // There are 14 texts, 2 byte properties and the Boolean, so 17 records, one for each property.
  EXPECT_EQ(vault.storage->records.size(), texts.size() + 3);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(vault.store->get(std::string(texts[i])), toSecret(asBytes(texts[i])));
  }
  EXPECT_EQ(vault.preferences.deviceIdentity(), (Bytes{1, 2}));
  EXPECT_EQ(vault.preferences.membershipLog(), (Bytes{3}));
  EXPECT_EQ(vault.store->get("sync_server_chosen_explicitly"), toSecret(asBytes("true")));
}

TEST(SharingPreferences, ReadsTheDesktopApplicationsRecords) {
  auto storage = std::make_shared<MemoryStorage>();
  for (const char* record :
       {"calendar_id", "member_names", "sync_server_chosen_explicitly", "partner_name"}) {
    const auto& v = vaultVector(record);
    // The vector's sealed text is placed raw under its storage key, bypassing the store, so the
    // preferences must open records sealed elsewhere.
    storage->records[std::string(v.storageKey)] = std::string(v.sealedText);
  }
  SealedSharingPreferences preferences(vaultStore(storage));
  EXPECT_EQ(preferences.calendarId(), "cal-1");
  EXPECT_EQ(preferences.partnerName(), "");
  EXPECT_TRUE(preferences.syncServerChosenExplicitly());
  EXPECT_EQ(MemberNames::decode(preferences.memberNames()), (MemberNames::Map{{"m1", "Ann"}}));
}

TEST(SharingPreferences, AbsentRemovesEmptyStaysAndTheBooleanIsExact) {
  Vault vault;
  vault.preferences.setCalendarId("cal-1");
  vault.preferences.setCalendarId(std::nullopt);
  // Writing nullopt deletes the record, whereas an empty string stays a present value.
  EXPECT_FALSE(vault.holds("calendar_id"));
  EXPECT_EQ(vault.preferences.calendarId(), std::nullopt);

  vault.preferences.setOwnName("");
  EXPECT_EQ(vault.preferences.ownName(), "");

  // Only the exact text "true" reads as true; case changes, trailing space, "1" and empty text all
  // read false.
  for (const char* text : {"TRUE", "true ", "True", "1", ""}) {
    vault.putText("sync_server_chosen_explicitly", text);
    EXPECT_FALSE(vault.preferences.syncServerChosenExplicitly()) << text;
  }
  vault.preferences.setSyncServerChosenExplicitly(false);
  EXPECT_EQ(vault.store->get("sync_server_chosen_explicitly"), toSecret(asBytes("false")));

  vault.putText("own_name",
                "A\xff"
                "B");
  // The invalid byte 0xff is read back as the UTF-8 replacement character U+FFFD, while the bytes
  // around it are kept.
  EXPECT_EQ(vault.preferences.ownName(),
            "A\xef\xbf\xbd"
            "B");
}

TEST(SharingPreferences, AWriteTheVaultDidNotTakeThrows) {
  auto faulty = std::make_shared<FaultyStorage>(std::make_shared<MemoryStorage>());
  auto store = vaultStore(faulty);
  SealedSharingPreferences preferences(store);
  // With failAt 1 the first admitted operation fails, and so does every later one, because the
  // count never drops below failAt again; failRemoves makes removals fail as well.
  faulty->failAt = 1;
  faulty->failRemoves = true;
  EXPECT_EQ(errorMessageOf<StateError>([&] { preferences.setMemberNames("{}"); }),
            "could not write " + store->keyFor("member_names"));
  // A failed removal names the preference's record, whereas a failed write names the storage key.
  EXPECT_EQ(errorMessageOf<StateError>([&] { preferences.setMemberNames(std::nullopt); }),
            "could not remove the preference member_names");
  EXPECT_EQ(errorMessageOf<StateError>([&] { preferences.setSyncServerChosenExplicitly(true); }),
            "could not write " + store->keyFor("sync_server_chosen_explicitly"));
}

TEST(SharingPreferences, SwappableWritesLandInWhicheverBackingItHolds) {
  SwappableSharingPreferences preferences;
  preferences.setCalendarId("in memory");
  preferences.setSyncServerChosenExplicitly(true);
  auto vault = std::make_shared<Vault>();
  vault->putText("calendar_id", "cal-1");
  // The aliasing shared_ptr keeps the whole Vault alive while pointing at its preferences member.
  preferences.setBacking(std::shared_ptr<SharingPreferences>(vault, &vault->preferences));
  EXPECT_EQ(preferences.calendarId(), "cal-1");
  // The earlier in-memory true is not carried over; the new backing has no record for the flag, so
  // it reads false.
  EXPECT_FALSE(preferences.syncServerChosenExplicitly());
  preferences.setRelayBaseUrl("https://relay.example");
  EXPECT_EQ(vault->preferences.relayBaseUrl(), "https://relay.example");
}

TEST(SharingPreferences, UnreadableTellsADamagedRecordFromAMissingOne) {
  Vault vault;
  EXPECT_FALSE(vault.preferences.unreadable(BytesKey::DeviceIdentity));
  // Raw text that cannot be opened is stored directly, so the record is present but unreadable.
  vault.storage->records[vault.store->keyFor("device_identity")] = "not base64!";
  EXPECT_EQ(vault.preferences.deviceIdentity(), std::nullopt);
  EXPECT_TRUE(vault.preferences.unreadable(BytesKey::DeviceIdentity));
  EXPECT_FALSE(InMemorySharingPreferences().unreadable(BytesKey::DeviceIdentity));
}

TEST(SharingPreferences, MapFormsAreCompactInMapOrderAndAnythingElseReadsAsEmpty) {
  MemberNames::Map names{{"zed", "Zoë"}, {"amy", "Amy"}};
  // Members come out in insertion order ("zed" before "amy") and the non-ASCII name is written as
  // is.
  EXPECT_EQ(MemberNames::encode(names), R"({"zed":"Zoë","amy":"Amy"})");
  EXPECT_EQ(MemberNames::decode(MemberNames::encode(names)), names);
  // 9007199254740993 is 2^53+1, which a double cannot represent, so this checks that 64-bit
  // integers round-trip exactly.
  MemberLastSeen::Map seen{{"m", 9007199254740993}};
  EXPECT_EQ(MemberLastSeen::encode(seen), R"({"m":9007199254740993})");
  EXPECT_EQ(MemberLastSeen::decode(R"({"m":9007199254740993})"), seen);
  EXPECT_EQ(RetiredSlots::encode({}), "{}");
  EXPECT_EQ(RetiredSlots::decode(R"({"slot":-5})"), (RetiredSlots::Map{{"slot", -5}}));

  for (const char* text :
       {"[]", R"(["a"])", R"({"m":null})", R"({"m":1})", "{", "", "null", R"({"m":"x"} 1)"}) {
    EXPECT_TRUE(MemberNames::decode(std::string(text)).empty()) << text;
  }
  // A string, a fraction, a null and a number beyond the 64-bit range each make an integer map
  // unreadable.
  for (const char* text : {R"({"m":"1"})", R"({"m":1.5})", R"({"m":null})", R"({"m":1e30})"}) {
    EXPECT_TRUE(MemberLastSeen::decode(std::string(text)).empty()) << text;
    EXPECT_TRUE(RetiredSlots::decode(std::string(text)).empty()) << text;
  }
  EXPECT_TRUE(MemberNames::decode(std::nullopt).empty());
}

}  // namespace
}  // namespace vostrelle::sharing::storage
