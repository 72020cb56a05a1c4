#include "sharing/sync/device_records.h"

#include <algorithm>
#include <charconv>

#include "sharing/sync/models/hashing.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {

using models::hashAll;
using models::Json;
using models::JsonRecordReader;
using models::readBool;
using models::readInt32;
using models::readText;

std::size_t DeviceInfo::hash() const {
  return hashAll(kind, browser, browserVersion, system, openedAt, keptLinked, autoLockMinutes, installId);
}

DeviceInfo DeviceInfo::fromJson(const Json& json) {
  JsonRecordReader reader(json, "DeviceInfo");
  DeviceInfo info;
  info.kind = reader.orDefault("kind", readText, info.kind);
  info.browser = reader.nullable("browser", readText);
  info.browserVersion = reader.nullable("browserVersion", readText);
  info.system = reader.nullable("system", readText);
  info.openedAt = reader.nullable("openedAt", readText);
  info.keptLinked = reader.orDefault("keptLinked", readBool, info.keptLinked);
  info.autoLockMinutes = reader.nullable("autoLockMinutes", readInt32);
  info.installId = reader.nullable("installId", readText);
  reader.finish();
  return info;
}

std::optional<DeviceInfo> DeviceRecords::readInfo(std::string_view text) {
  try {
    return DeviceInfo::fromJson(models::parseJson(text, "DeviceInfo"));
  } catch (const std::exception&) {
    // Another device wrote it; a description this device cannot read is simply not there.
    return std::nullopt;
  }
}

std::optional<std::int64_t> DeviceRecords::readMillis(std::string_view text) {
  return parseDecimalInt64(text);
}

std::size_t ReportedDevice::hash() const {
  return hashAll(info, seenAtMillis, lockRequestedAtMillis);
}

ReportedDevice ReportedDevice::fromRecord(const SharedRecord& record) {
  ReportedDevice out;
  if (const auto* t = textOf(record, SharedField::DEVICE_INFO)) out.info = DeviceRecords::readInfo(*t);
  if (const auto* t = textOf(record, SharedField::DEVICE_SEEN))
    out.seenAtMillis = DeviceRecords::readMillis(*t);
  if (const auto* t = textOf(record, SharedField::LOCK_REQUEST)) {
    out.lockRequestedAtMillis = DeviceRecords::readMillis(*t);
  }
  return out;
}

std::optional<ReportedDevice> DeviceRecords::reported(const SyncState& state, std::string_view deviceId) {
  SharedRecordPtr record = state.record(recordId(deviceId));
  if (!record) return std::nullopt;
  return ReportedDevice::fromRecord(*record);
}

namespace {

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading "-" but no "+".
  if (text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // out of range
  return value;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
  return parseDecimal<std::int64_t>(text);
}

std::optional<std::int32_t> parseDecimalInt32(std::string_view text) {
  return parseDecimal<std::int32_t>(text);
}

}  // namespace vostrelle::sharing::sync
