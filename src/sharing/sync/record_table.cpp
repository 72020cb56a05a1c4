#include "sharing/sync/record_table.h"

#include <algorithm>
#include <bit>
#include <new>
#include <random>
#include <stdexcept>

namespace vostrelle::sharing::sync {

namespace {

constexpr int kBits = 5;
constexpr std::size_t kWidth = 1u << kBits;
constexpr std::size_t kMask = kWidth - 1;
constexpr int kHashBits = 64;

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

const SipKey& sipKey() {
  static const SipKey key = [] {
    std::random_device device;
    const auto draw = [&device] { return (std::uint64_t{device()} << 32) ^ device(); };
    return SipKey{draw(), draw()};
  }();
  return key;
}

inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) noexcept {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

std::uint64_t recordIdHash(std::string_view text) noexcept {
  const SipKey& key = sipKey();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= std::uint64_t{static_cast<std::uint8_t>(text[i + b])} << (8 * b);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{n & 0xFF} << 56;
  for (std::size_t b = 0; i + b < n; ++b)
    last |= std::uint64_t{static_cast<std::uint8_t>(text[i + b])} << (8 * b);
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// A node of the id index: up to 32 slots by 5 bits of the hash, each one id (its hash and
// position; the records hold the text) or a subtree. Only the used slots are held, in digit
// order right after the node, with a bit for each in `used`: most nodes hold a few ids, and a
// full array for each would outweigh the records. Below the last hash bits, the slots list
// every id of one full hash.
struct RecordTable::HashNode final : RecordTable::Node {
  struct Slot {
    NodeRef child;  // a HashNode
    std::uint64_t hash = 0;
    std::size_t position = 0;
  };

  // A node of `count` empty slots, in one allocation with them.
  static HashNode* make(std::uint32_t count) {
    void* raw = ::operator new(sizeof(HashNode) + count * sizeof(Slot));
    auto* node = new (raw) HashNode();
    for (std::uint32_t i = 0; i < count; ++i) new (node->slots() + i) Slot();
    node->count = count;
    return node;
  }
  ~HashNode() override {
    for (std::uint32_t i = 0; i < count; ++i) slots()[i].~Slot();
  }
  HashNode(const HashNode&) = delete;
  HashNode& operator=(const HashNode&) = delete;
  static void operator delete(void* raw) noexcept { ::operator delete(raw); }

  Slot* slots() noexcept { return reinterpret_cast<Slot*>(this + 1); }
  const Slot* slots() const noexcept { return reinterpret_cast<const Slot*>(this + 1); }

  std::uint32_t used = 0;
  std::uint32_t count = 0;

 private:
  HashNode() noexcept = default;
};
static_assert(sizeof(RecordTable::HashNode) % alignof(RecordTable::HashNode::Slot) == 0);

namespace {

using HashNode = RecordTable::HashNode;
using Leaf = RecordTable::Leaf;
using Inner = RecordTable::Inner;
using Node = RecordTable::Node;
using NodeRef = RecordTable::NodeRef;

// The node itself when this table alone holds it, else a fresh copy of it (or a new node).
template <typename T>
T* writable(NodeRef& node) {
  if (!node) {
    T* fresh = new T();
    node = NodeRef(fresh);
    return fresh;
  }
  if (!node.sole()) {
    T* copy = new T(*node.as<const T>());
    node = NodeRef(copy);
    return copy;
  }
  return node.as<T>();
}

std::uint32_t digitBit(std::uint64_t hash, int shift) noexcept {
  return std::uint32_t{1} << ((hash >> shift) & kMask);
}

// Where the slot of `bit` is, or would go, among the node's slots.
std::size_t slotIndex(const HashNode& node, std::uint32_t bit) noexcept {
  return static_cast<std::size_t>(std::popcount(node.used & (bit - 1)));
}

// The slot for `hash` at `shift`, or null when the node has none.
const HashNode::Slot* slotFor(const HashNode& node, std::uint64_t hash, int shift) noexcept {
  const std::uint32_t bit = digitBit(hash, shift);
  return (node.used & bit) != 0 ? &node.slots()[slotIndex(node, bit)] : nullptr;
}

// A copy of `from` (or of an empty node) with `entry` added at slot `at`, under digit `bit`
// (none below the last hash bits).
HashNode* withSlot(const HashNode* from, std::size_t at, const HashNode::Slot& entry, std::uint32_t bit) {
  const std::uint32_t count = from != nullptr ? from->count : 0;
  HashNode* node = HashNode::make(count + 1);
  node->used = (from != nullptr ? from->used : 0) | bit;
  for (std::size_t i = 0; i < at; ++i) node->slots()[i] = from->slots()[i];
  node->slots()[at] = entry;
  for (std::size_t i = at; i < count; ++i) node->slots()[i + 1] = from->slots()[i];
  return node;
}

// The node itself when this table alone holds it, else a fresh copy of it.
HashNode* writableHash(NodeRef& node) {
  if (node.sole()) return node.as<HashNode>();
  const HashNode* from = node.as<const HashNode>();
  HashNode* copy = HashNode::make(from->count);
  copy->used = from->used;
  std::copy(from->slots(), from->slots() + from->count, copy->slots());
  node = NodeRef(copy);
  return copy;
}

void insertIn(NodeRef& root, const HashNode::Slot& entry, int shift) {
  const HashNode* node = root.as<const HashNode>();
  if (shift >= kHashBits) {
    root = NodeRef(withSlot(node, node != nullptr ? node->count : 0, entry, 0));
    return;
  }
  const std::uint32_t bit = digitBit(entry.hash, shift);
  if (node == nullptr || (node->used & bit) == 0) {
    root = NodeRef(withSlot(node, node != nullptr ? slotIndex(*node, bit) : 0, entry, bit));
    return;
  }
  HashNode* held = writableHash(root);
  HashNode::Slot& slot = held->slots()[slotIndex(*held, bit)];
  if (slot.child) {
    insertIn(slot.child, entry, shift + kBits);
    return;
  }
  NodeRef sub;
  insertIn(sub, slot, shift + kBits);
  insertIn(sub, entry, shift + kBits);
  slot = HashNode::Slot{std::move(sub), 0, 0};
}

// The slot of `position` in a node with `shift` position bits above the leaf level (0: a leaf).
std::size_t slotOf(std::size_t position, int shift) {
  if (shift == 0) return position & ((std::size_t{1} << RecordTable::kLeafBits) - 1);
  return (position >> (RecordTable::kLeafBits + shift - RecordTable::kInnerBits)) & kMask;
}

void setIn(NodeRef& root, int shift, std::size_t position, SharedRecordPtr record) {
  const std::size_t at = slotOf(position, shift);
  if (shift == 0) {
    Leaf* leaf = writable<Leaf>(root);
    leaf->records[at] = std::move(record);
    leaf->count = std::max(leaf->count, at + 1);
    return;
  }
  Inner* inner = writable<Inner>(root);
  inner->count = std::max(inner->count, at + 1);
  setIn(inner->children[at], shift - RecordTable::kInnerBits, position, std::move(record));
}

}  // namespace

RecordTable::Place RecordTable::locate(std::string_view id) const {
  Place place{recordIdHash(id), std::nullopt};
  const HashNode* node = index_.as<const HashNode>();
  const auto matches = [&](const HashNode::Slot& slot) {
    return slot.hash == place.hash && at(slot.position)->id() == id;
  };
  for (int shift = 0; node != nullptr; shift += kBits) {
    if (shift >= kHashBits) {
      for (const HashNode::Slot* slot = node->slots(); slot != node->slots() + node->count; ++slot) {
        if (matches(*slot)) place.position = slot->position;
      }
      break;
    }
    const HashNode::Slot* slot = slotFor(*node, place.hash, shift);
    if (slot == nullptr) break;
    if (!slot->child) {
      if (matches(*slot)) place.position = slot->position;
      break;
    }
    node = slot->child.as<const HashNode>();
  }
  return place;
}

std::vector<RecordTable::Place> RecordTable::locateAll(const std::vector<std::string_view>& ids) const {
  const std::size_t n = ids.size();
  std::vector<Place> places(n);
  std::vector<const HashNode*> nodes(n, index_.as<const HashNode>());
  std::vector<const HashNode::Slot*> entries(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) places[i].hash = recordIdHash(ids[i]);
  int shift = 0;
  for (bool walking = true; walking && shift < kHashBits; shift += kBits) {
    walking = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (nodes[i] == nullptr) continue;
      const HashNode::Slot* slot = slotFor(*nodes[i], places[i].hash, shift);
      if (slot == nullptr) {
        nodes[i] = nullptr;
      } else if (!slot->child) {
        entries[i] = slot;
        nodes[i] = nullptr;
      } else {
        nodes[i] = slot->child.as<const HashNode>();
        __builtin_prefetch(nodes[i]);
        walking = true;
      }
    }
  }
  // The records' ids settle each match; their paths are walked side by side as well.
  std::vector<const Node*> at(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (entries[i] != nullptr && entries[i]->hash == places[i].hash) at[i] = root_.as<const Node>();
  }
  for (int level = shift_; level > 0; level -= kInnerBits) {
    for (std::size_t i = 0; i < n; ++i) {
      if (at[i] == nullptr) continue;
      at[i] =
          static_cast<const Inner*>(at[i])->children[slotOf(entries[i]->position, level)].as<const Node>();
      __builtin_prefetch(at[i]);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (at[i] == nullptr) continue;
    const SharedRecordPtr& record = static_cast<const Leaf*>(at[i])->records[slotOf(entries[i]->position, 0)];
    if (record->id() == ids[i]) places[i].position = entries[i]->position;
  }
  // Ids whose walk went below the last hash bits are rare: they take the single walk.
  for (std::size_t i = 0; i < n; ++i) {
    if (nodes[i] != nullptr) places[i] = locate(ids[i]);
  }
  return places;
}

const SharedRecordPtr* RecordTable::find(std::string_view id) const {
  const Place place = locate(id);
  return place.position ? &at(*place.position) : nullptr;
}

const SharedRecordPtr& RecordTable::at(std::size_t position) const {
  if (position >= size_) throw std::out_of_range("record position out of range");
  const Node* node = root_.as<const Node>();
  for (int shift = shift_; shift > 0; shift -= kInnerBits) {
    node = static_cast<const Inner*>(node)->children[slotOf(position, shift)].as<const Node>();
  }
  return static_cast<const Leaf*>(node)->records[slotOf(position, 0)];
}

void RecordTable::putInPlace(SharedRecordPtr record, const Place& place) {
  if (place.position) {
    setIn(root_, shift_, *place.position, std::move(record));
    return;
  }
  const std::size_t position = size_;
  if (position == (std::size_t{1} << (kLeafBits + shift_))) {
    auto* grown = new Inner();
    NodeRef grownRef(grown);
    grown->children[0] = std::move(root_);
    grown->count = 1;
    root_ = std::move(grownRef);
    shift_ += kInnerBits;
  }
  // The record goes in first: the index compares ids through it.
  setIn(root_, shift_, position, std::move(record));
  ++size_;
  insertIn(index_, HashNode::Slot{NodeRef(), place.hash, position}, 0);
}

}  // namespace vostrelle::sharing::sync
