#include "models/event_series.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/errors.h"
#include "base/test_support.h"

namespace vostrelle::models {
namespace {

using namespace std::chrono;

std::shared_ptr<EventSeries> series(std::string id, std::string title = "Title") {
  DateTimeAnchor start{2024y / May / 6, LocalTime(9, 0), "UTC", {}, {}, {}, {}};
  DateTimeAnchor end{2024y / May / 6, LocalTime(10, 30), "UTC", {}, {}, {}, {}};
  return EventSeries::create({.id = std::move(id),
                              .title = std::move(title),
                              .time = start,
                              .endTime = end,
                              .startDate = 2024y / May / 6,
                              .duration = Duration{5400}});
}

TEST(EventSeries, InitialValues) {
  auto s = series("s1");
  EXPECT_EQ(s->eventColour, (ColourLightDark{Colour(180, 83, 9, 255), Colour(100, 46, 5, 255)}));
  EXPECT_EQ(s->tasks, EventTasks{});
  EXPECT_TRUE(s->alerts.empty());
  EXPECT_TRUE(s->innerEvents().empty() && s->variantEvents().empty());
  EXPECT_EQ(s->kind, CalendarItemKind::Event);
  EXPECT_EQ(s->relation, EventRelation::Standalone);
  EXPECT_FALSE(s->outerEventId);
  EXPECT_EQ(s->recurrenceAnchor, RecurrenceAnchor::OnSchedule);
  EXPECT_EQ(s->innerAnchor, InnerEventAnchor::FixedDate);
  EXPECT_EQ(s->viewVisibility, ViewVisibility::defaultVisibility());
  EXPECT_TRUE(s->disabledDefaultAlerts.empty());
  EXPECT_FALSE(s->resolvedEndDate);
  EXPECT_EQ(s->audience, EventAudience::inherit());
  EXPECT_EQ(s->declaredTime, Inheritable<LocalTime>::set(LocalTime(9, 0)));
  EXPECT_EQ(s->declaredDuration, Inheritable<Duration>::set(Duration{5400}));
  EXPECT_EQ(s->declaredEnd, Inheritable<LocalTime>::inherit());
  EXPECT_FALSE(s->outerEvent() || s->baseVariantEvent());
  EXPECT_EQ(s->innerAnchorOffsetDays, 0);
  EXPECT_EQ(s->innerAnchorOffsetMinutes, 0);
  EXPECT_FALSE(s->draft || s->resolvedEndStale);
  EXPECT_TRUE(s->followsBaseAlerts);
}

TEST(EventSeries, EqualityIsById) {
  auto a = series("same", "First"), b = series("same", "Second");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<EventSeries>{}(*a), std::hash<EventSeries>{}(*b));
  EXPECT_NE(*a, *series("other", "First"));

