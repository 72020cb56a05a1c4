// One alert of a calendar event: exact (a time of day with a day offset) or relative (a
// trigger type with an offset), with what it offers to do and how it shows. Construction
// refuses an alert that is neither or both. Alerts have no value equality: an event tells its
// alerts apart by the alert order (alertOrder) alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/insertion_ordered.h"
#include "models/calendar_enums.h"
#include "models/duration.h"
#include "models/time_with_days.h"
#include "models/tree_set.h"

namespace vostrelle::models {

struct LaunchApp {
  std::string packageName{};  // the package identifier of the app to open
  std::string label{};        // its display name

  bool operator==(const LaunchApp&) const = default;
  std::string toString() const;
};

// What an alert can offer: open an app, call a number or open a link.
class AlertAction {
 public:
  struct OpenApp {
    LaunchApp app{};
    bool operator==(const OpenApp&) const = default;
  };
  struct Call {
    std::string number{};
    std::string name{};
    bool operator==(const Call&) const = default;
  };
  struct OpenLink {
    std::string url{};
    LinkKind kind = LinkKind::OTHER;
    std::string title{};
    bool operator==(const OpenLink&) const = default;
  };
  using Variant = std::variant<OpenApp, Call, OpenLink>;

  AlertAction(OpenApp action) : action_(std::move(action)) {}
  AlertAction(Call action) : action_(std::move(action)) {}
  AlertAction(OpenLink action) : action_(std::move(action)) {}

  const Variant& variant() const noexcept { return action_; }
  bool operator==(const AlertAction&) const = default;
  // "OpenApp(app=LaunchApp(...))", "Call(number=..., name=...)", "OpenLink(url=..., kind=..., title=...)"
  std::string toString() const;
  std::size_t hash() const;

 private:
  Variant action_;
};

// Text key to mode, in insertion order.
using AlertRings = InsertionOrderedMap<std::string, AlertMode>;

// The ten fields of an alert. The builder gives every one; `type` and `on` start at the values
// most alerts have, and `style` is STANDARD unless the alert says otherwise.
struct EventAlertFields {
  std::string id{};
  std::optional<std::string> title{};
  EventAlertType type = EventAlertType::NOTIFICATION;
  std::optional<TimeWithDays> time{};                    // exact alerts
  std::optional<NotificationTriggerType> triggerType{};  // relative alerts
  std::optional<Duration> timeOffset{};                  // relative alerts; whole minutes
  std::optional<AlertAction> action{};
  AlertDisplayStyle style = AlertDisplayStyle::STANDARD;
  std::optional<AlertRings> rings{};
  bool on = true;
};

class EventAlert {
 public:
  // Refuses, with an ArgumentError and in this order: an exact alert with a trigger type or
  // an offset; an alert with neither time nor trigger type; a relative alert without offset.
  explicit EventAlert(EventAlertFields fields);

  const std::string& id() const noexcept { return f_.id; }
  const std::optional<std::string>& title() const noexcept { return f_.title; }
  EventAlertType type() const noexcept { return f_.type; }
  const std::optional<TimeWithDays>& time() const noexcept { return f_.time; }
  const std::optional<NotificationTriggerType>& triggerType() const noexcept { return f_.triggerType; }
  const std::optional<Duration>& timeOffset() const noexcept { return f_.timeOffset; }
  const std::optional<AlertAction>& action() const noexcept { return f_.action; }
  AlertDisplayStyle style() const noexcept { return f_.style; }
  const std::optional<AlertRings>& rings() const noexcept { return f_.rings; }
  bool on() const noexcept { return f_.on; }

  bool isExact() const noexcept { return f_.time.has_value(); }
  std::string toString() const;

 private:
  EventAlertFields f_;
};

// The minute of the alert's day offset and time of day (daysOffset * 1440 + hour * 60 +
// minute; seconds and finer are ignored); 0 for a relative alert. Computed in 64 bits, so
// that the extreme day offsets keep their order instead of wrapping.
std::int64_t alertKey(const EventAlert& alert) noexcept;

// The order of an event's alerts: by key, then by id in UTF-16 code-unit order.
int alertOrder(const EventAlert& a, const EventAlert& b) noexcept;

using AlertSet = TreeSet<EventAlert>;

// An empty set under alertOrder.
AlertSet makeAlertSet();

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::LaunchApp> {
  std::size_t operator()(const vostrelle::models::LaunchApp& a) const noexcept {
    return std::hash<std::string>{}(a.packageName) * 31u + std::hash<std::string>{}(a.label);
  }
};

template <>
struct std::hash<vostrelle::models::AlertAction> {
  std::size_t operator()(const vostrelle::models::AlertAction& a) const { return a.hash(); }
};
