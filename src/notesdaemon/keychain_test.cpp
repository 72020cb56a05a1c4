/*
 * Tests `Keychain` against a private Secret Service that the test support starts. SetUp points the
 * session bus at it, or skips the test when it is unavailable. The tests cover one replaced item
 * with binary bytes returned intact, and isolation between different service and account values.
 * They also check that a stopped keyring makes store false and load empty, and that a bus that
 * cannot be reached behaves the same way.
 */
#include "notesdaemon/keychain.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "notesdaemon/test_support.h"

namespace vostrelle::notesdaemon {
namespace {

using namespace std::chrono_literals;

const std::string kService = "Vostrelle Notes Sync";
const std::string kAccount = "app.vostrelle.notes-sync";

SecretBytes secret(std::initializer_list<std::uint8_t> bytes) {
  return SecretBytes(bytes);
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service.available()) GTEST_SKIP() << service.problem();
    test::useSessionBus(service.busAddress());
  }

  // Every item on the bus, whatever its schema, so that stray copies would show.
  static std::size_t itemCount() {
    // An empty attribute table with a null schema matches every item, not just this program's.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    GList* items = secret_password_searchv_sync(
        nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, nullptr);
    const std::size_t count = g_list_length(items);
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    // Drops the connection so the next `Keychain` call connects afresh, as its own calls do.
    secret_service_disconnect();
    return count;
  }

  test::PrivateSecretService service;
  Keychain keychain{5s};
};

TEST_F(KeychainTest, StoringReplacesTheOneItemAndLoadGivesItsBytesBack) {
  EXPECT_EQ(keychain.load(kService, kAccount), std::nullopt);
  ASSERT_TRUE(keychain.store(kService, kAccount, secret({1, 2, 3})));
  // Zero bytes, high bytes and a length past any string handling.
  SecretBytes key(64);
  // For example i=0 gives 255, i=1 gives 251 and i=63 gives 3; then byte 7 (227) is set to 0 to
  // put a zero byte inside the key.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(255 - i * 4);
  key[7] = 0;
  ASSERT_TRUE(keychain.store(kService, kAccount, key));
  // Two stores under the same attributes leave exactly one item.
  EXPECT_EQ(itemCount(), 1u);
  EXPECT_EQ(keychain.load(kService, kAccount), key);
  keychain.remove(kService, kAccount);
  EXPECT_EQ(keychain.load(kService, kAccount), std::nullopt);
  EXPECT_EQ(itemCount(), 0u);
  keychain.remove(kService, kAccount);  // nothing there: silent
}

TEST_F(KeychainTest, ItemsOfAnotherServiceOrAccountAreNeverReadOrRemoved) {
  ASSERT_TRUE(keychain.store(kService, "other.account", secret({1})));
  ASSERT_TRUE(keychain.store("Other Service", kAccount, secret({2})));
  // Items that share only the service or only the account do not match.
  EXPECT_EQ(keychain.load(kService, kAccount), std::nullopt);
  ASSERT_TRUE(keychain.store(kService, kAccount, secret({3})));
  keychain.remove(kService, kAccount);
  EXPECT_EQ(keychain.load(kService, "other.account"), secret({1}));
  EXPECT_EQ(keychain.load("Other Service", kAccount), secret({2}));
  // Only the two other items remain after removing this program's own.
  EXPECT_EQ(itemCount(), 2u);
}

TEST_F(KeychainTest, AKeyringThatGoesAwayRefusesStoresAndLoadsNothing) {
  ASSERT_TRUE(keychain.store(kService, kAccount, secret({9})));
  service.stopKeyring();
  // With the keyring gone, the store must report false rather than hang, within the 5 s bound.
  EXPECT_FALSE(keychain.store(kService, kAccount, secret({8})));
  EXPECT_EQ(keychain.load(kService, kAccount), std::nullopt);
  keychain.remove(kService, kAccount);
}

TEST(KeychainWithoutBusTest, NoSessionBusMeansNoKeyAndARefusedStore) {
  test::useSessionBus(test::unreachableSessionBus());
  const Keychain keychain(5s);
  EXPECT_FALSE(keychain.store(kService, kAccount, secret({1})));
  EXPECT_EQ(keychain.load(kService, kAccount), std::nullopt);
  // Removing with no bus reachable must not throw.
  keychain.remove(kService, kAccount);
}

}  // namespace
}  // namespace vostrelle::notesdaemon
