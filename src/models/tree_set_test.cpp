#include "models/tree_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vostrelle::models {
namespace {

int byValue(const int& a, const int& b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::vector<int> elements(const TreeSet<int>& set) {
  return set.iterator().elements();
}

// Checks order, balance and heights of every subtree; returns the subtree's height.
template <class T>
int checkNode(const typename TreeSet<T>::Node* n, const std::function<int(const T&, const T&)>& cmp) {
  if (!n) return 0;
  if (n->left) {
    EXPECT_LT(cmp(n->left->value, n->value), 0);
  }
  if (n->right) {
    EXPECT_GT(cmp(n->right->value, n->value), 0);
  }
  int l = checkNode<T>(n->left.get(), cmp), r = checkNode<T>(n->right.get(), cmp);
  EXPECT_LE(std::abs(l - r), 1);
  EXPECT_EQ(n->height, 1 + std::max(l, r));
  return n->height;
}

TEST(TreeSet, AddsEachComparatorClassOnce) {
  TreeSet<int> set(byValue);
  EXPECT_TRUE(set.add(7));
  EXPECT_FALSE(set.add(7));
  EXPECT_EQ(set.size(), 1);

  // A different object that compares equal does not replace the stored one.
  using Item = std::pair<int, std::string>;
  TreeSet<Item> items([](const Item& a, const Item& b) { return byValue(a.first, b.first); });
  EXPECT_TRUE(items.add({1, "first"}));
  EXPECT_FALSE(items.add({1, "second"}));
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items.iterator().elements().front().second, "first");
}

TEST(TreeSet, RotatesIntoBalance) {
  // Ascending input needs a single rotation; 3, 1, 2 a double one (left, then right); the
  // mirror images of both as well.
  for (std::vector<int> order :
       {std::vector{1, 2, 3}, std::vector{3, 1, 2}, std::vector{3, 2, 1}, std::vector{1, 3, 2}}) {
    TreeSet<int> set(byValue);
    for (int v : order) set.add(v);
    const auto* root = set.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->value, 2);
    EXPECT_EQ(root->height, 2);
    ASSERT_TRUE(root->left && root->right);
    EXPECT_EQ(root->left->value, 1);
    EXPECT_EQ(root->right->value, 3);
    EXPECT_EQ(root->left->height, 1);
    EXPECT_EQ(root->right->height, 1);
  }
}

TEST(TreeSet, StaysBalancedAndSortedUnderRandomInput) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> value(-500, 500);
  TreeSet<int> set(byValue);
  std::set<int> reference;
  for (int i = 0; i < 3000; ++i) {
    int v = value(random);
    EXPECT_EQ(set.add(v), reference.insert(v).second);
  }
  EXPECT_EQ(static_cast<std::size_t>(set.size()), reference.size());
  EXPECT_EQ(elements(set), std::vector<int>(reference.begin(), reference.end()));
  int height = checkNode<int>(set.root(), byValue);
  // An AVL tree of n nodes is at most about 1.44 log2(n + 2) high.
  EXPECT_LE(height, static_cast<int>(1.45 * std::log2(reference.size() + 2)));
}

TEST(TreeSet, IteratesASnapshot) {
  TreeSet<int> set(byValue);
  EXPECT_EQ(set.iterator().size(), 0u);
  set.add(2);
  auto before = set.iterator();
  set.add(1);
  EXPECT_EQ(before.elements(), std::vector<int>{2});
  EXPECT_EQ(elements(set), (std::vector<int>{1, 2}));

  TreeSet<int> copy = set;
  copy.add(3);
  EXPECT_EQ(elements(set), (std::vector<int>{1, 2}));
  EXPECT_EQ(elements(copy), (std::vector<int>{1, 2, 3}));
  checkNode<int>(copy.root(), byValue);
}

}  // namespace
}  // namespace vostrelle::models