  // A series's sets keep the first series added per id.
  auto base = series("base");
  EXPECT_TRUE(base->addVariantEvent(a));
  EXPECT_FALSE(base->addVariantEvent(b));
  ASSERT_EQ(base->variantEvents().size(), 1u);
  EXPECT_EQ(base->variantEvents()[0]->title, "First");
  EXPECT_FALSE(b->baseVariantEvent());  // the refused one is not pointed back
}

TEST(EventSeries, ChildrenPointBackToTheirHolder) {
  auto base = series("base");
  auto inner = series("inner"), variant = series("variant");
  variant->relation = EventRelation::SingleInstanceVariant;
  EXPECT_TRUE(base->addInnerEvent(inner));
  EXPECT_TRUE(base->addVariantEvent(variant));
  EXPECT_EQ(inner->outerEvent(), base);
  EXPECT_EQ(inner->relation, EventRelation::InnerEvent);
  EXPECT_EQ(inner->outerEventId, "base");
  EXPECT_FALSE(inner->baseVariantEvent());
  EXPECT_EQ(variant->baseVariantEvent(), base);
  EXPECT_EQ(variant->relation, EventRelation::SingleInstanceVariant);
  EXPECT_FALSE(variant->outerEventId);
}

TEST(EventSeries, TreeHasNoOwnershipCycleAndNoDanglingBackReference) {
  std::weak_ptr<EventSeries> watchBase, watchInner;
  std::shared_ptr<const EventSeries> keptVariant;
  {
    auto base = series("base");
    auto inner = series("inner");
    auto nested = series("nested");
    auto variant = series("variant");
    inner->addInnerEvent(nested);
    base->addInnerEvent(inner);
    base->addVariantEvent(variant);
    watchBase = base;
    watchInner = inner;
    keptVariant = variant;
  }
  // Dropping the last outside owner frees the whole tree.
  EXPECT_TRUE(watchBase.expired());
  EXPECT_TRUE(watchInner.expired());
  // A child kept beyond its holder reads its back reference as absent.
  ASSERT_TRUE(keptVariant);
  EXPECT_FALSE(keptVariant->baseVariantEvent());
  EXPECT_NE(keptVariant->toDebugString().find("baseVariantEvent=null"), std::string::npos);
}

TEST(EventSeries, RefusesAdditionsThatWouldShareOrCycle) {
  auto a = series("a"), b = series("b"), c = series("c");
  a->addInnerEvent(b);
  b->addVariantEvent(c);
  struct Case {
    std::shared_ptr<EventSeries> holder, child;
    const char* message;
  };
  const Case cases[] = {
      {a, a, "EventSeries a cannot hold a series that holds it"},
      {c, a, "EventSeries a cannot hold a series that holds it"},
      {c, b, "EventSeries b already belongs to another series"},
      {series("d"), c, "EventSeries c already belongs to another series"},
      {a, nullptr, "EventSeries child must not be null"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(test::errorMessageOf([&] { k.holder->addInnerEvent(k.child); }), k.message);
  EXPECT_THROW(c->addVariantEvent(a), ArgumentError);
  EXPECT_TRUE(c->innerEvents().empty() && c->variantEvents().empty());
}

TEST(EventSeries, DebugText) {
  auto base = series("base", "Standup");
  base->tags.push_back(EventTag("t", "Tag", Colour(1, 2, 3, 255), Colour(4, 5, 6, 255)));
  base->endDate = 2024y / June / 30;
  base->dslRule = "WEEK(MO)";
  base->occurrenceLimit = 12;
  base->location = Location{"Room 1"};
  base->excludedVariantIds.add("v9");
  base->alerts.add(EventAlert(
      {.id = "a", .triggerType = NotificationTriggerType::BEFORE_EVENT, .timeOffset = Duration{-300}}));
  auto inner = series("inner", "Prep");
  base->addInnerEvent(inner);
  // A variant that repeats an id already written is written as a reference.
  base->addVariantEvent(series("inner", "Again"));

  EXPECT_EQ(
      base->toDebugString(),
      "EventSeries(id=base, title=Standup, slug=, eventColour=ColourLightDark(lightColour=Colour(red=180, "
      "green=83, "
      "blue=9, alpha=255), darkColour=Colour(red=100, green=46, blue=5, alpha=255)), time=09:00, "
      "tags=[EventTag(id=t, name=Tag, lightModeColour=Colour(red=1, green=2, blue=3, alpha=255), "
      "darkModeColour=Colour(red=4, green=5, blue=6, alpha=255), "
      "colourLightDark=ColourLightDark(lightColour=Colour("
      "red=1, green=2, blue=3, alpha=255), darkColour=Colour(red=4, green=5, blue=6, alpha=255)), "
      "defaults=TagDefaults(isAllDay=null, defaultStartTime=null, defaultDuration=null, defaultDslRule=null, "
      "alarmNotifications=[], disabledOverallAlerts=[], visibility=null, defaultLocation=null, "
      "excludedMembers=[], "
      "defaultNotePaths=[], defaultLinks=[], defaultExternalCalendars={}))], startDate=2024-05-06, "
      "endDate=2024-06-30, spanEndDate=null, dslRule=WEEK(MO), qualifier=null, duration=1h 30m, "
      "location=Location(displayText=Room 1, lat=null, lon=null, layer=OTHER, osmId=null, room=null, "
      "floor=null, "
      "iWillBeHere=false), alerts=[EventAlert(id=a, title=null, type=NOTIFICATION, time=null, "
      "triggerType=BEFORE_EVENT, timeOffset=-5m, action=null, style=STANDARD, rings=null, on=true)], "
      "excludedVariantIds=[v9], allDay=false, draft=false, occurrenceLimit=12, resolvedEndDate=null, "
      "resolvedEndStale=false, outerEvent=null, baseVariantEvent=null, innerEvents=[EventSeries(id=inner, "
      "title=Prep, slug=, eventColour=ColourLightDark(lightColour=Colour(red=180, green=83, blue=9, "
      "alpha=255), "
      "darkColour=Colour(red=100, green=46, blue=5, alpha=255)), time=09:00, tags=[], startDate=2024-05-06, "
      "endDate=null, spanEndDate=null, dslRule=, qualifier=null, duration=1h 30m, location=null, alerts=[], "
      "excludedVariantIds=[], allDay=false, draft=false, occurrenceLimit=null, resolvedEndDate=null, "
      "resolvedEndStale=false, outerEvent=base, baseVariantEvent=null, innerEvents=[], variantEvents=[])], "
      "variantEvents=[EventSeries(ref=inner)])");

  // The caller's set of visited ids is honoured and filled.
  std::unordered_set<std::string> visited{"base"};
  EXPECT_EQ(base->toDebugString(visited), "EventSeries(ref=base)");
  visited.clear();
  base->toDebugString(visited);
  EXPECT_EQ(visited, (std::unordered_set<std::string>{"base", "inner"}));
}

}  // namespace
}  // namespace vostrelle::models
