#include "sharing/sync/record_table.h"

#include <bit>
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
  for (std::size_t b = 0; i + b < n; ++b) last |= std::uint64_t{static_cast<std::uint8_t>(text[i + b])} << (8 * b);
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// A node of the id index. Below the last hash bits, a node lists every id of one full hash.
struct RecordTable::HashNode {
  struct Slot {
    std::shared_ptr<const HashNode> child;  // set for a subtree, else the slot is one entry
    std::uint64_t hash = 0;
    std::string id;
    std::size_t position = 0;
  };
  std::uint32_t bitmap = 0;
  std::vector<Slot> slots;
};

namespace {

using HashNode = RecordTable::HashNode;
using VecNode = RecordTable::VecNode;

const std::size_t* findIn(const HashNode* node, std::uint64_t hash, std::string_view id) {
  int shift = 0;
  while (node != nullptr) {
    if (shift >= kHashBits) {
      for (const auto& slot : node->slots) {
        if (slot.id == id) return &slot.position;
      }
      return nullptr;
    }
    const std::uint32_t bit = 1u << ((hash >> shift) & kMask);
    if ((node->bitmap & bit) == 0) return nullptr;
    const auto& slot = node->slots[static_cast<std::size_t>(std::popcount(node->bitmap & (bit - 1)))];
    if (!slot.child) return slot.id == id ? &slot.position : nullptr;
    node = slot.child.get();
    shift += kBits;
  }
  return nullptr;
}

// A copy of `node` with the new entry (its id is not held yet).
std::shared_ptr<const HashNode> insertIn(const HashNode* node, HashNode::Slot entry, int shift) {
  auto copy = node ? std::make_shared<HashNode>(*node) : std::make_shared<HashNode>();
  if (shift >= kHashBits) {
    copy->slots.push_back(std::move(entry));
    return copy;
  }
  const std::uint32_t bit = 1u << ((entry.hash >> shift) & kMask);
  const auto at = static_cast<std::size_t>(std::popcount(copy->bitmap & (bit - 1)));
  if ((copy->bitmap & bit) == 0) {
    copy->bitmap |= bit;
    copy->slots.insert(copy->slots.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    return copy;
  }
  HashNode::Slot& slot = copy->slots[at];
  if (slot.child) {
    slot.child = insertIn(slot.child.get(), std::move(entry), shift + kBits);
    return copy;
  }
  HashNode::Slot held = std::move(slot);
  auto sub = insertIn(nullptr, std::move(held), shift + kBits);
  slot = HashNode::Slot{insertIn(sub.get(), std::move(entry), shift + kBits), 0, {}, 0};
  return copy;
}

std::shared_ptr<const VecNode> setIn(const VecNode* node, int shift, std::size_t position, SharedRecordPtr record) {
  auto copy = node ? std::make_shared<VecNode>(*node) : std::make_shared<VecNode>();
  const std::size_t at = (position >> shift) & kMask;
  if (shift == 0) {
    if (at == copy->records.size()) {
      copy->records.push_back(std::move(record));
    } else {
      copy->records[at] = std::move(record);
    }
    return copy;
  }
  const VecNode* child = at < copy->children.size() ? copy->children[at].get() : nullptr;
  auto updated = setIn(child, shift - kBits, position, std::move(record));
  if (at == copy->children.size()) {
    copy->children.push_back(std::move(updated));
  } else {
    copy->children[at] = std::move(updated);
  }
  return copy;
}

}  // namespace

const SharedRecordPtr* RecordTable::find(std::string_view id) const {
  const std::size_t* position = findIn(index_.get(), recordIdHash(id), id);
  return position == nullptr ? nullptr : &at(*position);
}

const SharedRecordPtr& RecordTable::at(std::size_t position) const {
  if (position >= size_) throw std::out_of_range("record position out of range");
  const VecNode* node = records_.get();
  for (int shift = shift_; shift > 0; shift -= kBits) node = node->children[(position >> shift) & kMask].get();
  return node->records[position & kMask];
}

RecordTable RecordTable::put(SharedRecordPtr record) const {
  RecordTable next = *this;
  const std::uint64_t hash = recordIdHash(record->id());
  if (const std::size_t* held = findIn(index_.get(), hash, record->id())) {
    next.records_ = setIn(records_.get(), shift_, *held, std::move(record));
    return next;
  }
  const std::size_t position = size_;
  if (position == (kWidth << shift_)) {
    auto root = std::make_shared<VecNode>();
    root->children.push_back(records_);
    next.records_ = std::move(root);
    next.shift_ = shift_ + kBits;
  }
  next.index_ = insertIn(index_.get(), HashNode::Slot{nullptr, hash, record->id(), position}, 0);
  next.records_ = setIn(next.records_.get(), next.shift_, position, std::move(record));
  next.size_ = size_ + 1;
  return next;
}

}  // namespace vostrelle::sharing::sync
