// An ordered set kept as a height-balanced (AVL) binary search tree under a comparator fixed
// at construction. Elements that the comparator finds equal are stored once: the first one
// added stays. Iteration walks a snapshot taken when the iteration starts, so later adds do
// not show in it.
//
// Thread-safety: none of its own; concurrent reads of a set that nobody changes are safe.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace vostrelle::models {

template <class T>
class TreeSet {
 public:
  // Negative, zero or positive as the first element sorts before, with or after the second.
  using Comparator = std::function<int(const T&, const T&)>;

  struct Node {
    T value;
    std::unique_ptr<Node> left;
    std::unique_ptr<Node> right;
    std::int32_t height = 1;
  };

  // The elements in ascending order as they were when iterator() was called.
  class Snapshot {
   public:
    using const_iterator = typename std::vector<T>::const_iterator;
    explicit Snapshot(std::vector<T> elements) : elements_(std::move(elements)) {}
    const_iterator begin() const { return elements_.begin(); }
    const_iterator end() const { return elements_.end(); }
    std::size_t size() const { return elements_.size(); }
    const std::vector<T>& elements() const& { return elements_; }
    std::vector<T> elements() && { return std::move(elements_); }

   private:
    std::vector<T> elements_;
  };

  explicit TreeSet(Comparator comparator) : comparator_(std::move(comparator)) {}
  TreeSet(const TreeSet& other)
      : comparator_(other.comparator_), root_(clone(other.root_.get())), size_(other.size_) {}
  TreeSet& operator=(const TreeSet& other) {
    if (this != &other) {
      TreeSet copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  TreeSet(TreeSet&&) noexcept = default;
  TreeSet& operator=(TreeSet&&) noexcept = default;
  ~TreeSet() = default;

  // True when the element was inserted; false when an equal one is already held (the set is
  // then unchanged).
  bool add(T element) {
    if (size_ == std::numeric_limits<std::int32_t>::max()) throw StateError("TreeSet is full");
    bool added = false;
    root_ = insert(std::move(root_), element, added);
    return added;
  }

  std::int32_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  Snapshot iterator() const {
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(size_));
    collect(root_.get(), out);
    return Snapshot(std::move(out));
  }

  // The tree itself, for callers that check its shape.
  const Node* root() const noexcept { return root_.get(); }

 private:
  static std::int32_t height(const std::unique_ptr<Node>& n) noexcept { return n ? n->height : 0; }
  static void update(Node& n) noexcept { n.height = 1 + std::max(height(n.left), height(n.right)); }
  static std::int32_t balance(const Node& n) noexcept { return height(n.left) - height(n.right); }

  static std::unique_ptr<Node> rotateRight(std::unique_ptr<Node> y) {
    std::unique_ptr<Node> x = std::move(y->left);
    y->left = std::move(x->right);
    update(*y);
    x->right = std::move(y);
    update(*x);
    return x;
  }

  static std::unique_ptr<Node> rotateLeft(std::unique_ptr<Node> y) {
    std::unique_ptr<Node> x = std::move(y->right);
    y->right = std::move(x->left);
    update(*y);
    x->left = std::move(y);
    update(*x);
    return x;
  }

  // Recursion depth is the tree's height, at most about 1.44 log2 n.
  std::unique_ptr<Node> insert(std::unique_ptr<Node> n, T& element, bool& added) {
    if (!n) {
      added = true;
      ++size_;
      return std::unique_ptr<Node>(new Node{std::move(element), nullptr, nullptr, 1});
    }
    int order = comparator_(element, n->value);
    if (order == 0) return n;
    if (order < 0) {
      n->left = insert(std::move(n->left), element, added);
    } else {
      n->right = insert(std::move(n->right), element, added);
    }
    update(*n);
    std::int32_t b = balance(*n);
    if (b >= 2) {
      if (balance(*n->left) < 0) n->left = rotateLeft(std::move(n->left));
      return rotateRight(std::move(n));
    }
    if (b <= -2) {
      if (balance(*n->right) > 0) n->right = rotateRight(std::move(n->right));
      return rotateLeft(std::move(n));
    }
    return n;
  }

  static void collect(const Node* n, std::vector<T>& out) {
    if (!n) return;
    collect(n->left.get(), out);
    out.push_back(n->value);
    collect(n->right.get(), out);
  }

  static std::unique_ptr<Node> clone(const Node* n) {
    if (!n) return nullptr;
    return std::unique_ptr<Node>(new Node{n->value, clone(n->left.get()), clone(n->right.get()), n->height});
  }

  Comparator comparator_;
  std::unique_ptr<Node> root_;
  std::int32_t size_ = 0;
};

}  // namespace vostrelle::models
