// A set and a map that keep their elements in the order in which they were first added, as
// the calendar and shared-record formats require. Equality is that of a set or map: the same
// elements (with equal values), whatever their order; the hash is independent of order too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vostrelle {

template <class T>
class InsertionOrderedSet {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  InsertionOrderedSet() = default;
  InsertionOrderedSet(std::initializer_list<T> elements) {
    for (const T& e : elements) add(e);
  }

  // False, and no change, when an equal element is already held.
  bool add(T element) {
    if (!index_.try_emplace(element, elements_.size()).second) return false;
    elements_.push_back(std::move(element));
    return true;
  }
  bool contains(const T& element) const { return index_.contains(element); }

  std::size_t size() const noexcept { return elements_.size(); }
  bool empty() const noexcept { return elements_.empty(); }
  const_iterator begin() const noexcept { return elements_.begin(); }
  const_iterator end() const noexcept { return elements_.end(); }
  const std::vector<T>& elements() const noexcept { return elements_; }

  std::size_t hash() const {
    std::size_t sum = elements_.size();
    for (const T& e : elements_) sum += std::hash<T>{}(e);
    return sum;
  }

  friend bool operator==(const InsertionOrderedSet& a, const InsertionOrderedSet& b) {
    return a.size() == b.size() &&
           std::all_of(a.begin(), a.end(), [&b](const T& e) { return b.contains(e); });
  }

 private:
  std::vector<T> elements_;
  std::unordered_map<T, std::size_t> index_;
};

// ValueHash hashes one value; the map's hash is independent of order, like its equality.
template <class K, class V, class ValueHash = std::hash<V>>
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

  std::size_t hash() const {
    std::size_t sum = entries_.size();
    for (const auto& [key, value] : entries_) sum += std::hash<K>{}(key)*31u + ValueHash{}(value);
    return sum;
  }

  friend bool operator==(const InsertionOrderedMap& a, const InsertionOrderedMap& b) {
    return a.size() == b.size() && std::all_of(a.begin(), a.end(), [&b](const Entry& e) {
             const V* other = b.find(e.first);
             return other != nullptr && *other == e.second;
           });
  }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<K, std::size_t> index_;
};

}  // namespace vostrelle
