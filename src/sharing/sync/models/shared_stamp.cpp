#include "sharing/sync/models/shared_stamp.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/utf8.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

namespace {

// The ids held by some stamp, by their text; an id no stamp holds any more is dropped at the
// next growth of the table, so ids that come and go take no room for good.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
struct DeviceIds {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<const std::string>, TextHash, std::equal_to<>> held;
  std::size_t pruneAt = 64;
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
    if ((text_ = it->second.lock())) return;
    ids.held.erase(it);
  }
  if (ids.held.size() >= ids.pruneAt) {
    std::erase_if(ids.held, [](const auto& entry) { return entry.second.expired(); });
    ids.pruneAt = std::max<std::size_t>(64, ids.held.size() * 2);
  }
  text_ = std::make_shared<const std::string>(text);
  ids.held.emplace(*text_, text_);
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

}  // namespace vostrelle::sharing::sync::models
