// The insertion-ordered map of the shared formats ("changes" of a record change, a
// checkpoint's lanes, a tag's external calendars), hashing values by content.
#pragma once

#include "base/insertion_ordered.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

struct ContentHash {
  template <typename T>
  std::size_t operator()(const T& value) const {
    return hashOf(value);
  }
};

template <typename K, typename V>
using InsertionOrderedMap = vostrelle::InsertionOrderedMap<K, V, ContentHash>;

}  // namespace vostrelle::sharing::sync::models
