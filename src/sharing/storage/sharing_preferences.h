// `SharingPreferences`: the named values the shared calendar keeps beside its keys and lanes.
// Seventeen properties: two byte strings, fourteen texts and one Boolean. Each has a record of
// its own in the vault (the names below); the desktop application writes most of them, and
// the daemon reads what it needs and writes back the few it maintains.
//
// Three implementations: in memory, swappable (forwards to a backing store that its owner
// replaces once, when the vault opens) and sealed (sealed/sealed_sharing_preferences.h).
// Writes of the sealed preferences throw when the vault did not take them.
//
// Four texts hold compact JSON objects, written in the map's iteration order and read back as
// empty maps when absent or not such an object (any member of the wrong kind, a null included,
// makes the whole value undecodable):
//   memberNames       member id -> display name (string)
//   memberLastSeen    member id -> epoch milliseconds (64-bit integer)
//   retiredRelaySlots relay slot id -> epoch milliseconds when retired (64-bit integer)
//   partnerAckedMarks lane name -> acknowledged count (32-bit integer, >= 0)
//
// No lock of its own; callers serialise their use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/insertion_ordered.h"

namespace vostrelle::sharing::storage {

class SharingPreferences {
 public:
  enum class BytesKey { DeviceIdentity, MembershipLog };
  enum class TextKey {
    CalendarId,
    PartnerName,
    MemberNames,
    OwnName,
    OwnNameSaidAt,
    OwnNameAsked,
    RetiredRelaySlots,
    MemberLastSeen,
    CoDeviceIds,
    LinkedDevices,
    RelayRemoval,
    SharingTier,
    PartnerAckedMarks,
    RelayBaseUrl,
  };
  static constexpr std::size_t kTextCount = 14;

  // The vault record of each property.
  static std::string_view recordOf(BytesKey key);
  static std::string_view recordOf(TextKey key);
  static constexpr std::string_view kSyncServerChosenExplicitlyRecord = "sync_server_chosen_explicitly";

  virtual ~SharingPreferences() = default;

  virtual std::optional<Bytes> bytes(BytesKey key) const = 0;
  // Nothing removes the value.
  virtual void setBytes(BytesKey key, const std::optional<Bytes>& value) = 0;
  virtual std::optional<std::string> text(TextKey key) const = 0;
  virtual void setText(TextKey key, const std::optional<std::string>& value) = 0;
  virtual bool syncServerChosenExplicitly() const = 0;
  virtual void setSyncServerChosenExplicitly(bool value) = 0;
  // Whether a byte property's record is held but does not read (damaged, or sealed under another
  // root key); such a record reads as absent. Only a vault can hold one.
  virtual bool unreadable(BytesKey) const { return false; }

