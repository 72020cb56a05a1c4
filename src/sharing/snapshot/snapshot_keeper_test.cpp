/*
 * Tests SealedSnapshotKeeper over a sealed store on in-memory storage wrapped by a fault-injecting
 * layer. The tests cover reading fixed sealed records, round trips and which generation texts
 * parse. They also cover refusing older generations and what stays kept when a write crashes or
 * fails partway through keep.
 */
#include "sharing/snapshot/snapshot_keeper.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "sharing/storage/test_support.h"
#include "sharing/storage/testdata/vault_vectors.h"

namespace vostrelle::sharing::snapshot {
namespace {

using storage::testing::Crash;
using storage::testing::FaultyStorage;
using storage::testing::MemoryStorage;
using storage::testing::vaultStore;
using vostrelle::test::errorMessageOf;

// Raw records sit in memory under FaultyStorage, which sits under the sealed store, so tests can
// write sealed text straight into memory or make a chosen write fail.
struct Vault {
  std::shared_ptr<MemoryStorage> memory = std::make_shared<MemoryStorage>();
  std::shared_ptr<FaultyStorage> storage = std::make_shared<FaultyStorage>(memory);
  std::shared_ptr<storage::sealed::SealedStore> store = vaultStore(storage);
  SealedSnapshotKeeper keeper{store};
};

TEST(SnapshotKeeper, ReadsTheDesktopApplicationsRecords) {
  Vault vault;
  for (const char* record : {"snapshot", "snapshot-generation"}) {
    const auto& v = storage::testing::vaultVector(record);
    // The sealed texts come from fixed vectors and are stored as they are under their storage
    // keys, so kept must read records that it did not write.
    vault.memory->records[std::string(v.storageKey)] = std::string(v.sealedText);
  }
  EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{-3, toBytes(R"({"cp":{"l":{},"r":[]}})")}));
}

TEST(SnapshotKeeper, KeepsTheGenerationInDecimalBesideThePlaintext) {
  Vault vault;
  EXPECT_EQ(vault.keeper.kept(), std::nullopt);
  vault.keeper.keep({-3, toBytes("{}")});
  EXPECT_EQ(vault.store->get("snapshot-generation"), toSecret(asBytes("-3")));
  EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{-3, toBytes("{}")}));
  vault.keeper.keep({0, toBytes("{\"cp\":1}")});
  EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{0, toBytes("{\"cp\":1}")}));
}

TEST(SnapshotKeeper, AGenerationTextThatIsNotANumberKeepsNothing) {
  Vault vault;
  ASSERT_TRUE(vault.store->put("snapshot", asBytes("{}")));
  // Each text fails through spaces, a trailing character, emptiness, a value just outside the
  // 32-bit range, a doubled sign, a hex prefix or a fraction.
  for (const char* text : {" 5", "5x", "5 ", "", "x", "2147483648", "-2147483649", "+-5", "0x5", "5.0"}) {
    ASSERT_TRUE(vault.store->put("snapshot-generation", asBytes(text)));
    EXPECT_EQ(vault.keeper.kept(), std::nullopt) << text;
  }
  // A plus sign, the 32-bit minimum and leading zeros all parse.
  for (auto [text, value] : {std::pair{"0", 0}, {"+5", 5}, {"-2147483648", INT32_MIN}, {"007", 7}}) {
    ASSERT_TRUE(vault.store->put("snapshot-generation", asBytes(text)));
    EXPECT_EQ(vault.keeper.kept()->generation, value) << text;
  }
  ASSERT_TRUE(vault.store->remove("snapshot"));
  EXPECT_EQ(vault.keeper.kept(), std::nullopt);
}

TEST(SnapshotKeeper, RefusesToReplaceTheKeptSnapshotWithAnOlderOne) {
  Vault vault;
  vault.keeper.keep({5, toBytes("five")});
  // 5 equals the kept generation and is refused like the older ones, and the kept pair is left
  // untouched.
  for (std::int32_t old : {5, 4, -1}) {
    EXPECT_EQ(errorMessageOf<StateError>([&] {
                vault.keeper.keep({old, toBytes("old")});
              }),
              "Snapshot: generation " + std::to_string(old) + " is not newer than the kept 5");
  }
  EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{5, toBytes("five")}));
}

TEST(SnapshotKeeper, ACrashBetweenItsWritesNeverPairsOneSnapshotWithAnothersGeneration) {
  // keep makes three writes: it removes the generation, writes the plaintext and writes the
  // generation back. Each pass crashes at one of them.
  for (std::size_t write = 1; write <= 3; ++write) {
    SCOPED_TRACE(write);
    Vault vault;
    vault.keeper.keep({5, toBytes("five")});
    vault.storage->failAt = vault.storage->writes + write;
    vault.storage->crash = true;
    EXPECT_THROW(vault.keeper.keep({6, toBytes("six")}), Crash);
    vault.storage->failAt = 0;
    // Before its first write the earlier pair stands; after it, nothing until the last one.
    if (write == 1) {
      EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{5, toBytes("five")}));
    } else {
      EXPECT_EQ(vault.keeper.kept(), std::nullopt);
    }
  }
  // Without a crash, a failed second write throws StateError instead of Crash and leaves nothing
  // kept; a later keep of the same generation then succeeds, since no kept generation blocks it.
  Vault vault;
  vault.keeper.keep({5, toBytes("five")});
  vault.storage->failAt = vault.storage->writes + 2;
  EXPECT_THROW(vault.keeper.keep({6, toBytes("six")}), StateError);
  vault.storage->failAt = 0;
  EXPECT_EQ(vault.keeper.kept(), std::nullopt);
  vault.keeper.keep({6, toBytes("six")});
  EXPECT_EQ(vault.keeper.kept(), (KeptSnapshot{6, toBytes("six")}));
}

}  // namespace
}  // namespace vostrelle::sharing::snapshot
