// The opened vault as the daemon drives it: the linked notes wiring, opening the vault, the
// linked mailbox round against a real relay on loopback, and one headless sync between two
// devices of one shared calendar.
#include "linked/headless_notes_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/test_support.h"
#include "diagnostics/test_support.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"
#include "linked/native_file_storage.h"
#include "logging/logger.h"
#include "notes/native_notes_location.h"
#include "notes/notes_layout.h"
#include "notes/persisted_notes_tree.h"
#include "sharing/relay/http_client.h"
#include "sharing/relay/http_relay_client.h"
#include "sharing/relay/relay_records.h"
#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/sync/device_records.h"
#include "sharing/sync/engine_test_support.h"
#include "sharing/sync/models/shared_field.h"
#include "sharing/sync/sync_exception.h"
#include "testing/relay/test_relay.h"
#include "testing/shared_vaults/shared_vaults.h"

namespace vostrelle::linked {
namespace {

namespace fs = std::filesystem;
using notes::NoteSyncSummary;
using Kind = HeadlessNotesSync::Outcome::Kind;
using kiv::identity::DeviceKeys;
using kiv::membership::MembershipLog;
using kiv::membership::MembershipOp;
using sharing::sync::models::SharedField;
using sharing::sync::models::SharedValue;
using test::errorMessageOf;
using test::ScratchDirectory;
using vostrelle::testing::SharedVaults;
using vostrelle::testing::TestRelay;

const kiv::CryptoProvider& crypto() {
  return kiv::provider();
}

// Every file of a directory with its contents: what "nothing in the vault changed" compares.
std::map<std::string, std::string> filesIn(const std::string& directory) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    out[entry.path().string()] = text.str();
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// --- linked notes ---

TEST(LinkedNotes, FingerprintsAreTheSha256OfTheExactText) {
  // FIPS 180-2, appendix B.1, and the digest of no bytes.
  EXPECT_EQ(LinkedNotes::fingerprint(crypto(), "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(LinkedNotes::fingerprint(crypto(), ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(LinkedNotes::fingerprint(crypto(), "a\r\nb"), LinkedNotes::fingerprint(crypto(), "a\nb"));
  // Bytes that are not UTF-8 hash as the text they read as.
  EXPECT_EQ(LinkedNotes::fingerprint(crypto(), "a\xff"), LinkedNotes::fingerprint(crypto(), "a\xEF\xBF\xBD"));
}

TEST(LinkedNotes, LedgerNamesCarryTheFolderKeyOnlyForNotesOnDisk) {
  const std::string key = LinkedNotes::folderKeyOf(crypto(), "/home/u/Notes", true);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key, LinkedNotes::fingerprint(crypto(), "/home/u/Notes").substr(0, 16));
  EXPECT_NE(LinkedNotes::folderKeyOf(crypto(), "/home/u/Notes/", true), key);
  EXPECT_EQ(LinkedNotes::folderKeyOf(crypto(), "/home/u/Notes", false), "");
  EXPECT_EQ(LinkedNotes::folderKeyOf(crypto(), std::nullopt, true), "");

  auto tree = std::make_shared<notes::PersistedNotesTree>(std::make_shared<LinkedNotes::InMemoryBlob>());
  const LinkedNotes onDisk(tree->location(), tree, key, crypto());
  const LinkedNotes inVault(tree->location(), tree, "", crypto());
  struct Case {
    std::string name, inVault, onDisk;
  };
  for (const Case& c : {Case{"generated-notes", "generated-notes.json", "generated-notes@" + key + ".json"},
                        Case{"a/b:c", "a_b_c.json", "a_b_c@" + key + ".json"}}) {
    EXPECT_EQ(inVault.ledgerName(c.name), c.inVault) << c.name;
    EXPECT_EQ(onDisk.ledgerName(c.name), c.onDisk) << c.name;
  }
}

// --- one shared calendar between two devices, a relay on loopback ---

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> vaultDirs;
    for (std::size_t device = 0; device < deviceCount; ++device)
      vaultDirs.push_back(dir / ("vault-" + std::string(1, static_cast<char>('a' + device))));
    vaults = std::make_unique<SharedVaults>(SharedVaults::create(vaultDirs, relay.baseUrl()));
    vaults->putEvent(0, "event-1", "Team lunch", "2026-12-14");
    // Chosen by the user: the sync never makes them.
    for (std::size_t device = 0; device < deviceCount; ++device) fs::create_directory(notesOf(device));
  }

  std::string notesOf(std::size_t device) const {
    return dir / ("notes-" + std::string(1, static_cast<char>('a' + device)));
  }
  std::size_t deviceCount = 2;

  std::unique_ptr<HeadlessNotesSync> openDevice(std::size_t device, std::int64_t keySetAt = 1'000'000,
                                                HeadlessNotesSync::Clock clock = nullptr) {
    const auto& vault = vaults->devices().at(device);
    HeadlessNotesSync::Options options;
    options.clock = clock ? clock : [] { return std::int64_t{2'000'000}; };
    return HeadlessNotesSync::open(crypto(), std::make_shared<NativeFileStorage>(vault.directory),
                                   vault.rootKey, std::make_shared<sharing::relay::HttpClient>(),
                                   std::make_shared<notes::NativeNotesLocation>(notesOf(device)),
                                   notesOf(device), keySetAt, options);
  }

  // The one note file of the event's folder in a device's notes folder, if any.
  std::optional<std::string> noteIn(std::size_t device, const std::string& name) const {
    const fs::path events = fs::path(notesOf(device)) / "Events";
    if (!fs::exists(events)) return std::nullopt;
    for (const auto& folder : fs::directory_iterator(events)) {
      const auto path = folder.path() / name;
      if (fs::exists(path)) return readFile(path.string());
    }
    return std::nullopt;
  }
  // The event's folder as the user makes it: named by its title.
  fs::path eventFolder(std::size_t device) const {
    return fs::path(notesOf(device)) / "Events" / "Team lunch";
  }
  // The requests the relay was sent since it last forgot them, each as its method and its path
  // below `slot`, to which every one of them went.
  std::vector<std::string> requestsTo(const std::string& slot) {
    const std::string prefix = "/v1/slot/" + slot + "/";
    std::vector<std::string> out;
    for (const auto& request : relay.requests()) {
      EXPECT_TRUE(request.path.starts_with(prefix)) << request.path;
      out.push_back(request.method + " " + request.path.substr(std::min(prefix.size(), request.path.size())));
    }
    relay.clearRequests();
    return out;
  }
  // The records of a device's vault, as the vault keeps them.
  sharing::storage::sealed::SealedStore sealedStoreOf(std::size_t device) const {
    const auto& vault = vaults->devices().at(device);
    return sharing::storage::sealed::SealedStore(crypto(), vault.rootKey,
                                                 std::make_shared<NativeFileStorage>(vault.directory));
  }
  // The phone puts a snapshot of the calendar on the relay.
  void publishSnapshot(std::int32_t generation) {
    const auto& vault = vaults->devices()[0];
    const sharing::storage::sealed::SealedStore sealed(crypto(), vault.rootKey,
                                                       std::make_shared<NativeFileStorage>(vault.directory));
    const auto key = kiv::envelope::EpochKeys::deserialise(
                         *sealed.get(std::string(sharing::storage::SharedCalendarStore::kMasterKeys)))
                         ->currentKey();
    sharing::relay::HttpRelayClient phone(std::make_shared<sharing::relay::HttpClient>(), relay.baseUrl(),
                                          vaults->slotId());
    const auto envelope = sharing::sync::testing::sealedEnvelope(
        vaults->calendarId(), "co-device-snapshot", generation, 0, key, asBytes(R"({"cp":{"l":{},"r":[]}})"));
    ASSERT_TRUE(phone.putSnapshot(generation, {}, envelope.serialise()));
    relay.clearRequests();  // the phone's, which no device sent
  }

