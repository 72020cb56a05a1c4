// `SharedStamp`: the total order of changes, a logical counter and the id of the device that
// made the change. Last writer wins per field, so every device must order stamps alike: by
// counter as a signed 64-bit integer, then by device id as text by UTF-16 code unit (which
// differs from UTF-8 byte order above U+FFFF), a proper prefix first.
// An immutable value; safe to share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync::models {

struct SharedStamp {
  std::int64_t counter = 0;  // "counter"
  std::string deviceId;      // "deviceId"

  // Negative, zero or positive as this stamp orders before, with or after `other`.
  std::int32_t compareTo(const SharedStamp& other) const noexcept;

  friend std::strong_ordering operator<=>(const SharedStamp& a, const SharedStamp& b) noexcept;
  friend bool operator==(const SharedStamp&, const SharedStamp&) = default;
  std::size_t hash() const;

  // Both keys required; a null fails. Fails with ArgumentError.
  static SharedStamp fromJson(const Json& json);
  // "counter" then "deviceId", always both.
  Json toJson() const;
};

}  // namespace vostrelle::sharing::sync::models
