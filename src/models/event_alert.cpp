#include "models/event_alert.h"

#include "base/errors.h"
#include "base/utf8.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string same(const std::string& s) {
  return s;
}

}  // namespace

std::string LaunchApp::toString() const {
  return "LaunchApp(packageName=" + packageName + ", label=" + label + ")";
}

std::string AlertAction::toString() const {
  return std::visit(Overloaded{
                        [](const OpenApp& a) { return "OpenApp(app=" + a.app.toString() + ")"; },
                        [](const Call& c) { return "Call(number=" + c.number + ", name=" + c.name + ")"; },
                        [](const OpenLink& l) {
                          return "OpenLink(url=" + l.url + ", kind=" + std::string(enumName(l.kind)) +
                                 ", title=" + l.title + ")";
                        },
                    },
                    action_);
}

std::size_t AlertAction::hash() const {
  std::hash<std::string> h;
  std::size_t seed = action_.index();
  std::visit(Overloaded{
                 [&](const OpenApp& a) { hashCombine(seed, std::hash<LaunchApp>{}(a.app)); },
                 [&](const Call& c) {
                   hashCombine(seed, h(c.number));
                   hashCombine(seed, h(c.name));
                 },
                 [&](const OpenLink& l) {
                   hashCombine(seed, h(l.url));
                   hashCombine(seed, static_cast<std::size_t>(l.kind));
                   hashCombine(seed, h(l.title));
                 },
             },
             action_);
  return seed;
}

EventAlert::EventAlert(EventAlertFields fields) : f_(std::move(fields)) {
  if (f_.time && (f_.triggerType || f_.timeOffset)) {
    throw ArgumentError("Exact-time alert cannot have triggerType or timeOffsetMinutes");
  }
  if (!f_.time && !f_.triggerType) {
    throw ArgumentError("Alert must provide either time (exact) or triggerType (relative)");
  }
  if (!f_.time && !f_.timeOffset) {
    throw ArgumentError("Relative alert must include timeOffsetMinutes when triggerType is set");
  }
}

std::string EventAlert::toString() const {
  std::string ringsText = "null";
  if (f_.rings) {
    ringsText = "{";
    bool first = true;
    for (const auto& [key, mode] : *f_.rings) {
      if (!first) ringsText += ", ";
      first = false;
      ringsText += key + "=" + std::string(enumName(mode));
    }
    ringsText += "}";
  }
  return "EventAlert(id=" + f_.id + ", title=" + optionalText(f_.title, same) +
         ", type=" + std::string(enumName(f_.type)) +
         ", time=" + optionalText(f_.time, [](const TimeWithDays& t) { return t.toString(); }) +
         ", triggerType=" + optionalText(f_.triggerType, enumText<NotificationTriggerType>) +
         ", timeOffset=" + optionalText(f_.timeOffset, [](const Duration& d) { return d.toString(); }) +
         ", action=" + optionalText(f_.action, [](const AlertAction& a) { return a.toString(); }) +
         ", style=" + std::string(enumName(f_.style)) + ", rings=" + ringsText + ", on=" + boolText(f_.on) +
         ")";
}

std::int64_t alertKey(const EventAlert& alert) noexcept {
  const auto& time = alert.time();
  if (!time) return 0;
  return std::int64_t{time->daysOffset} * 1440 + time->time.hour() * 60 + time->time.minute();
}

int alertOrder(const EventAlert& a, const EventAlert& b) noexcept {
  std::int64_t ka = alertKey(a), kb = alertKey(b);
  if (ka != kb) return ka < kb ? -1 : 1;
  auto order = compareUtf16(a.id(), b.id());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

AlertSet makeAlertSet() {
  return AlertSet(&alertOrder);
}

}  // namespace vostrelle::models