  ScratchDirectory dir;
  TestRelay relay;
  std::unique_ptr<SharedVaults> vaults;
};

TEST_F(TwoDevices, ANoteWrittenOnOneDeviceReachesTheOtherAndAnEditComesBack) {
  auto a = openDevice(0);
  auto b = openDevice(1);
  ASSERT_TRUE(a && b);
  a->start();
  b->start();
  EXPECT_EQ(a->syncOnce(true).kind, Kind::Synced);  // uploads the event, makes its folder
  writeFile((eventFolder(0) / "agenda.md").string(), "Soup\nBread\n");
  const auto shared = a->syncOnce(true);
  ASSERT_TRUE(shared.checked);
  EXPECT_EQ(shared.checked->published, 1);

  const auto received = b->syncOnce(false);
  EXPECT_EQ(received.kind, Kind::Synced);
  EXPECT_EQ(received.applied.written, 1);
  EXPECT_FALSE(received.checked);
  EXPECT_EQ(noteIn(1, "agenda.md"), "Soup\nBread\n");

  writeFile((eventFolder(1) / "agenda.md").string(), "Soup\nBread\nCheese\n");
  EXPECT_EQ(b->syncOnce(true).checked->published, 1);
  EXPECT_EQ(a->syncOnce(false).applied.written, 1);
  EXPECT_EQ(noteIn(0, "agenda.md"), "Soup\nBread\nCheese\n");
}

TEST_F(TwoDevices, AMemberKeepsItsKeyAndARemovedDeviceIsUnlinked) {
  auto b = openDevice(1);
  ASSERT_TRUE(b);
  // The log names members by their whole signing key; the engine by the short device id.
  EXPECT_NE(vaults->devices()[1].memberId, vaults->devices()[1].deviceId);
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);

  // The founder revokes B and publishes the log; B adopts it in its next round.
  const auto revoked = vaults->logWithout(1);
  sharing::relay::HttpRelayClient founder(std::make_shared<sharing::relay::HttpClient>(), relay.baseUrl(),
                                          vaults->slotId());
  founder.putMembership(revoked.serialise());
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Unlinked);
}

// A vault whose membership log record went away does not take the relay's log in its place:
// nothing it holds vouches for that log, which a relay can make to verify on its own, name this
// device and carry a key the relay chose. It says so, keeps its keys, and its notes go on reaching
// the partner.
TEST_F(TwoDevices, AMembershipLogGoneFromTheVaultIsNotTakenFromTheRelay) {
  const DeviceKeys relays = kiv::testing::makeDevice(crypto());
  const auto b = vaults->open(1).store->deviceKeys();
  MembershipLog made = kiv::testing::genesisLog(crypto(), relays);
  made = made.append(crypto(), MembershipOp::ADD, b.identity(), std::nullopt, relays.signingKeyPair());
  made = made.append(crypto(), MembershipOp::ROTATE, relays.identity(),
                     kiv::membership::WrappedKeys::wrapFor(crypto(), made.currentEraSuite(),
                                                           {relays.identity(), b.identity()}, Bytes(32, 7)),
                     relays.signingKeyPair());
  const struct {
    const char* name;
    MembershipLog relays;
  } cases[] = {
      {"the calendar's own log", *vaults->open(0).store->membershipLog()},
      {"a log the relay made", made},
  };
  vaults->putEvent(1, "event-2", "Planning", "2026-12-15");
  int line = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sharing::relay::HttpRelayClient founder(std::make_shared<sharing::relay::HttpClient>(), relay.baseUrl(),
                                            vaults->slotId());
    founder.putMembership(c.relays.serialise());
    const auto& vault = vaults->devices()[1];
    (void)sharing::storage::sealed::SealedStore(crypto(), vault.rootKey,
                                                std::make_shared<NativeFileStorage>(vault.directory))
        .remove(std::string(sharing::storage::SharingPreferences::recordOf(
            sharing::storage::SharingPreferences::BytesKey::MembershipLog)));
    ASSERT_FALSE(vaults->open(1).store->membershipLog());
    const auto keys = vaults->open(1).store->calendarKeys()->serialise();

    auto deviceB = openDevice(1);
    ASSERT_TRUE(deviceB);
    sharing::sync::testing::CapturedLog log;
    EXPECT_EQ(deviceB->syncOnce(true).kind, Kind::Synced);
    const fs::path folder = fs::path(notesOf(1)) / "Events" / "Planning";
    const std::string text = "line " + std::to_string(++line) + "\n";
    writeFile((folder / "agenda.md").string(), text);
    EXPECT_EQ(deviceB->syncOnce(true).checked->published, 1);
    std::vector<std::string> said;
    for (const std::string& message : log.messages(diagnostics::LogLevel::WARNING)) {
      if (message.rfind("Membership: ", 0) == 0) said.push_back(message);
    }
    EXPECT_FALSE(said.empty());
    for (const std::string& message : said) {
      EXPECT_EQ(message,
                "Membership: the vault holds no membership log; the relay's is not taken in its place");
    }
    EXPECT_FALSE(vaults->open(1).store->membershipLog());
    EXPECT_EQ(vaults->open(1).store->calendarKeys()->serialise(), keys);

    auto deviceA = openDevice(0);
    ASSERT_TRUE(deviceA);
    deviceA->syncOnce(false);
    EXPECT_EQ(noteIn(0, "agenda.md"), text);
  }
}

TEST_F(TwoDevices, ADeviceTheRelayRemovedSaysSyncingStopped) {
  auto a = openDevice(0);
  auto b = openDevice(1);
  ASSERT_TRUE(a && b);
  a->syncOnce(true);
  writeFile((eventFolder(0) / "agenda.md").string(), "Soup\n");
  ASSERT_EQ(a->syncOnce(true).checked->published, 1);

  relay.markRemoved(vaults->slotId(), vaults->devices()[1].deviceId, 1234);
  EXPECT_EQ(b->syncOnce(true).kind, Kind::RemovedByRelay);
}

