// The two closed vocabularies of shared records: `SharedField`, the names of the fields a
// shared record can hold, and `SharedRelation`, the kinds of record. Every device of a shared
// calendar spells them the same way, because the names travel inside operations, checkpoints
// and snapshots. Entries are written as their exact names and read back by exact,
// case-sensitive name; nothing is trimmed and nothing is chosen by default.
// Immutable constants; safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::sync::models {

class SharedField {
 public:
  // Ordinals are the declaration order; the names travel in JSON.
  enum Entry : std::uint8_t {
    TITLE,
    SLUG,
    START_DATE,
    END_DATE,
    SPAN_END_DATE,
    TIME,
    DURATION_MINUTES,
    ALL_DAY,
    DSL_RULE,
    COLOUR_LIGHT,
    COLOUR_DARK,
    TAGS,
    LOCATION,
    QUALIFIER,
    KIND,
    RECURRENCE_ANCHOR,
    DO_NOT_INTERRUPT,
    VISIBILITY,
    OCCURRENCE_LIMIT,
    START_INPUT_TIME,
    START_INPUT_TIME_ZONE,
    START_INPUT_TIME_ZONE_SAID,
    END_INPUT_TIME,
    END_INPUT_TIME_ZONE,
    END_INPUT_TIME_ZONE_SAID,
    EXCLUDED_VARIANT_IDS,
    PARENT_ID,
    RELATION,
    HIDDEN,
    FEED_DATES,
    ALERTS,
    TAG_DEFAULTS,
    EVENT_RELATION,
    DECLARED_TIME,
    DECLARED_DURATION,
    DECLARED_END,
    INNER_ANCHOR,
    INNER_ANCHOR_OFFSET_DAYS,
    INNER_ANCHOR_OFFSET_MINUTES,
    FOLLOWS_BASE_ALERTS,
    DISABLED_DEFAULT_ALERTS,
    APP_DEFAULTS,
    COMPLETED_AT,
    DEVICE_INFO,
    DEVICE_SEEN,
    LOCK_REQUEST,
    ON_CALENDAR_OF,
    EDITABLE_BY,
    NOTE_PATH,
    NOTE_BODY,
    NOTE_BASE,
    NOTE_PRIVATE,
    NOTE_AUTHOR,
    INVITE_DIGEST,
    INVITE_REQUEST,
    INVITE_ANSWER,
    RECEIVED_LINK,
    RECEIVED_COPY,
    RECEIVED_ANSWER,
    RECEIVED_HOST,
    RECEIVED_CALENDAR,
    RECEIVED_STRUCK,
    CALENDAR_GRANT,
    CALENDAR_KEYS,
    MEMBER_NAME,
  };
  static constexpr std::size_t count = 65;

  constexpr SharedField(Entry entry) noexcept : entry_(entry) {}
  constexpr operator Entry() const noexcept { return entry_; }

  constexpr int ordinal() const noexcept { return entry_; }
  std::string_view name() const noexcept;

  // The entry whose name is exactly `name`, or nothing.
  static std::optional<SharedField> fromName(std::string_view name) noexcept;

  // The fields that shape an event's occurrences; part of the vocabulary, consulted by no
  // operation here. Iterated in this order.
  static const std::array<SharedField, 12> structuralFields;

  // The JSON form: a string holding the name. Anything else fails with ArgumentError.
  static SharedField fromJson(const Json& json);
  Json toJson() const { return Json(name()); }

 private:
  Entry entry_;
};

class SharedRelation {
 public:
  enum Entry : std::uint8_t {
    BASE,
    INNER,
    VARIANT,
    TAG,
    COMPLETION,
    DEVICE,
    DECLINE,
    NOTE,
    SETTINGS,
    INVITES,
    INVITE_REQUEST,
    RECEIVED,
    CALENDAR_GRANT,
    CALENDAR_KEYS,
    MEMBER_NAME,
  };
  static constexpr std::size_t count = 15;

  constexpr SharedRelation(Entry entry) noexcept : entry_(entry) {}
  constexpr operator Entry() const noexcept { return entry_; }

  constexpr int ordinal() const noexcept { return entry_; }
  std::string_view name() const noexcept;
  static std::optional<SharedRelation> fromName(std::string_view name) noexcept;

  static SharedRelation fromJson(const Json& json);
  Json toJson() const { return Json(name()); }

 private:
  Entry entry_;
};

}  // namespace vostrelle::sharing::sync::models

template <>
struct std::hash<vostrelle::sharing::sync::models::SharedField> {
  std::size_t operator()(vostrelle::sharing::sync::models::SharedField f) const noexcept {
    return static_cast<std::size_t>(f.ordinal());
  }
};
template <>
struct std::hash<vostrelle::sharing::sync::models::SharedRelation> {
  std::size_t operator()(vostrelle::sharing::sync::models::SharedRelation r) const noexcept {
    return static_cast<std::size_t>(r.ordinal());
  }
};
