#include "sharing/sync/models/shared_stamp.h"

#include "base/utf8.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

std::strong_ordering operator<=>(const SharedStamp& a, const SharedStamp& b) noexcept {
  if (auto c = a.counter <=> b.counter; c != 0) return c;
  return compareUtf16(a.deviceId, b.deviceId);
}

std::int32_t SharedStamp::compareTo(const SharedStamp& other) const noexcept {
  auto c = *this <=> other;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::size_t SharedStamp::hash() const {
  return hashAll(counter, deviceId);
}

SharedStamp SharedStamp::fromJson(const Json& json) {
  JsonRecordReader reader(json, "SharedStamp");
  auto counter = reader.required("counter", readInt64);
  auto deviceId = reader.required("deviceId", readText);
  reader.finish();
  return SharedStamp{*counter, std::move(*deviceId)};
}

Json SharedStamp::toJson() const {
  Json out = Json::object();
  out["counter"] = counter;
  out["deviceId"] = deviceId;
  return out;
}

}  // namespace vostrelle::sharing::sync::models
