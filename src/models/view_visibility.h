// An event's visibility in each calendar view, in the order of CalendarView.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "models/calendar_enums.h"

namespace vostrelle::models {

struct ViewVisibility {
  Visibility month = Visibility::VISIBLE;
  Visibility week = Visibility::VISIBLE;
  Visibility day = Visibility::VISIBLE;
  Visibility events = Visibility::VISIBLE;

  // The one shared default: VISIBLE in all four views.
  static const ViewVisibility& defaultVisibility();

  Visibility in(CalendarView view) const;
  bool operator==(const ViewVisibility&) const = default;
  std::string toString() const;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::ViewVisibility> {
  std::size_t operator()(const vostrelle::models::ViewVisibility& v) const noexcept {
    std::size_t h = static_cast<std::size_t>(v.month);
    h = h * 31u + static_cast<std::size_t>(v.week);
    h = h * 31u + static_cast<std::size_t>(v.day);
    return h * 31u + static_cast<std::size_t>(v.events);
  }
};
