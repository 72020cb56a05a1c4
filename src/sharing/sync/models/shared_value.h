// `SharedValue`: what one field of a shared record holds. A closed family of twelve variants,
// each with exactly one required member. Its JSON form is one object: "type" (the variant's
// serial name, written first, found anywhere on reading) and the variant's key with its member;
// other members are ignored on reading. Where a field may hold no value, the carrier uses an
// empty optional and writes JSON null.
// An immutable value; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sharing/sync/models/boxed.h"
#include "sharing/sync/models/json_io.h"
#include "sharing/sync/models/shared_alert.h"
#include "sharing/sync/models/shared_location.h"
#include "sharing/sync/models/shared_tag.h"

namespace vostrelle::sharing::sync::models {

template <typename V, typename Variant>
inline constexpr bool isAlternativeOf = false;
template <typename V, typename... A>
inline constexpr bool isAlternativeOf<V, std::variant<A...>> = (std::is_same_v<V, A> || ...);

class SharedValue {
 public:
  // Date and time texts are carried as they are; their readers parse them.
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Number {
    std::int32_t value;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Flag {
    bool value;
    friend bool operator==(const Flag&, const Flag&) = default;
  };
  struct Date {
    std::string isoDate;  // year-month-day
    friend bool operator==(const Date&, const Date&) = default;
  };
  struct Time {
    std::string isoTime;  // hours:minutes
    friend bool operator==(const Time&, const Time&) = default;
  };
  struct Dates {
    std::vector<std::string> isoDates;
    friend bool operator==(const Dates&, const Dates&) = default;
  };
  struct Alerts {
    std::vector<SharedAlert> values;
    friend bool operator==(const Alerts&, const Alerts&) = default;
  };
  // Tag defaults and places are large and rare: boxed, so that every other value stays small.
  struct TagDefaultsValue {
    Boxed<SharedTagDefaults> value;
    friend bool operator==(const TagDefaultsValue&, const TagDefaultsValue&) = default;
  };
  struct Ids {
    std::vector<std::string> values;
    friend bool operator==(const Ids&, const Ids&) = default;
  };
  struct Tags {
    std::vector<SharedTag> values;
    friend bool operator==(const Tags&, const Tags&) = default;
  };
  struct Place {
    Boxed<SharedLocation> value;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct Views {
    std::vector<std::string> values;
    friend bool operator==(const Views&, const Views&) = default;
  };

  using Variant =
      std::variant<Text, Number, Flag, Date, Time, Dates, Alerts, TagDefaultsValue, Ids, Tags, Place, Views>;

  // Built from exactly one of the variants, never by conversion from a bare member.
  template <typename V>
  requires isAlternativeOf<std::remove_cvref_t<V>, Variant> SharedValue(V&& value)
      : variant_(std::forward<V>(value)) {}

  const Variant& variant() const noexcept { return variant_; }

  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(variant_);
  }
  // The variant's member record, or nullptr for another variant.
  template <typename V>
  const V* as() const noexcept {
    return std::get_if<V>(&variant_);
  }

  // The serial name, the "type" of the JSON form ("text", "tagDefaults", ...).
  std::string_view typeName() const noexcept;

  // Same variant and equal members; a text and a date with the same characters differ.
  friend bool operator==(const SharedValue&, const SharedValue&) = default;
  std::size_t hash() const;

  // Fails with ArgumentError: not an object, "type" absent, not a string or naming no variant
  // (letter case counts), the key absent, or a member of the wrong kind or out of range.
  static SharedValue fromJson(const Json& json);
  // Always writes "type" then the key; nested records follow `defaults`.
  Json toJson(JsonDefaults defaults = JsonDefaults::LeaveOut) const;
  // Appends the compact text of `toJson(defaults)`, without building its tree. Text that is not
  // well-formed UTF-8 fails with ArgumentError naming `what`.
  void appendJsonText(std::string& out, JsonDefaults defaults, std::string_view what) const;

 private:
  Variant variant_;
};

}  // namespace vostrelle::sharing::sync::models
