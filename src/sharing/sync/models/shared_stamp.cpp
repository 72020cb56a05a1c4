#include "sharing/sync/models/shared_stamp.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/json/json_text.h"
#include "base/utf8.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

namespace {

// The ids held by some stamp, by their text (a view of the held text). An id leaves the table
// when its last holder lets go of it; one whose count reached zero is never taken up again,
// so a text made anew while the old one is on its way out gets a new entry.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct DeviceIds {
  std::mutex mutex;
  std::unordered_map<std::string_view, DeviceId::Held*, TextHash, std::equal_to<>> held;
};

DeviceIds& deviceIds() {
  static DeviceIds* ids = new DeviceIds();  // never destroyed: stamps may outlive static teardown
  return *ids;
}

}  // namespace

DeviceId::DeviceId(std::string_view text) {
  if (text.empty()) return;
  auto& ids = deviceIds();
  std::lock_guard lock(ids.mutex);
  if (auto it = ids.held.find(text); it != ids.held.end()) {
    // Taken up only while some holder still counts; at zero its last holder is removing it.
    std::uint64_t refs = it->second->refs.load(std::memory_order_relaxed);
    while (refs != 0) {
      if (it->second->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) {
        held_ = it->second;
        return;
      }
    }
    ids.held.erase(it);
  }
  held_ = new Held(text);
  ids.held.emplace(held_->text, held_);
}

void DeviceId::release() noexcept {
  if (held_ == nullptr || held_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    auto& ids = deviceIds();
    std::lock_guard lock(ids.mutex);
    // A text made anew meanwhile has an entry of its own: that one stays.
    if (auto it = ids.held.find(std::string_view(held_->text)); it != ids.held.end() && it->second == held_)
      ids.held.erase(it);
  }
  delete held_;
  held_ = nullptr;
}

const std::string& DeviceId::none() noexcept {
  static const std::string none;
  return none;
}

std::strong_ordering operator<=>(const SharedStamp& a, const SharedStamp& b) noexcept {
  if (auto c = a.counter <=> b.counter; c != 0) return c;
  return compareUtf16(a.deviceId.str(), b.deviceId.str());
}

std::int32_t SharedStamp::compareTo(const SharedStamp& other) const noexcept {
  auto c = *this <=> other;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::size_t SharedStamp::hash() const {
  return hashAll(counter, deviceId.str());
}

SharedStamp SharedStamp::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedStamp");
  auto counter = reader.required("counter", readInt64);
  auto deviceId = reader.required("deviceId", readText);
  reader.finish();
  return SharedStamp{*counter, DeviceId(*deviceId)};
}

Json SharedStamp::toJson() const {
  Json out = Json::object();
  out["counter"] = counter;
  out["deviceId"] = deviceId.str();
  return out;
}

void SharedStamp::appendJsonText(std::string& out, std::string_view what) const {
  out += "{\"counter\":";
  json::appendJsonInteger(out, counter);
  out += ",\"deviceId\":";
  json::appendJsonString(out, deviceId.str(), what);
  out += '}';
}

}  // namespace vostrelle::sharing::sync::models
