#include "sharing/sync/models/shared_field.h"

#include <string>

namespace vostrelle::sharing::sync::models {
namespace {

constexpr std::array<std::string_view, SharedField::count> kFieldNames = {
    "TITLE",
    "SLUG",
    "START_DATE",
    "END_DATE",
    "SPAN_END_DATE",
    "TIME",
    "DURATION_MINUTES",
    "ALL_DAY",
    "DSL_RULE",
    "COLOUR_LIGHT",
    "COLOUR_DARK",
    "TAGS",
    "LOCATION",
    "QUALIFIER",
    "KIND",
    "RECURRENCE_ANCHOR",
    "DO_NOT_INTERRUPT",
    "VISIBILITY",
    "OCCURRENCE_LIMIT",
    "START_INPUT_TIME",
    "START_INPUT_TIME_ZONE",
    "START_INPUT_TIME_ZONE_SAID",
    "END_INPUT_TIME",
    "END_INPUT_TIME_ZONE",
    "END_INPUT_TIME_ZONE_SAID",
    "EXCLUDED_VARIANT_IDS",
    "PARENT_ID",
    "RELATION",
    "HIDDEN",
    "FEED_DATES",
    "ALERTS",
    "TAG_DEFAULTS",
    "EVENT_RELATION",
    "DECLARED_TIME",
    "DECLARED_DURATION",
    "DECLARED_END",
    "INNER_ANCHOR",
    "INNER_ANCHOR_OFFSET_DAYS",
    "INNER_ANCHOR_OFFSET_MINUTES",
    "FOLLOWS_BASE_ALERTS",
    "DISABLED_DEFAULT_ALERTS",
    "APP_DEFAULTS",
    "COMPLETED_AT",
    "DEVICE_INFO",
    "DEVICE_SEEN",
    "LOCK_REQUEST",
    "ON_CALENDAR_OF",
    "EDITABLE_BY",
    "NOTE_PATH",
    "NOTE_BODY",
    "NOTE_BASE",
    "NOTE_PRIVATE",
    "NOTE_AUTHOR",
    "INVITE_DIGEST",
    "INVITE_REQUEST",
    "INVITE_ANSWER",
    "RECEIVED_LINK",
    "RECEIVED_COPY",
    "RECEIVED_ANSWER",
    "RECEIVED_HOST",
    "RECEIVED_CALENDAR",
    "RECEIVED_STRUCK",
    "CALENDAR_GRANT",
    "CALENDAR_KEYS",
    "MEMBER_NAME",
};
static_assert(kFieldNames.back() == "MEMBER_NAME" && SharedField::MEMBER_NAME == SharedField::count - 1);

constexpr std::array<std::string_view, SharedRelation::count> kRelationNames = {
    "BASE",           "INNER",    "VARIANT",        "TAG",           "COMPLETION",
    "DEVICE",         "DECLINE",  "NOTE",           "SETTINGS",      "INVITES",
    "INVITE_REQUEST", "RECEIVED", "CALENDAR_GRANT", "CALENDAR_KEYS", "MEMBER_NAME",
};
static_assert(kRelationNames.back() == "MEMBER_NAME" &&
              SharedRelation::MEMBER_NAME == SharedRelation::count - 1);

template <typename E, std::size_t N>
std::optional<E> lookUp(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return E(static_cast<typename E::Entry>(i));
  }
  return std::nullopt;
}

template <typename E, std::size_t N>
E readName(const std::array<std::string_view, N>& names, const Json& json, std::string_view type) {
  if (!json.is_string()) throw ArgumentError(std::string(type) + ": a name must be a JSON string");
  auto entry = lookUp<E>(names, json.get_ref<const Json::string_t&>());
  if (!entry) throw ArgumentError(std::string(type) + ": no entry has that name");
  return *entry;
}

}  // namespace

const std::array<SharedField, 12> SharedField::structuralFields = {
    START_DATE, END_DATE,         SPAN_END_DATE, TIME,     DURATION_MINUTES, ALL_DAY,
    DSL_RULE,   OCCURRENCE_LIMIT, PARENT_ID,     RELATION, HIDDEN,           ON_CALENDAR_OF,
};

std::string_view SharedField::name() const noexcept {
  return kFieldNames[entry_];
}

std::optional<SharedField> SharedField::fromName(std::string_view name) noexcept {
  return lookUp<SharedField>(kFieldNames, name);
}

SharedField SharedField::fromJson(const Json& json) {
  return readName<SharedField>(kFieldNames, json, "SharedField");
}

std::string_view SharedRelation::name() const noexcept {
  return kRelationNames[entry_];
}

std::optional<SharedRelation> SharedRelation::fromName(std::string_view name) noexcept {
  return lookUp<SharedRelation>(kRelationNames, name);
}

SharedRelation SharedRelation::fromJson(const Json& json) {
  return readName<SharedRelation>(kRelationNames, json, "SharedRelation");
}

}  // namespace vostrelle::sharing::sync::models
