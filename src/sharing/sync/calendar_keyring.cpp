#include "sharing/sync/calendar_keyring.h"

#include <charconv>
#include <vector>

namespace vostrelle::sharing::sync {

CalendarKeyring::CalendarKeyring(std::string ownDeviceId, EpochKeys ownKeys, Received received)
    : ownDeviceId_(std::move(ownDeviceId)), ownKeys_(std::move(ownKeys)), received_(std::move(received)) {}

std::optional<SecretBytes> CalendarKeyring::keyFor(std::string_view deviceId, std::int32_t keyVersion) const {
  if (deviceId == ownDeviceId_) return ownKeys_.get(keyVersion);
  auto it = received_.find(deviceId);
  if (it == received_.end()) return std::nullopt;
  return it->second.get(keyVersion);
}

CalendarKeyring CalendarKeyring::withReceived(const std::string& deviceId, std::int32_t keyVersion,
                                              ByteView key) const {
  if (deviceId == ownDeviceId_) return *this;
  std::map<std::int32_t, SecretBytes> keys;
  if (auto it = received_.find(deviceId); it != received_.end()) {
    for (std::int32_t epoch : it->second.epochs()) keys.emplace(epoch, *it->second.get(epoch));
  }
  keys.insert_or_assign(keyVersion, toSecret(key));
  EpochKeys updated(keys);  // validates before anything is replaced
  Received received = received_;
  received.insert_or_assign(deviceId, std::move(updated));
  return CalendarKeyring(ownDeviceId_, ownKeys_, std::move(received));
}

std::string CalendarGrants::Grant::recordId() const {
  return std::string(kPrefix) + owner + ":" + recipient + ":" + std::to_string(epoch);
}

std::optional<CalendarGrants::Grant> CalendarGrants::parseId(std::string_view recordId) {
  if (!recordId.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = recordId.substr(kPrefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t colon = rest.find(':', from);
    parts.push_back(
        rest.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  std::string_view digits = parts[2];
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  std::int32_t epoch = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), epoch, 10);
  // A negative epoch names no key: such a grant is ignored like any other malformed one.
  if (error != std::errc() || end != digits.data() + digits.size() || epoch < 0) return std::nullopt;
  return Grant{std::string(parts[0]), std::string(parts[1]), epoch, std::nullopt};
}

}  // namespace vostrelle::sharing::sync
