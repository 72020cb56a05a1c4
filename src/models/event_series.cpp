#include "models/event_series.h"

#include "base/errors.h"
#include "models/value_text.h"

namespace vostrelle::models {

namespace {

std::string same(const std::string& s) {
  return s;
}
std::string dateText(const Date& d) {
  return isoDateText(d);
}

}  // namespace

const ColourLightDark& EventSeries::defaultEventColour() {
  static const ColourLightDark pair{Colour(180, 83, 9, 255), Colour(100, 46, 5, 255)};
  return pair;
}

std::shared_ptr<EventSeries> EventSeries::create(EventSeriesGiven given) {
  return std::make_shared<EventSeries>(Passkey{}, std::move(given));
}

EventSeries::EventSeries(Passkey, EventSeriesGiven given)
    : id(std::move(given.id)),
      title(std::move(given.title)),
      slug(std::move(given.slug)),
      time(std::move(given.time)),
      endTime(std::move(given.endTime)),
      tags(std::move(given.tags)),
      startDate(given.startDate),
      endDate(given.endDate),
      spanEndDate(given.spanEndDate),
      dslRule(std::move(given.dslRule)),
      qualifier(std::move(given.qualifier)),
      duration(given.duration),
      location(std::move(given.location)),
      excludedVariantIds(std::move(given.excludedVariantIds)),
      occurrenceLimit(given.occurrenceLimit),
      onCalendarOf(std::move(given.onCalendarOf)),
      editableBy(std::move(given.editableBy)),
      declaredTime(Inheritable<LocalTime>::set(time.userTime)),
      declaredDuration(Inheritable<Duration>::set(duration)),
      allDay(given.allDay),
      doNotInterrupt(given.doNotInterrupt) {}

const EventSeries* EventSeries::holder() const noexcept {
  // A series has at most one holder, so at most one of the two is set.
  if (auto outer = outerEvent_.lock()) return outer.get();
  if (auto base = baseVariantEvent_.lock()) return base.get();
  return nullptr;
}

bool EventSeries::adopt(const std::shared_ptr<EventSeries>& child, Children& into) {
  if (!child) throw ArgumentError("EventSeries child must not be null");
  if (child->holder() != nullptr) {
    throw ArgumentError("EventSeries " + child->id + " already belongs to another series");
  }
  // Holding this series or one of its holders would make an ownership cycle.
  for (const EventSeries* s = this; s != nullptr; s = s->holder()) {
    if (s == child.get())
      throw ArgumentError("EventSeries " + child->id + " cannot hold a series that holds it");
  }
  for (const auto& held : into) {
    if (*held == *child) return false;
  }
  into.push_back(child);
  return true;
}

bool EventSeries::addInnerEvent(const std::shared_ptr<EventSeries>& child) {
  if (!adopt(child, innerEvents_)) return false;
  child->outerEvent_ = weak_from_this();
  child->relation = EventRelation::InnerEvent;
  child->outerEventId = id;
  return true;
}

bool EventSeries::addVariantEvent(const std::shared_ptr<EventSeries>& child) {
  if (!adopt(child, variantEvents_)) return false;
  child->baseVariantEvent_ = weak_from_this();
  return true;
}

std::string EventSeries::toDebugString() const {
  std::unordered_set<std::string> visited;
  return toDebugString(visited);
}

std::string EventSeries::toDebugString(std::unordered_set<std::string>& visitedIds) const {
  if (!visitedIds.insert(id).second) return "EventSeries(ref=" + id + ")";
  auto refId = [](const std::shared_ptr<const EventSeries>& s) { return s ? s->id : std::string("null"); };
  std::string text = "EventSeries(";
  text += "id=" + id + ", ";
  text += "title=" + title + ", ";
  text += "slug=" + slug + ", ";
  text += "eventColour=" + eventColour.toString() + ", ";
  text += "time=" + time.userTime.toString() + ", ";
  text += "tags=" + listText(tags, [](const EventTag& t) { return t.toString(); }) + ", ";
  text += "startDate=" + isoDateText(startDate) + ", ";
  text += "endDate=" + optionalText(endDate, dateText) + ", ";
  text += "spanEndDate=" + optionalText(spanEndDate, dateText) + ", ";
  text += "dslRule=" + dslRule + ", ";
  text += "qualifier=" + optionalText(qualifier, same) + ", ";
  text += "duration=" + duration.toString() + ", ";
  text += "location=" + optionalText(location, [](const Location& l) { return l.toString(); }) + ", ";
  text += "alerts=" + listText(alerts.iterator(), [](const EventAlert& a) { return a.toString(); }) + ", ";
  text += "excludedVariantIds=" + listText(excludedVariantIds, same) + ", ";
  text += "allDay=" + boolText(allDay) + ", ";
  text += "draft=" + boolText(draft) + ", ";
  text +=
      "occurrenceLimit=" + optionalText(occurrenceLimit, [](std::int32_t n) { return std::to_string(n); }) +
      ", ";
  text += "resolvedEndDate=" + optionalText(resolvedEndDate, dateText) + ", ";
  text += "resolvedEndStale=" + boolText(resolvedEndStale) + ", ";
  text += "outerEvent=" + refId(outerEvent()) + ", ";
  text += "baseVariantEvent=" + refId(baseVariantEvent()) + ", ";
  auto children = [&visitedIds](const Children& list) {
    return listText(list, [&visitedIds](const std::shared_ptr<const EventSeries>& s) {
      return s->toDebugString(visitedIds);
    });
  };
  text += "innerEvents=" + children(innerEvents_) + ", ";
  text += "variantEvents=" + children(variantEvents_) + ")";
  return text;
}

}  // namespace vostrelle::models