TEST_F(TwoDevices, ALogThatDoesNotVerifyNeverUnlinks) {
  // A log of the founder alone, with its signature broken: B is absent from it, but it proves nothing.
  auto founder = vaults->open(0);
  auto entries = founder.store->membershipLog()->entries();
  const auto& genesis = entries.front();
  Bytes forged = genesis.signature();
  forged[0] ^= 1;
  const kiv::membership::MembershipLog broken(
      {kiv::membership::MembershipEntry(genesis.previousHash(), genesis.op(), genesis.subject(),
                                        genesis.wrappedKeys(), genesis.signerKey(), forged)});
  vaults->storeLog(1, broken);
  auto b = openDevice(1);
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);
}

TEST_F(TwoDevices, OnlyALockRequestFromAroundTheKeyOnUntilNowCounts) {
  constexpr std::int64_t keySetAt = 10'000'000;
  constexpr std::int64_t now = 20'000'000;
  struct Case {
    std::string request;
    Kind expected;
  };
  const Case cases[] = {
      {std::to_string(keySetAt - HeadlessNotesSync::LOCK_GRACE), Kind::LockRequested},
      {std::to_string(keySetAt - HeadlessNotesSync::LOCK_GRACE - 1), Kind::Synced},
      {std::to_string(now + HeadlessNotesSync::LOCK_CLOCK_SKEW), Kind::LockRequested},
      // Dated ahead of the clock: it would drop every key handed over until that day.
      {std::to_string(now + HeadlessNotesSync::LOCK_CLOCK_SKEW + 1), Kind::Synced},
      {"99999999999999999", Kind::Synced},
      {"soon", Kind::Synced},
      {"", Kind::Synced},
  };
  for (const Case& c : cases) {
    auto b = openDevice(1, keySetAt, [] { return now; });
    sharing::sync::models::FieldChanges changes;
    changes.put(SharedField::LOCK_REQUEST, SharedValue(SharedValue::Text{c.request}));
    b->engine().edit(sharing::sync::DeviceRecords::recordId(b->engine().device()), changes);
    EXPECT_EQ(b->syncOnce(false).kind, c.expected) << c.request;
  }
}

TEST_F(TwoDevices, WithoutARelayAddressNothingIsLinkedAndNoNoteIsTouched) {
  vaults->open(1).preferences->setRelayBaseUrl(std::nullopt);
  auto b = openDevice(1);
  EXPECT_EQ(b->syncOnce(true).kind, Kind::NotLinked);
  EXPECT_TRUE(fs::is_empty(notesOf(1)));
  EXPECT_TRUE(relay.requests().empty());
}

// A notes folder that holds no note in step is made with its "Events" folder at the first run;
// one that went away once notes were in step is left alone (said once in the log), and synced
// again once it is back.
TEST_F(TwoDevices, ANotesFolderThatWentAwayIsLeftAloneUntilItIsBack) {
  auto a = openDevice(0);
  ASSERT_TRUE(a);
  a->start();
  fs::remove(notesOf(0));
  EXPECT_EQ(a->syncOnce(false).kind, Kind::Synced);
  EXPECT_TRUE(fs::is_directory(fs::path(notesOf(0)) / "Events"));
  writeFile((eventFolder(0) / "agenda.md").string(), "Soup\n");
  EXPECT_EQ(a->syncOnce(true).checked->published, 1);

  const std::string moved = notesOf(0) + ".moved";
  fs::rename(notesOf(0), moved);
  vostrelle::test::RecordedLog log;
  EXPECT_EQ(a->syncOnce(true).kind, Kind::NotesFolderUnavailable);
  EXPECT_EQ(a->syncOnce(false).kind, Kind::NotesFolderUnavailable);
  EXPECT_FALSE(fs::exists(notesOf(0)));
  EXPECT_EQ(
      log.messages(diagnostics::LogLevel::WARNING),
      std::vector<std::string>{"Notes daemon: the notes folder " + notesOf(0) +
                               " is missing; no note is written, removed or withdrawn until it is back"});

  fs::rename(moved, notesOf(0));
  const auto back = a->syncOnce(true);
  EXPECT_EQ(back.kind, Kind::Synced);
  EXPECT_EQ(back.checked, NoteSyncSummary{});
  EXPECT_EQ(noteIn(0, "agenda.md"), "Soup\n");
}

// --- opening ---

TEST_F(TwoDevices, AVaultIsNotReadyWithoutItsRootMarkerCalendarIdOrKeys) {
  const auto& vault = vaults->devices()[1];
  auto storage = std::make_shared<NativeFileStorage>(vault.directory);
  const auto open = [&] {
    return HeadlessNotesSync::open(crypto(), storage, vault.rootKey,
                                   std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
  };
  ASSERT_TRUE(open());
  const auto marker = *storage->get(std::string(HeadlessNotesSync::kVaultRoot));
  ASSERT_TRUE(storage->remove(std::string(HeadlessNotesSync::kVaultRoot)));
  EXPECT_FALSE(open());
  ASSERT_TRUE(storage->set(std::string(HeadlessNotesSync::kVaultRoot), ""));  // empty counts
  EXPECT_TRUE(open());

  vaults->open(1).store->preferences().setCalendarId(std::nullopt);
  EXPECT_FALSE(open());
  vaults->open(1).store->preferences().setCalendarId(vaults->calendarId());
  sharing::storage::sealed::SealedStore(crypto(), vault.rootKey, storage)
      .remove(std::string(sharing::storage::SharedCalendarStore::kMasterKeys));
  EXPECT_FALSE(open());
  (void)marker;
}

TEST_F(TwoDevices, AWrongKeyOrDamagedDeviceKeysRefuseTheVaultAndChangeNothing) {
  const auto& vault = vaults->devices()[1];
  const auto before = filesIn(vault.directory);
  const Bytes wrongKey(32, 0x42);
  EXPECT_EQ(errorMessageOf<VaultRefused>([&] {
              HeadlessNotesSync::open(crypto(), std::make_shared<NativeFileStorage>(vault.directory),
                                      wrongKey, std::make_shared<sharing::relay::HttpClient>(), nullptr,
                                      std::nullopt, 0);
            }),
            "the root key does not open this vault");
  EXPECT_EQ(filesIn(vault.directory), before);

  // The X25519 secret goes missing: making a new device would cut this one off its calendar.
  auto storage = std::make_shared<NativeFileStorage>(vault.directory);
  sharing::storage::sealed::SealedStore(crypto(), vault.rootKey, storage)
      .remove(std::string(sharing::storage::SharedCalendarStore::kDeviceX25519));
  const auto damaged = filesIn(vault.directory);
  EXPECT_EQ(errorMessageOf<VaultRefused>([&] {
              HeadlessNotesSync::open(crypto(), storage, vault.rootKey,
                                      std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt,
                                      0);
            }),
            "this device's keys in the vault are damaged");
  EXPECT_EQ(filesIn(vault.directory), damaged);
}

// A lost identity record with its three secrets intact is no new device: the device keeps its
// keys, its id and its place in the calendar.
TEST_F(TwoDevices, ALostIdentityRecordKeepsTheDeviceAMember) {
  const auto& vault = vaults->devices()[1];
  sharing::storage::sealed::SealedStore(crypto(), vault.rootKey,
                                        std::make_shared<NativeFileStorage>(vault.directory))
      .remove(std::string(sharing::storage::SharingPreferences::recordOf(
          sharing::storage::SharingPreferences::BytesKey::DeviceIdentity)));
  auto b = openDevice(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->engine().device(), vault.deviceId);
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);
}

