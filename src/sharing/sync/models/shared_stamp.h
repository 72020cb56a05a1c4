// `SharedStamp`: the total order of changes, a logical counter and the id of the device that
// made the change. Last writer wins per field, so every device must order stamps alike: by
// counter as a signed 64-bit integer, then by device id as text by UTF-16 code unit (which
// differs from UTF-8 byte order above U+FFFF), a proper prefix first.
// An immutable value; safe to share between threads.
//
// A device id is held once per process for each distinct id (there are a handful), shared by
// every stamp that names it, rather than as a text of its own per stamp (a stamp holds one
// pointer to it, counted); it reads, compares, hashes and serialises as the text itself.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync::models {

// One device id, held once per process however many stamps name it. Safe to share between
// threads; made from any text (the id as stored or sent, byte for byte).
class DeviceId {
 public:
  DeviceId() = default;
  DeviceId(std::string_view text);  // NOLINT(google-explicit-constructor): stands for the text
  DeviceId(const std::string& text) : DeviceId(std::string_view(text)) {}
  DeviceId(const char* text) : DeviceId(std::string_view(text)) {}
  DeviceId(const DeviceId& other) noexcept : held_(other.held_) { retain(); }
  DeviceId(DeviceId&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
  DeviceId& operator=(DeviceId other) noexcept {
    std::swap(held_, other.held_);
    return *this;
  }
  ~DeviceId() { release(); }

  const std::string& str() const noexcept { return held_ != nullptr ? held_->text : none(); }
  operator const std::string&() const noexcept { return str(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const noexcept { return str().size(); }
  bool empty() const noexcept { return str().empty(); }

  friend bool operator==(const DeviceId& a, const DeviceId& b) noexcept {
    return a.held_ == b.held_ || a.str() == b.str();
  }
  friend bool operator==(const DeviceId& a, const std::string& b) noexcept { return a.str() == b; }
  friend bool operator==(const DeviceId& a, const char* b) noexcept { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const DeviceId& id) { return out << id.str(); }

  // One held text, with a count of the ids holding it: a stamp holds one pointer.
  struct Held {
    std::atomic<std::uint64_t> refs{1};
    const std::string text;
    explicit Held(std::string_view from) : text(from) {}
  };

 private:
  static const std::string& none() noexcept;
  void retain() const noexcept {
    if (held_ != nullptr) held_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;
  Held* held_ = nullptr;  // none for the empty id
};

struct SharedStamp {
  std::int64_t counter = 0;  // "counter"
  DeviceId deviceId;         // "deviceId"

  // Negative, zero or positive as this stamp orders before, with or after `other`.
  std::int32_t compareTo(const SharedStamp& other) const noexcept;

  friend std::strong_ordering operator<=>(const SharedStamp& a, const SharedStamp& b) noexcept;
  friend bool operator==(const SharedStamp&, const SharedStamp&) = default;
  std::size_t hash() const;

  // Both keys required; a null fails. Fails with ArgumentError.
  static SharedStamp fromJson(const Json& json);
  // "counter" then "deviceId", always both.
  Json toJson() const;
  // Appends the compact text of `toJson()`, without building its tree. A device id that is not
  // well-formed UTF-8 fails with ArgumentError naming `what`.
  void appendJsonText(std::string& out, std::string_view what) const;
};

}  // namespace vostrelle::sharing::sync::models
