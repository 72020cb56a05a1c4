// Device records: another device of the shared calendar (the phone above all) describes itself,
// says when it was last seen and may ask this device to lock itself, in the shared record
// named by the device prefix (record_ids.h) and the device id. This device writes none; it only
// reads the one naming its own id. Every reader here is tolerant: an unreadable description or
// time stamp reads as absent. Immutable values and pure functions; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sharing/sync/models/json_io.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/shared_record.h"
#include "sharing/sync/sync_state.h"

namespace vostrelle::sharing::sync {

// A device's description of itself, read from the JSON in DEVICE_INFO.
struct DeviceInfo {
  std::string kind = "browser";                   // "kind"
  std::optional<std::string> browser{};           // "browser"
  std::optional<std::string> browserVersion{};    // "browserVersion"
  std::optional<std::string> system{};            // "system"
  std::optional<std::string> openedAt{};          // "openedAt"
  bool keptLinked = false;                        // "keptLinked"
  std::optional<std::int32_t> autoLockMinutes{};  // "autoLockMinutes"
  std::optional<std::string> installId{};         // "installId"

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
  std::size_t hash() const;

  // Unlisted keys are ignored; a member of the wrong kind or out of range, or a null where the
  // member is not optional, fails with ArgumentError.
  static DeviceInfo fromJson(const models::Json& json);
};

// What one device record says.
struct ReportedDevice {
  std::optional<DeviceInfo> info{};
  std::optional<std::int64_t> seenAtMillis{};
  std::optional<std::int64_t> lockRequestedAtMillis{};

  friend bool operator==(const ReportedDevice&, const ReportedDevice&) = default;
  std::size_t hash() const;

  // From DEVICE_INFO, DEVICE_SEEN and LOCK_REQUEST. Only text values are read; a field that
  // holds none, holds another kind or does not read is absent. Never fails.
  static ReportedDevice fromRecord(const SharedRecord& record);
};

struct DeviceRecords {
  static constexpr std::string_view recordIdPrefix = record_ids::kDevicePrefix;

  static std::string recordId(std::string_view deviceId) {
    return std::string(recordIdPrefix) + std::string(deviceId);
  }

  // What the live device record of `deviceId` says; none when there is no live record.
  static std::optional<ReportedDevice> reported(const SyncState& state, std::string_view deviceId);

  // The description in `text`, or none when it is not JSON or not a description.
  static std::optional<DeviceInfo> readInfo(std::string_view text);

  // Epoch milliseconds written in decimal: an optional sign and ASCII digits only, within 64
  // bits; none for anything else (exponents, fractions, blanks, empty text).
  static std::optional<std::int64_t> readMillis(std::string_view text);
};

// Whole decimal numbers as other devices write them: an optional "+" or "-", then one or more
// ASCII digits, nothing else; none when the text is anything else or the value does not fit.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);
std::optional<std::int32_t> parseDecimalInt32(std::string_view text);

}  // namespace vostrelle::sharing::sync

template <>
struct std::hash<vostrelle::sharing::sync::DeviceInfo> {
  std::size_t operator()(const vostrelle::sharing::sync::DeviceInfo& d) const { return d.hash(); }
};

template <>
struct std::hash<vostrelle::sharing::sync::ReportedDevice> {
  std::size_t operator()(const vostrelle::sharing::sync::ReportedDevice& d) const { return d.hash(); }
};