TEST_F(TwoDevices, TheCallersKeyMayBeWipedAndAKeyringOfAnotherFormatIsLeftOut) {
  const auto& vault = vaults->devices()[1];
  auto storage = std::make_shared<NativeFileStorage>(vault.directory);
  sharing::storage::sealed::SealedStore(crypto(), vault.rootKey, storage)
      .putChecked(std::string(sharing::storage::SharedCalendarStore::kCalendarKeyring), Bytes{2, 0, 0, 0, 0});
  SecretBytes key = vault.rootKey;
  auto b = HeadlessNotesSync::open(crypto(), storage, key, std::make_shared<sharing::relay::HttpClient>(),
                                   nullptr, std::nullopt, 0);
  std::fill(key.begin(), key.end(), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->engine().keyring(), nullptr);
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);
}

TEST_F(TwoDevices, AClosedVaultHoldsNoKeyAndReachesNoRecord) {
  auto b = openDevice(1);
  ASSERT_EQ(b->syncOnce(true).kind, Kind::Synced);
  writeFile((eventFolder(1) / "agenda.md").string(), "Soup\n");
  const auto before = filesIn(vaults->devices()[1].directory);
  b->close();
  // Without the key no record is read, the calendar's neither (so the device is not linked),
  // nor is the note published into the vault.
  EXPECT_EQ(b->syncOnce(true).kind, Kind::NotLinked);
  EXPECT_EQ(filesIn(vaults->devices()[1].directory), before);
}

// Once applied, the lanes' envelopes are read back from the vault when asked for: a partner is
// offered the same envelopes as before, and an entry gone from the vault since is damage the
// read reports, never a crash or another envelope.
TEST_F(TwoDevices, LaneEnvelopesAreReadBackFromTheVaultAndAnEntryGoneSinceIsReported) {
  auto a = openDevice(0);
  ASSERT_TRUE(a);
  a->syncOnce(true);
  writeFile((eventFolder(0) / "agenda.md").string(), "Soup\n");
  writeFile((eventFolder(0) / "menu.md").string(), "Bread\n");
  ASSERT_EQ(a->syncOnce(true).checked->published, 2);

  auto& engine = a->engine();
  const auto offered = engine.opsSince({});
  ASSERT_GE(offered.size(), 2u);
  {
    const auto& vault = vaults->devices().at(0);
    auto reopened =
        HeadlessNotesSync::open(crypto(), std::make_shared<NativeFileStorage>(vault.directory), vault.rootKey,
                                std::make_shared<sharing::relay::HttpClient>(), nullptr, std::nullopt, 0);
    const auto again = reopened->engine().opsSince({});
    ASSERT_EQ(again.size(), offered.size());
    for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(again[i].serialise(), offered[i].serialise());
  }

  const std::string lane = engine.lane();
  const std::string entry = "lane/" + lane + "/1";
  const NativeFileStorage files(vaults->devices().at(0).directory);
  ASSERT_TRUE(fs::remove(files.fileFor(sealedStoreOf(0).keyFor(entry))));
  sharing::sync::testing::CapturedLog log;
  const std::string message = "Vault: lane " + lane +
                              " entry 1 is missing since it was stored; the lane "
                              "cannot be read past it";
  EXPECT_EQ(errorMessageOf<sharing::sync::SyncException>([&] { engine.opsSince({}); }), message);
  EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING), std::vector<std::string>{message});
  EXPECT_EQ(engine.opsSince(engine.highWaterMarks()).size(), 0u);
}

// The names of the ledgers the vault's notes record holds.
std::vector<std::string> ledgersIn(const sharing::storage::sealed::SealedStore& vault) {
  const auto record = vault.get(std::string(ClientVault::kNotesRecord));
  auto blob = std::make_shared<LinkedNotes::InMemoryBlob>();
  if (record) blob->write(std::string(record->begin(), record->end()));
  notes::PersistedNotesTree tree(blob);
  tree.restore();
  std::vector<std::string> names;
  if (const auto folder = tree.root()->folder(std::string(LinkedNotes::kLedgerFolder))) {
    for (const auto& document : folder->documents()) names.push_back(document->name());
  }
  return names;
}

TEST_F(TwoDevices, NotesKeptInTheVaultHaveUnsuffixedLedgers) {
  const auto& vault = vaults->devices()[0];
  auto a =
      HeadlessNotesSync::open(crypto(), std::make_shared<NativeFileStorage>(vault.directory), vault.rootKey,
                              std::make_shared<sharing::relay::HttpClient>(), nullptr, "/ignored", 0);
  auto b = openDevice(1);
  ASSERT_TRUE(a && b);
  a->start();
  b->start();
  a->syncOnce(true);
  b->syncOnce(true);
  writeFile((eventFolder(1) / "agenda.md").string(), "Soup\n");
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  ASSERT_EQ(a->syncOnce(false).applied.written, 1);
  const std::string calendar = notes::NotesLayout::sanitise(a->engine().calendarId());
  EXPECT_EQ(ledgersIn(sealedStoreOf(0)), std::vector<std::string>{calendar + ".json"});
  EXPECT_EQ(ledgersIn(sealedStoreOf(1)),
            std::vector<std::string>{calendar + "@" + LinkedNotes::folderKeyOf(crypto(), notesOf(1), true) +
                                     ".json"});
}

// --- the mailbox round ---

TEST_F(TwoDevices, TheMailboxKeepsItsRelayPerSlotAndAsksForStateOnlyUntilASnapshotIsRestored) {
  auto a = openDevice(0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(relay.requests().empty());
  ASSERT_EQ(a->syncOnce(false).kind, Kind::Synced);
  EXPECT_FALSE(requestsTo(vaults->slotId()).empty());
  // The slot's relay is kept: the next round has posted its cursor already, and asks for the
  // state again, as no snapshot was restored.
  ASSERT_EQ(a->syncOnce(false).kind, Kind::Synced);
  EXPECT_EQ(requestsTo(vaults->slotId()), (std::vector<std::string>{"GET state", "GET membership"}));
  EXPECT_EQ(sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 1)),
            sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 1)));
  EXPECT_NE(sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 1)),
            sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 2)));
  EXPECT_EQ(sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 1)).size(), 64u);
}

