#include "base/insertion_ordered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vostrelle {
namespace {

TEST(InsertionOrdered, SetsAndMapsKeepOrderButCompareAsCollections) {
  InsertionOrderedSet<std::string> a{"x", "y"}, b{"y", "x", "y"};
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.elements(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, (InsertionOrderedSet<std::string>{"x"}));

  InsertionOrderedMap<std::string, int> m{{"k", 1}, {"j", 2}}, n{{"j", 2}, {"k", 1}};
  EXPECT_EQ(m, n);
  m.put("k", 3);
  EXPECT_EQ(m.begin()->second, 3);
  EXPECT_NE(m, n);
}

}  // namespace
}  // namespace vostrelle
