#include "models/view_visibility.h"

namespace vostrelle::models {

const ViewVisibility& ViewVisibility::defaultVisibility() {
  static const ViewVisibility instance;
  return instance;
}

Visibility ViewVisibility::in(CalendarView view) const {
  switch (view) {
    case CalendarView::MONTH:
      return month;
    case CalendarView::WEEK:
      return week;
    case CalendarView::DAY:
      return day;
    case CalendarView::EVENTS:
      return events;
  }
  enumName(view);  // refuses a value that is no entry
  return Visibility::INHERIT;
}

std::string ViewVisibility::toString() const {
  return "ViewVisibility(month=" + enumText(month) + ", week=" + enumText(week) + ", day=" + enumText(day) +
         ", events=" + enumText(events) + ")";
}

}  // namespace vostrelle::models