TEST_F(TwoDevices, ANewCalendarKeyMovesTheMailboxToANewSlot) {
  auto a = openDevice(0);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->syncOnce(false).kind, Kind::Synced);
  relay.clearRequests();
  const auto& vault = vaults->devices()[0];
  auto storage = std::make_shared<NativeFileStorage>(vault.directory);
  const sharing::storage::sealed::SealedStore sealed(crypto(), vault.rootKey, storage);
  auto keys = *kiv::envelope::EpochKeys::deserialise(
      *sealed.get(std::string(sharing::storage::SharedCalendarStore::kMasterKeys)));
  const kiv::envelope::EpochKeys rotated({{0, *keys.get(0)}, {1, SecretBytes(32, 0x31)}});
  sealed.putChecked(std::string(sharing::storage::SharedCalendarStore::kMasterKeys), rotated.serialise());

  logger::LoggerConfiguration::setDebugEnabled([] { return true; });
  test::RecordedLog log;
  const auto kind = a->syncOnce(false).kind;
  logger::LoggerConfiguration::setDebugEnabled([] { return false; });
  ASSERT_EQ(kind, Kind::Synced);
  // A relay of the new slot, sent every request, and asked for its state first, as nothing was
  // restored from it.
  const auto requests = requestsTo(sharing::relay::RelaySlot::slotId(crypto(), Bytes(32, 0x31)));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "GET state");
  EXPECT_EQ(log.matching("moved to a new mailbox").size(), 1u);
  EXPECT_EQ(a->engine().keys()->currentEpoch(), 1);
}

// A run's round restores the relay's snapshot before it when it restored none yet: it fetches the
// snapshot right after the relay's state. Once one is restored, a newer one is fetched after the
// round, and a catch-up round follows, which asks for the state again.
TEST_F(TwoDevices, ANewerSnapshotIsRestoredKeptAndNotFetchedAgainAfterARestart) {
  const auto& vault = vaults->devices()[1];
  sharing::snapshot::SealedSnapshotKeeper keeper(
      std::make_shared<const sharing::storage::sealed::SealedStore>(
          crypto(), vault.rootKey, std::make_shared<NativeFileStorage>(vault.directory)));
  const auto keptGeneration = [&] {
    const auto kept = keeper.kept();
    return kept ? kept->generation : 0;
  };
  auto b = openDevice(1);
  // The requests of one run's round.
  const auto run = [&] {
    EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);
    return requestsTo(vaults->slotId());
  };
  const auto count = [](const std::vector<std::string>& requests, const std::string& request) {
    return std::count(requests.begin(), requests.end(), request);
  };

  publishSnapshot(5);
  b->start();
  auto requests = run();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET state");
  EXPECT_EQ(requests[1], "GET snapshot");
  EXPECT_EQ(count(requests, "GET snapshot"), 1);
  EXPECT_EQ(count(requests, "GET state"), 1);
  EXPECT_EQ(keptGeneration(), 5);

  publishSnapshot(6);
  requests = run();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET state");
  EXPECT_NE(requests[1], "GET snapshot");
  const auto fetched = std::find(requests.begin(), requests.end(), "GET snapshot");
  ASSERT_NE(fetched, requests.end());
  EXPECT_EQ(count(requests, "GET snapshot"), 1);
  EXPECT_NE(std::find(fetched, requests.end(), "GET state"), requests.end());
  EXPECT_EQ(keptGeneration(), 6);

  // After a restart the kept snapshot is restored from the vault, and the relay's is not fetched.
  b = openDevice(1);
  b->start();
  requests = run();
  EXPECT_EQ(count(requests, "GET snapshot"), 0);
  EXPECT_EQ(keptGeneration(), 6);
}

TEST_F(TwoDevices, AKeptSnapshotThatDoesNotDecodeIsReportedWithoutItsText) {
  const auto& vault = vaults->devices()[0];
  auto storage = std::make_shared<NativeFileStorage>(vault.directory);
  sharing::snapshot::SealedSnapshotKeeper keeper(
      std::make_shared<const sharing::storage::sealed::SealedStore>(crypto(), vault.rootKey, storage));
  keeper.keep(
      {5, Bytes(asBytes(R"({"secret note text":1})").begin(), asBytes(R"({"secret note text":1})").end())});
  auto a = openDevice(0);
  test::RecordedLog log;
  a->start();
  const auto errors = log.messages(diagnostics::LogLevel::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Notes daemon: could not restore the kept snapshot (it did not decode)");
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("secret note text"), std::string::npos) << line;
  // Nothing counts as restored: the relay's snapshot of that generation is fetched and restored
  // before the next round.
  publishSnapshot(5);
  ASSERT_EQ(a->syncOnce(false).kind, Kind::Synced);
  const auto requests = requestsTo(vaults->slotId());
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET state");
  EXPECT_EQ(requests[1], "GET snapshot");
}

// --- an edit that had not reached the other device when a concurrent one arrived ---

// Both devices hold the same agenda as agreed; each test then edits it on both sides in a way
// that keeps one side's edit from reaching the other before the other's arrives.
class ConcurrentEdits : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    a = openDevice(0);
    b = openDevice(1);
    ASSERT_TRUE(a && b);
    a->start();
    b->start();
    a->syncOnce(true);
    writeFile(agenda(0), "Soup\nBread\nCheese\n");
    ASSERT_EQ(a->syncOnce(true).checked->published, 1);
    ASSERT_EQ(b->syncOnce(false).applied.written, 1);
  }

  std::string agenda(std::size_t device) const { return (eventFolder(device) / "agenda.md").string(); }
  std::string lane(std::size_t device) const { return "device-" + vaults->devices()[device].deviceId; }
  // B edits the agenda and cannot upload it; A publishes another note and then (in name order)
  // withdraws the agenda, so that its removal outweighs B's edit; a removal names no version it
  // was made from.
  void editOnBWhileARemoves() {
    writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
    relay.refuseUpload(lane(1), 503);
    EXPECT_THROW(b->syncOnce(true), std::exception);
    writeFile((eventFolder(0) / "a.md").string(), "x\n");
    fs::remove(agenda(0));
    ASSERT_EQ(a->syncOnce(true).checked->published, 2);
  }
  // Full checks on both sides, enough for a merge or copy made on either to reach the other.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      b->syncOnce(true);
      a->syncOnce(true);
    }
  }
  // The texts of every note in the device's event folder, by name.
  std::map<std::string, std::string> notes(std::size_t device) const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(eventFolder(device))) {
      if (entry.path().extension() == ".md") out[entry.path().filename().string()] = readFile(entry.path());
    }
    return out;
  }
  // Both devices hold the same notes, and every line is in one of them.
  void expectEveryLineOnBoth(const std::vector<std::string>& lines) {
    EXPECT_EQ(notes(0), notes(1));
    for (std::size_t device : {0u, 1u}) {
      std::string all;
      for (const auto& [name, text] : notes(device)) all += text;
      for (const auto& line : lines) EXPECT_NE(all.find(line), std::string::npos) << device << ": " << line;
    }
  }
  // A edits the end of the agenda twice, each a published and uploaded full check: its last
  // version outweighs B's single edit on both sides.
  void aEditsTwice() {
    writeFile(agenda(0), "Soup\nBread\nCheese\nApples\n");
    ASSERT_EQ(a->syncOnce(true).checked->published, 1);
    writeFile(agenda(0), "Soup\nBread\nCheese\nApples\nPears\n");
    ASSERT_EQ(a->syncOnce(true).checked->published, 1);
  }

  std::unique_ptr<HeadlessNotesSync> a, b;
};

