// The record map behind `SyncState`: record id -> record, in the order ids first entered it,
// persistent so that a new state shares everything but one path with the state it came from.
// Two tries of 32-way nodes: a vector of records by position (the map order), and a hash trie
// from id to position. Putting a record copies one path of each, about log32(n) small nodes,
// so the cost of an op does not grow with the size of the state.
// Ids are hashed with SipHash under a per-process random key: the ids come from peers, and an
// unkeyed hash would let one of them pile every id into a single bucket.
// Immutable once built; copies share nodes; safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/sync/shared_record.h"

namespace vostrelle::sharing::sync {

class RecordTable {
 public:
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The record under `id`, or nullptr.
  const SharedRecordPtr* find(std::string_view id) const;
  // The record at `position` (0 <= position < size), in map order.
  const SharedRecordPtr& at(std::size_t position) const;

  // A table with `record` under its id: in its old place when the id is held, else at the end.
  RecordTable put(SharedRecordPtr record) const;

  // Calls `visit` with every record, in map order.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    forEachIn(records_.get(), shift_, visit);
  }

  struct VecNode;
  struct HashNode;

 private:
  template <typename Visit>
  static void forEachIn(const VecNode* node, int shift, Visit& visit);

  std::shared_ptr<const VecNode> records_;
  int shift_ = 0;  // bits of the position above the leaf level
  std::shared_ptr<const HashNode> index_;
  std::size_t size_ = 0;
};

struct RecordTable::VecNode {
  std::vector<std::shared_ptr<const VecNode>> children;  // inner levels
  std::vector<SharedRecordPtr> records;                   // the leaf level
};

template <typename Visit>
void RecordTable::forEachIn(const VecNode* node, int shift, Visit& visit) {
  if (node == nullptr) return;
  if (shift == 0) {
    for (const SharedRecordPtr& r : node->records) visit(r);
    return;
  }
  for (const auto& child : node->children) forEachIn(child.get(), shift - 5, visit);
}

// SipHash-2-4 of `text` under the process's key.
std::uint64_t recordIdHash(std::string_view text) noexcept;

}  // namespace vostrelle::sharing::sync
