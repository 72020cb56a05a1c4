// The record map behind `SyncState`: record id -> record, in the order ids first entered it,
// persistent so that a new state shares everything but one path with the state it came from.
// Two tries of 32-way nodes: a vector of records by position (the map order), and a hash trie
// from id to position. Putting a record copies one path of each, about log32(n) nodes, so
// the cost of an op hardly grows with the size of the state; a table that is about to be
// dropped may be updated where no other table shares its nodes. Nodes count their own
// references, so that "no other table shares it" is read with acquire order: a table dropped
// on another thread read the node before it let go of it, and those reads come before the
// writes here.
// Ids are hashed with SipHash under a per-process random key: the ids come from peers, and an
// unkeyed hash would let one of them pile every id into a single bucket.
// Immutable once handed out; copies share nodes; safe to read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sharing/sync/shared_record.h"

namespace vostrelle::sharing::sync {

class RecordTable {
 public:
  class NodeRef;
  // A node of either trie, with its reference count.
  class Node {
   public:
    Node() = default;
    // A copy is a new node that nothing references yet.
    Node(const Node&) noexcept {}
    Node& operator=(const Node&) = delete;
    virtual ~Node() = default;

   private:
    friend class NodeRef;
    mutable std::atomic<std::uint32_t> refs_{0};
  };

  // A counted reference to a node.
  class NodeRef {
   public:
    NodeRef() noexcept = default;
    explicit NodeRef(Node* node) noexcept : node_(node) { retain(); }
    NodeRef(const NodeRef& other) noexcept : node_(other.node_) { retain(); }
    NodeRef(NodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    NodeRef& operator=(NodeRef other) noexcept {
      std::swap(node_, other.node_);
      return *this;
    }
    ~NodeRef() { release(); }

    explicit operator bool() const noexcept { return node_ != nullptr; }
    template <typename T>
    T* as() const noexcept {
      return static_cast<T*>(node_);
    }
    // Whether this is the node's only reference. Acquire pairs with the release of every
    // reference dropped before, so that their holders' reads come before the caller's writes.
    bool sole() const noexcept { return node_->refs_.load(std::memory_order_acquire) == 1; }

   private:
    void retain() const noexcept {
      if (node_ != nullptr) node_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
      if (node_ != nullptr && node_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
    }
    Node* node_ = nullptr;
  };

  // Slots in place rather than in a separate buffer, so that a level costs one memory access.
  static constexpr int kLeafBits = 5;
  struct Leaf final : Node {
    std::array<SharedRecordPtr, std::size_t{1} << kLeafBits> records;
    std::size_t count = 0;
  };
  static constexpr int kInnerBits = 5;
  struct Inner final : Node {
    std::array<NodeRef, 32> children;  // Inner nodes, or Leaf nodes one level up
    std::size_t count = 0;
  };
  struct HashNode;

  // Where an id stands: its hash, and its position when the table holds it.
  struct Place {
    std::uint64_t hash = 0;
    std::optional<std::size_t> position;
  };

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  Place locate(std::string_view id) const;
  // `locate` of many ids at once: the walks advance side by side, so that their memory
  // accesses overlap instead of waiting one after the other.
  std::vector<Place> locateAll(const std::vector<std::string_view>& ids) const;
  // The record under `id`, or nullptr.
  const SharedRecordPtr* find(std::string_view id) const;
  // The record at `position` (0 <= position < size), in map order.
  const SharedRecordPtr& at(std::size_t position) const;

  // Puts `record` under its id, in its old place when the id is held, else at the end. Nodes
  // no other table shares are updated where they stand, the others copied, so a table handed
  // out before is never touched. `place` is `locate` of the record's id in this table.
  void putInPlace(SharedRecordPtr record, const Place& place);

  // Calls `visit` with every record, in map order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    forEachIn(root_.as<const Node>(), shift_, visit);
  }

 private:
  template <typename Visit>
  static void forEachIn(const Node* node, int shift, Visit& visit) {
    if (node == nullptr) return;
    if (shift == 0) {
      const auto* leaf = static_cast<const Leaf*>(node);
      for (std::size_t i = 0; i < leaf->count; ++i) visit(leaf->records[i]);
      return;
    }
    const auto* inner = static_cast<const Inner*>(node);
    for (std::size_t i = 0; i < inner->count; ++i) {
      forEachIn(inner->children[i].as<const Node>(), shift - kInnerBits, visit);
    }
  }

  NodeRef root_;   // a Leaf when shift_ is 0, else an Inner
  int shift_ = 0;  // position bits above the leaf level
  NodeRef index_;  // a HashNode
  std::size_t size_ = 0;
};

// SipHash-2-4 of `text` under the process's key.
std::uint64_t recordIdHash(std::string_view text) noexcept;

}  // namespace vostrelle::sharing::sync