TEST_F(ConcurrentEdits, AnEditWhoseUploadTheRelayRefusedIsMergedWithTheOther) {
  writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
  relay.refuseUpload(lane(1), 503);
  EXPECT_THROW(b->syncOnce(true), std::exception);  // published, never uploaded
  aEditsTwice();
  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "Apples\n", "Pears\n"});
  EXPECT_EQ(notes(0).size(), 1u);  // merged, not copied
}

TEST_F(ConcurrentEdits, AnEditTheRelayLostIsMergedWithTheOther) {
  const auto held = static_cast<std::int32_t>(relay.laneEnvelopes(vaults->slotId(), lane(1)).size());
  writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  relay.truncate(vaults->slotId(), lane(1), held);
  aEditsTwice();
  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "Apples\n", "Pears\n"});
}

TEST_F(ConcurrentEdits, AnEditPublishedJustBeforeAKillIsKept) {
  // A publishes another note and then (in name order) its edit, so that its edit outweighs
  // B's; neither upload gets through yet.
  writeFile((eventFolder(0) / "a.md").string(), "x\n");
  writeFile(agenda(0), "Soup\nBread\nCheese\nApples\n");
  relay.refuseUpload(lane(0), 503);
  EXPECT_THROW(a->syncOnce(true), std::exception);

  // B publishes its edit and is killed before the pass's ledger is kept or anything uploaded:
  // the vault's notes record, which holds the ledgers, is as it was before the pass.
  const NativeFileStorage files(vaults->devices().at(1).directory);
  const auto record = files.fileFor(sealedStoreOf(1).keyFor(std::string(ClientVault::kNotesRecord)));
  const auto agreed = readFile(record);
  ASSERT_FALSE(agreed.empty());
  writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
  relay.refuseUpload(lane(1), 503);
  EXPECT_THROW(b->syncOnce(true), std::exception);
  b.reset();
  writeFile(record, agreed);
  b = openDevice(1);
  b->start();
  // Back up: B uploads its edit and finds its own version in the record.
  EXPECT_EQ(b->syncOnce(false).kind, Kind::Synced);
  EXPECT_EQ(noteIn(1, "agenda.md"), "Tomato soup\nBread\nCheese\n");

  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "Apples\n", "x\n"});
}

TEST_F(ConcurrentEdits, ANoteBothCreateBeforeSeeingTheOtherIsKeptBothWays) {
  writeFile((eventFolder(0) / "plan.md").string(), "from a\n");
  writeFile((eventFolder(1) / "plan.md").string(), "from b\n");
  relay.refuseUpload(lane(0), 503);
  EXPECT_THROW(a->syncOnce(true), std::exception);
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);  // without A's, which is not up yet
  settle();
  expectEveryLineOnBoth({"from a\n", "from b\n"});
  EXPECT_EQ(notes(0).size(), 3u);
}

TEST_F(ConcurrentEdits, AnEditNotYetConfirmedOutlivesAConcurrentRemoval) {
  editOnBWhileARemoves();
  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "x\n"});
}

// As above, and before B runs again, a cursor of A's that A never posted (anyone holding the slot
// can post one, and the relay can work out B's heads from what it holds) says A holds B's edit.
// No cursor decides what stays: A made its removal before it took B's edit in, and keeps the edit.
struct MadeUpConfirmationCase {
  const char* name;
  bool trueHead;  // the cursor holds B's lane as B holds it, edit included; else far past its end
  friend void PrintTo(const MadeUpConfirmationCase& c, std::ostream* out) { *out << c.name; }
};

class MadeUpConfirmation : public ConcurrentEdits,
                           public ::testing::WithParamInterface<MadeUpConfirmationCase> {};

TEST_P(MadeUpConfirmation, AnEditNotYetConfirmedStillOutlivesAConcurrentRemoval) {
  editOnBWhileARemoves();

  const auto held = b->engine().laneSummaries();
  sharing::sync::LaneSummaries lie;
  lie.put(lane(1), GetParam().trueHead ? *held.find(lane(1))
                                       : sharing::sync::LaneSummary{1 << 20, std::string(64, 'e')});
  sharing::relay::HttpRelayClient(std::make_shared<sharing::relay::HttpClient>(), relay.baseUrl(),
                                  vaults->slotId())
      .postCursor(vaults->devices()[0].deviceId, lie, {});
  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "x\n"});
}

INSTANTIATE_TEST_SUITE_P(ConcurrentEdits, MadeUpConfirmation,
                         ::testing::Values(MadeUpConfirmationCase{"HoldingTheEditAsBHoldsIt", true},
                                           MadeUpConfirmationCase{"FarPastTheLanesEnd", false}),
                         [](const auto& param) { return std::string(param.param.name); });

// A made the agenda and edits it, once or several times, each a published and uploaded full
// check; B takes the last edit and then its user deletes the note, before A has run again: B's
// removal, and B's word that it holds A's edit, reach A in the same round. The note stays deleted
// on both sides, with or without a kill of either device between the steps.
struct DeletedAfterATakeCase {
  const char* name;
  int edits;
  enum class Kill { None, BAfterTheTake, AAfterItsEdits } kill;
  friend void PrintTo(const DeletedAfterATakeCase& c, std::ostream* out) { *out << c.name; }
};

class DeletedAfterATake : public ConcurrentEdits,
                          public ::testing::WithParamInterface<DeletedAfterATakeCase> {};

