/*
 * Tests the secret stores: `InMemorySecretStore` copies on both `put` and `get`, replaces and
 * removes as `SecretStore` declares, and `SwappableSecretStore::setBacking` redirects later calls
 * without moving or erasing what the earlier backing holds.
 */
#include "sharing/storage/secret_store.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vostrelle::securestorage {
namespace {

// Held values must live in wiping buffers, so that a dropped or replaced secret leaves no copy.
static_assert(std::is_same_v<InMemorySecretStore::Value, SecretBytes>);

TEST(InMemorySecretStore, KeepsCopiesOnBothSides) {
  InMemorySecretStore store;
  EXPECT_FALSE(store.get("k"));
  Bytes value{1, 2, 3};
  store.put("k", value);
  // Changing the caller's buffer after `put` must not reach the stored value.
  value[0] = 9;
  auto got = store.get("k");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (SecretBytes{1, 2, 3}));
  (*got)[1] = 9;
  EXPECT_EQ(*store.get("k"), (SecretBytes{1, 2, 3}));
}

TEST(InMemorySecretStore, ReplaceAndRemove) {
  InMemorySecretStore store;
  store.remove("never");
  store.put("k", Bytes{1, 2, 3, 4});
  store.put("k", Bytes{5});
  EXPECT_EQ(*store.get("k"), SecretBytes{5});
  store.remove("k");
  EXPECT_FALSE(store.get("k"));
}

TEST(SwappableSecretStore, ForwardsToTheBackingInPlace) {
  SwappableSecretStore store;
  store.put("before", Bytes{1});
  auto first = store.backing();
  auto second = std::make_shared<InMemorySecretStore>();
  store.setBacking(second);
  EXPECT_FALSE(store.get("before"));
  // The first backing still holds "before": swapping copies nothing and erases nothing.
  EXPECT_TRUE(first->get("before"));
  store.put("after", Bytes{2});
  EXPECT_EQ(*second->get("after"), SecretBytes{2});
  EXPECT_FALSE(first->get("after"));
  store.remove("after");
  EXPECT_FALSE(second->get("after"));
}

}  // namespace
}  // namespace vostrelle::securestorage