  // The properties by name.
  std::optional<Bytes> deviceIdentity() const { return bytes(BytesKey::DeviceIdentity); }
  void setDeviceIdentity(const std::optional<Bytes>& v) { setBytes(BytesKey::DeviceIdentity, v); }
  std::optional<std::string> calendarId() const { return text(TextKey::CalendarId); }
  void setCalendarId(const std::optional<std::string>& v) { setText(TextKey::CalendarId, v); }
  std::optional<Bytes> membershipLog() const { return bytes(BytesKey::MembershipLog); }
  void setMembershipLog(const std::optional<Bytes>& v) { setBytes(BytesKey::MembershipLog, v); }
  std::optional<std::string> partnerName() const { return text(TextKey::PartnerName); }
  void setPartnerName(const std::optional<std::string>& v) { setText(TextKey::PartnerName, v); }
  std::optional<std::string> memberNames() const { return text(TextKey::MemberNames); }
  void setMemberNames(const std::optional<std::string>& v) { setText(TextKey::MemberNames, v); }
  std::optional<std::string> ownName() const { return text(TextKey::OwnName); }
  void setOwnName(const std::optional<std::string>& v) { setText(TextKey::OwnName, v); }
  std::optional<std::string> ownNameSaidAt() const { return text(TextKey::OwnNameSaidAt); }
  void setOwnNameSaidAt(const std::optional<std::string>& v) { setText(TextKey::OwnNameSaidAt, v); }
  std::optional<std::string> ownNameAsked() const { return text(TextKey::OwnNameAsked); }
  void setOwnNameAsked(const std::optional<std::string>& v) { setText(TextKey::OwnNameAsked, v); }
  std::optional<std::string> retiredRelaySlots() const { return text(TextKey::RetiredRelaySlots); }
  void setRetiredRelaySlots(const std::optional<std::string>& v) { setText(TextKey::RetiredRelaySlots, v); }
  std::optional<std::string> memberLastSeen() const { return text(TextKey::MemberLastSeen); }
  void setMemberLastSeen(const std::optional<std::string>& v) { setText(TextKey::MemberLastSeen, v); }
  std::optional<std::string> coDeviceIds() const { return text(TextKey::CoDeviceIds); }
  void setCoDeviceIds(const std::optional<std::string>& v) { setText(TextKey::CoDeviceIds, v); }
  std::optional<std::string> linkedDevices() const { return text(TextKey::LinkedDevices); }
  void setLinkedDevices(const std::optional<std::string>& v) { setText(TextKey::LinkedDevices, v); }
  std::optional<std::string> relayRemoval() const { return text(TextKey::RelayRemoval); }
  void setRelayRemoval(const std::optional<std::string>& v) { setText(TextKey::RelayRemoval, v); }
  std::optional<std::string> sharingTier() const { return text(TextKey::SharingTier); }
  void setSharingTier(const std::optional<std::string>& v) { setText(TextKey::SharingTier, v); }
  std::optional<std::string> partnerAckedMarks() const { return text(TextKey::PartnerAckedMarks); }
  void setPartnerAckedMarks(const std::optional<std::string>& v) { setText(TextKey::PartnerAckedMarks, v); }
  std::optional<std::string> relayBaseUrl() const { return text(TextKey::RelayBaseUrl); }
  void setRelayBaseUrl(const std::optional<std::string>& v) { setText(TextKey::RelayBaseUrl, v); }
};

class InMemorySharingPreferences final : public SharingPreferences {
 public:
  std::optional<Bytes> bytes(BytesKey key) const override;
  void setBytes(BytesKey key, const std::optional<Bytes>& value) override;
  std::optional<std::string> text(TextKey key) const override;
  void setText(TextKey key, const std::optional<std::string>& value) override;
  bool syncServerChosenExplicitly() const override { return syncServerChosenExplicitly_; }
  void setSyncServerChosenExplicitly(bool value) override { syncServerChosenExplicitly_ = value; }

 private:
  std::array<std::optional<Bytes>, 2> bytes_;
  std::array<std::optional<std::string>, kTextCount> texts_;
  bool syncServerChosenExplicitly_ = false;
};

class SwappableSharingPreferences final : public SharingPreferences {
 public:
  // Starts over new, empty in-memory preferences.
  SwappableSharingPreferences() : backing_(std::make_shared<InMemorySharingPreferences>()) {}

  // What was written to the earlier backing stays there and is no longer seen.
  void setBacking(std::shared_ptr<SharingPreferences> backing) { backing_ = std::move(backing); }
  const std::shared_ptr<SharingPreferences>& backing() const { return backing_; }

  std::optional<Bytes> bytes(BytesKey key) const override { return backing_->bytes(key); }
  void setBytes(BytesKey key, const std::optional<Bytes>& value) override { backing_->setBytes(key, value); }
  std::optional<std::string> text(TextKey key) const override { return backing_->text(key); }
  void setText(TextKey key, const std::optional<std::string>& value) override {
    backing_->setText(key, value);
  }
  bool syncServerChosenExplicitly() const override { return backing_->syncServerChosenExplicitly(); }
  void setSyncServerChosenExplicitly(bool value) override { backing_->setSyncServerChosenExplicitly(value); }
  bool unreadable(BytesKey key) const override { return backing_->unreadable(key); }

 private:
  std::shared_ptr<SharingPreferences> backing_;
};

// The JSON forms of the map-valued properties. `decode` answers an empty map for an absent value
// and for text that is not such an object; `encode` writes compact JSON in the map's order.
struct MemberNames {
  using Map = InsertionOrderedMap<std::string, std::string>;
  static Map decode(const std::optional<std::string>& text);
  static std::string encode(const Map& map);
};

struct MemberLastSeen {
  using Map = InsertionOrderedMap<std::string, std::int64_t>;
  static Map decode(const std::optional<std::string>& text);
  static std::string encode(const Map& map);
};

struct RetiredSlots {
  using Map = InsertionOrderedMap<std::string, std::int64_t>;
  static Map decode(const std::optional<std::string>& text);
  static std::string encode(const Map& map);
};

}  // namespace vostrelle::sharing::storage
