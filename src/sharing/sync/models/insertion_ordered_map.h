// A map that keeps its keys in the order in which they were first put, as the shared formats
// require of the "changes" of a record change, a checkpoint's lanes and a tag's external
// calendars. Equality is that of a map: the same keys with equal values, whatever their order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

template <typename K, typename V>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  InsertionOrderedMap() = default;
  InsertionOrderedMap(std::initializer_list<Entry> entries) {
    for (const Entry& e : entries) put(e.first, e.second);
  }

  // Adds the entry at the end, or replaces the value of an existing key in its place.
  void put(K key, V value) {
    auto [slot, added] = index_.try_emplace(key, entries_.size());
    if (added) {
      entries_.emplace_back(std::move(key), std::move(value));
    } else {
      entries_[slot->second].second = std::move(value);
    }
  }

  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }

  // Independent of order, like the equality.
  std::size_t hash() const {
    std::size_t sum = entries_.size();
    for (const auto& [key, value] : entries_) sum += hashAll(key, value);
    return sum;
  }

  friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const Entry& e) {
      const V* other = b.find(e.first);
      return other != nullptr && *other == e.second;
    });
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t> index_;
};

}  // namespace vostrelle::sharing::sync::models
