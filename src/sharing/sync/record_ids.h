// The names the shared calendar gives its lanes and the prefixes of the record ids whose
// meaning the engine and the mappings read from the id itself. Every such name is spelled here
// and nowhere else, so that a reader of the wire format finds it in one place.
//
//   lane   "device-" + device id                      the lane one device owns and signs
//   record "note:" + event id + ":" + path             a note of a shared event (note_mapping.h)
//   record "device:" + device id                       what a device reports about itself
//   record "calendar-grant:" owner ":" recipient ":" epoch   a key one device grants another
//   record "calendar-keys:" + device id                 the keys a device publishes
//   record "member-name:" + device id                   the name a member goes by
//
// The last three speak for their author alone: a device writes them only for itself (a grant
// only as its owner), and never writes another device's again.
// Pure functions over text; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vostrelle::sharing::sync::record_ids {

inline constexpr std::string_view kDeviceLanePrefix = "device-";

inline constexpr std::string_view kNotePrefix = "note:";
inline constexpr std::string_view kDevicePrefix = "device:";
inline constexpr std::string_view kCalendarGrantPrefix = "calendar-grant:";
inline constexpr std::string_view kCalendarKeysPrefix = "calendar-keys:";
inline constexpr std::string_view kMemberNamePrefix = "member-name:";

// The lane `deviceId` owns.
inline std::string deviceLane(std::string_view deviceId) {
  return std::string(kDeviceLanePrefix) + std::string(deviceId);
}

// The device that owns `lane`; a lane not named after a device is answered unchanged.
inline std::string laneDevice(std::string_view lane) {
  return std::string(lane.starts_with(kDeviceLanePrefix) ? lane.substr(kDeviceLanePrefix.size()) : lane);
}

// Whether `recordId` is one of the records that speak for their author alone.
inline bool speaksForItsAuthor(std::string_view recordId) {
  return recordId.starts_with(kCalendarGrantPrefix) || recordId.starts_with(kCalendarKeysPrefix) ||
         recordId.starts_with(kMemberNamePrefix);
}

// Whether `author` may write `recordId`: any record but those that speak for their author
// alone, and of those only its own grants (as their owner), its own keys and its own name.
inline bool mayBeWrittenBy(std::string_view recordId, std::string_view author) {
  const auto ownedBy = [&](std::string_view prefix) { return recordId.substr(prefix.size()) == author; };
  if (recordId.starts_with(kCalendarGrantPrefix)) {
    const std::string_view rest = recordId.substr(kCalendarGrantPrefix.size());
    return rest.size() > author.size() && rest.starts_with(author) && rest[author.size()] == ':';
  }
  if (recordId.starts_with(kCalendarKeysPrefix)) return ownedBy(kCalendarKeysPrefix);
  if (recordId.starts_with(kMemberNamePrefix)) return ownedBy(kMemberNamePrefix);
  return true;
}

}  // namespace vostrelle::sharing::sync::record_ids