TEST_P(DeletedAfterATake, StaysDeletedOnBothSides) {
  const auto& c = GetParam();
  using Kill = DeletedAfterATakeCase::Kill;
  std::string text = "Soup\nBread\nCheese\n";
  for (int n = 0; n < c.edits; ++n) {
    text += "Apples " + std::to_string(n) + "\n";
    writeFile(agenda(0), text);
    ASSERT_EQ(a->syncOnce(true).checked->published, 1);
  }
  ASSERT_EQ(b->syncOnce(false).applied.written, 1);
  ASSERT_EQ(noteIn(1, "agenda.md"), text);
  if (c.kill == Kill::BAfterTheTake) {
    b.reset();
    b = openDevice(1);
    b->start();
  }
  fs::remove(agenda(1));
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  if (c.kill == Kill::AAfterItsEdits) {
    a.reset();
    a = openDevice(0);
    a->start();
  }
  const auto run = a->syncOnce(true);
  ASSERT_TRUE(run.checked);
  EXPECT_EQ(run.checked->published, 0);
  EXPECT_EQ(run.applied.removed + run.checked->removed, 1);
  settle();
  EXPECT_FALSE(noteIn(0, "agenda.md"));
  EXPECT_FALSE(noteIn(1, "agenda.md"));
  EXPECT_TRUE(notes(0).empty());
  EXPECT_TRUE(notes(1).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentEdits, DeletedAfterATake,
    ::testing::Values(
        DeletedAfterATakeCase{"OneEdit", 1, DeletedAfterATakeCase::Kill::None},
        DeletedAfterATakeCase{"SeveralEdits", 3, DeletedAfterATakeCase::Kill::None},
        DeletedAfterATakeCase{"OneEditPartnerKilled", 1, DeletedAfterATakeCase::Kill::BAfterTheTake},
        DeletedAfterATakeCase{"OneEditOwnerKilled", 1, DeletedAfterATakeCase::Kill::AAfterItsEdits},
        DeletedAfterATakeCase{"SeveralEditsOwnerKilled", 3, DeletedAfterATakeCase::Kill::AAfterItsEdits}),
    [](const auto& param) { return std::string(param.param.name); });

// A went back to a copy of its vault and the relay lost everything; A types. While A's run is
// between its notes pass and the round that uploads what the pass shared, the relay may serve B's
// copy of A's lane (B put it back): that round takes it, and gives up what the pass had just
// shared on the lane. The run shares the notes again before it ends, so that they reach B with no
// further run of A's, which a restore of A may well come before. Beside it the ordinary run (B's
// copy never served), and a relay that serves B's copy at every look: the run still ends. In every
// row both devices end with every line.
struct AfterThePassCase {
  const char* name;
  int copiesServed;  // looks at the relay's state, from the first after A's first upload, that find B's copy
  bool atOnce;       // B's next run takes in every note A's one run shared
  friend void PrintTo(const AfterThePassCase& c, std::ostream* out) { *out << c.name; }
};

class AfterThePass : public ConcurrentEdits, public ::testing::WithParamInterface<AfterThePassCase> {};

TEST_P(AfterThePass, WhatARunSharedReachesThePartner) {
  const AfterThePassCase& c = GetParam();
  const fs::path vault = vaults->devices()[0].directory;
  const fs::path copy = dir / "vault-a-copy";
  a.reset();
  fs::copy(vault, copy, fs::copy_options::recursive);
  a = openDevice(0);
  a->start();
  writeFile(agenda(0), "Soup\nBread\nCheese\nApples\n");
  ASSERT_EQ(a->syncOnce(true).checked->published, 1);
  ASSERT_EQ(b->syncOnce(false).applied.written, 1);
  relay.stash(lane(0), "as B holds it");

  a.reset();
  fs::remove_all(vault);
  fs::copy(copy, vault, fs::copy_options::recursive);
  relay.forgetEverything();
  writeFile(agenda(0), "Soup\nBread\nCheese\nTea\n");
  writeFile((eventFolder(0) / "plan.md").string(), "from a\n");
  a = openDevice(0);
  a->start();
  // A round opens with a look at the relay's state; the first after A's first upload of its lane
  // is that of the round after the notes pass.
  std::atomic<bool> uploaded = false;
  std::atomic<int> looks = 0, served = 0;
  relay.beforeEachRequest([&](const vostrelle::testing::RecordedRequest& request) {
    if (request.method == "PUT" && request.path.ends_with("/lanes/" + lane(0))) uploaded = true;
    if (request.method != "GET" || !request.path.ends_with("/state")) return;
    ++looks;
    if (uploaded && served < c.copiesServed) {
      ++served;
      relay.serve("as B holds it");
    }
  });
  EXPECT_EQ(a->syncOnce(true).kind, Kind::Synced);
  relay.beforeEachRequest(nullptr);
  EXPECT_LT(looks.load(), 10);  // the run ends, whatever the relay serves
  EXPECT_EQ(served.load() >= 1, c.copiesServed >= 1);

  if (c.atOnce) {
    b->syncOnce(false);
    const auto received = notes(1);
    ASSERT_TRUE(received.contains("plan.md"));
    EXPECT_EQ(received.at("plan.md"), "from a\n");
    for (const char* line : {"Apples\n", "Tea\n"})
      EXPECT_NE(received.at("agenda.md").find(line), std::string::npos)
          << line << " in " << received.at("agenda.md");
  }
  settle();
  expectEveryLineOnBoth({"Apples\n", "Tea\n", "from a\n"});
}

INSTANTIATE_TEST_SUITE_P(ConcurrentEdits, AfterThePass,
                         ::testing::Values(AfterThePassCase{"NoOtherCopy", 0, false},
                                           AfterThePassCase{"AnotherCopyOnce", 1, true},
                                           AfterThePassCase{"AnotherCopyAtEveryLook", 1000, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(ConcurrentEdits, AnEditMadeAfterSeeingOursReplacesItWithoutACopy) {
  writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  EXPECT_EQ(a->syncOnce(false).applied.written, 1);
  // A rewrites the whole note twice after taking B's edit: nothing of B's is meant to stay.
  writeFile(agenda(0), "Fish\n");
  a->syncOnce(true);
  writeFile(agenda(0), "Fish\nChips\n");
  a->syncOnce(true);
  settle();
  EXPECT_EQ(notes(0), (std::map<std::string, std::string>{{"agenda.md", "Fish\nChips\n"}}));
  EXPECT_EQ(notes(1), notes(0));
}

// B stands for the phone: its cursors reach A with each lane's count and head only, signed by
// nothing. A note of each history, deleted by B's user after B took its last version, stays
// deleted on both sides: the removal's tombstone lies above every write of the note, and A's
// note is unchanged since it was last in step.
struct PhoneDeletesCase {
  const char* name;
  enum class History {
    MadeHere,
    MadeAndEditedHere,
    MadeOnThePhoneEditedHere,
    LeftEmpty,
    LastFromThePhone
  } history;
  bool everyCursorPlain;  // A's too, as through a relay that keeps no more of a cursor
  friend void PrintTo(const PhoneDeletesCase& c, std::ostream* out) { *out << c.name; }
};

class PhoneDeletes : public ConcurrentEdits, public ::testing::WithParamInterface<PhoneDeletesCase> {};

TEST_P(PhoneDeletes, ANoteOfEachHistoryStaysDeleted) {
  using History = PhoneDeletesCase::History;
  const auto& c = GetParam();
  relay.passCursorsPlain(vaults->devices()[1].deviceId);
  if (c.everyCursorPlain) relay.passCursorsPlain(vaults->devices()[0].deviceId);
  const std::string note = (eventFolder(0) / "plan.md").string();
  switch (c.history) {
    case History::MadeHere:
      writeFile(note, "Plan\n");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      break;
    case History::MadeAndEditedHere:
      writeFile(note, "Plan\n");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      ASSERT_EQ(b->syncOnce(false).applied.written, 1);
      writeFile(note, "Plan\nMore\n");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      break;
    case History::MadeOnThePhoneEditedHere:
      writeFile((eventFolder(1) / "plan.md").string(), "Plan\n");
      ASSERT_EQ(b->syncOnce(true).checked->published, 1);
      ASSERT_EQ(a->syncOnce(false).applied.written, 1);
      writeFile(note, "Plan\nMore\n");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      break;
    case History::LeftEmpty:
      writeFile(note, "");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      break;
    case History::LastFromThePhone:
      writeFile(note, "Plan\n");
      ASSERT_EQ(a->syncOnce(true).checked->published, 1);
      ASSERT_EQ(b->syncOnce(false).applied.written, 1);
      writeFile((eventFolder(1) / "plan.md").string(), "Plan\nFrom the phone\n");
      ASSERT_EQ(b->syncOnce(true).checked->published, 1);
      ASSERT_EQ(a->syncOnce(false).applied.written, 1);
      break;
  }
  b->syncOnce(false);
  ASSERT_TRUE(notes(1).contains("plan.md"));
  fs::remove(eventFolder(1) / "plan.md");
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  for (int run = 0; run < 3; ++run) {
    const auto outcome = a->syncOnce(true);
    ASSERT_TRUE(outcome.checked);
    EXPECT_EQ(outcome.checked->published, 0) << "run " << run;
  }
  settle();
  EXPECT_FALSE(notes(0).contains("plan.md"));
  EXPECT_FALSE(notes(1).contains("plan.md"));
  EXPECT_EQ(notes(0), notes(1));
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentEdits, PhoneDeletes,
    ::testing::Values(
        PhoneDeletesCase{"MadeHere", PhoneDeletesCase::History::MadeHere, false},
        PhoneDeletesCase{"MadeAndEditedHere", PhoneDeletesCase::History::MadeAndEditedHere, false},
        PhoneDeletesCase{"MadeOnThePhoneEditedHere", PhoneDeletesCase::History::MadeOnThePhoneEditedHere,
                         false},
        PhoneDeletesCase{"LeftEmpty", PhoneDeletesCase::History::LeftEmpty, false},
        PhoneDeletesCase{"LastFromThePhone", PhoneDeletesCase::History::LastFromThePhone, false},
        PhoneDeletesCase{"MadeAndEditedHereEveryCursorPlain", PhoneDeletesCase::History::MadeAndEditedHere,
                         true}),
    [](const auto& param) { return std::string(param.param.name); });

// A removes the agenda (after another note, so that its removal outweighs B's edit by stamp) and
// cannot upload; B edits the agenda and uploads; A's next round takes B's edit and uploads its
// removal, and A's word that it holds B's edit reaches B with it. A removed the agenda before it
// took B's edit, and knows so: B's edit is shared again over the removal.
TEST_F(ConcurrentEdits, AnEditMadeWhileTheRemovalWaitedToUploadSurvives) {
  writeFile((eventFolder(0) / "a.md").string(), "x\n");
  fs::remove(agenda(0));
  relay.refuseUpload(lane(0), 503);
  EXPECT_THROW(a->syncOnce(true), std::exception);
  writeFile(agenda(1), "Tomato soup\nBread\nCheese\n");
  ASSERT_EQ(b->syncOnce(true).checked->published, 1);
  a->syncOnce(false);
  settle();
  expectEveryLineOnBoth({"Tomato soup\n", "x\n"});
  EXPECT_EQ(notes(0).size(), 2u);
}

// The soak's case, on two devices: B is down while A removes the agenda, the relay comes back
// empty, B's user adds a line to the agenda and B runs first. B's edit stamps below A's removal,
// which A made before it took the edit in: the line stays.
TEST_F(ConcurrentEdits, ALineAddedWhileDownBeforeAnEmptiedRelayStays) {
  writeFile((eventFolder(0) / "a.md").string(), "x\n");
  writeFile((eventFolder(0) / "ab.md").string(), "y\n");
  fs::remove(agenda(0));
  ASSERT_EQ(a->syncOnce(true).checked->published, 3);
  relay.forgetEverything();
  writeFile(agenda(1), "Soup\nBread\nCheese\nOlives\n");
  b->syncOnce(true);
  a->syncOnce(true);
  settle();
  expectEveryLineOnBoth({"Olives\n", "x\n", "y\n"});
}

// Three devices: A edits the agenda while B, standing for the phone (its cursors signed by
// nothing), removes it through its engine, with nothing kept of what it had seen, before A's edit
// reaches it; the removal stamps above the edit. Whether C confirmed holding A's edit or not, the
// outcome is what the stamps give: the agenda is gone everywhere.
class ThreeDevices : public ConcurrentEdits, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    deviceCount = 3;
    ConcurrentEdits::SetUp();
    c = openDevice(2);
    ASSERT_TRUE(c);
    c->start();
    ASSERT_EQ(c->syncOnce(false).applied.written, 1);
  }
  std::unique_ptr<HeadlessNotesSync> c;
};

TEST_P(ThreeDevices, AStampedRemovalStandsWithOrWithoutAThirdsConfirmation) {
  const bool confirmed = GetParam();
  relay.passCursorsPlain(vaults->devices()[1].deviceId);
  writeFile(agenda(0), "Soup\nBread\nCheese\nApples\n");
  relay.refuseUpload(lane(0), 503);
  EXPECT_THROW(a->syncOnce(true), std::exception);
  writeFile((eventFolder(1) / "b1.md").string(), "1\n");
  writeFile((eventFolder(1) / "b2.md").string(), "2\n");
  ASSERT_EQ(b->syncOnce(true).checked->published, 2);
  fs::remove(agenda(1));
  b->engine().remove("note:event-1:agenda.md");
  b->syncOnce(false);
  a->syncOnce(false);  // uploads its edit, takes the removal
  if (confirmed) c->syncOnce(false);
  a->syncOnce(true);
  for (int i = 0; i < 3; ++i) {
    b->syncOnce(true);
    c->syncOnce(true);
    a->syncOnce(true);
  }
  for (std::size_t device : {0u, 1u, 2u}) EXPECT_FALSE(noteIn(device, "agenda.md")) << device;
  EXPECT_EQ(notes(0), notes(1));
}

INSTANTIATE_TEST_SUITE_P(ConcurrentEdits, ThreeDevices, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "ThirdConfirms" : "NoConfirmation"; });

}  // namespace
}  // namespace vostrelle::linked
