// `CalendarKeyring`: the calendar keys this device can use to open calendar-sealed changes:
// its own keys by key version, and the keys other devices granted it, by device and version.
// `CalendarGrants::Grant`: one grant of a device's calendar key of one version to another
// device, travelling as a grant record (record_ids.h) whose CALENDAR_GRANT field holds the
// wrapped key in standard Base64.
// Immutable; a new keyring is built for every change. Keys are wiped when dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/utf8.h"
#include "kiv/envelope/epoch_keys.h"
#include "sharing/sync/record_ids.h"

namespace vostrelle::sharing::sync {

using kiv::envelope::EpochKeys;

class CalendarKeyring {
 public:
  // Ascending device id by UTF-16 code unit: the order the stored keyring record lists them in,
  // which the desktop application reads.
  using Received = std::map<std::string, EpochKeys, Utf16Less>;

  CalendarKeyring(std::string ownDeviceId, EpochKeys ownKeys, Received received = {});

  const std::string& ownDeviceId() const noexcept { return ownDeviceId_; }
  const EpochKeys& ownKeys() const noexcept { return ownKeys_; }
  const Received& received() const noexcept { return received_; }

  // For this device, its own key of that version (never a received one); for another
  // device, the received key of that version; nothing when absent.
  std::optional<SecretBytes> keyFor(std::string_view deviceId, std::int32_t keyVersion) const;

  // The same keyring for this device's own id (own keys are never replaced by received
  // ones); otherwise one whose keys for `deviceId` add (or replace) that version.
  // ArgumentError for a negative version or a key that is not 32 bytes.
  CalendarKeyring withReceived(const std::string& deviceId, std::int32_t keyVersion, ByteView key) const;

 private:
  std::string ownDeviceId_;
  EpochKeys ownKeys_;
  Received received_;
};

class CalendarGrants {
 public:
  static constexpr std::string_view kPrefix = record_ids::kCalendarGrantPrefix;

  struct Grant {
    std::string owner;
    std::string recipient;
    std::int32_t epoch = 0;
    std::optional<Bytes> wrapped;

    friend bool operator==(const Grant&, const Grant&) = default;
    // The grant prefix (record_ids.h), owner ":" recipient ":" epoch.
    std::string recordId() const;
  };

  // Owner, recipient and epoch of a grant's record id (`wrapped` empty), or nothing when the
  // id does not begin with the prefix, does not split into exactly three parts, or its epoch
  // is not a base-10 32-bit number of at least 0.
  static std::optional<Grant> parseId(std::string_view recordId);
};

}  // namespace vostrelle::sharing::sync
