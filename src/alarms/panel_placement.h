// Where a ringing panel goes: centred on the work area of the primary monitor, each further
// panel 28 px right of and below the one before, so that stacked panels stay visible.
#pragma once

#include <cstddef>

namespace vostrelle::alarms {

inline constexpr int kPanelWidth = 380;
inline constexpr int kPanelHeight = 460;
inline constexpr int kPanelStackStep = 28;

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// The top-left corner (screen coordinates, y downwards) of the panel with `stackIndex`.
ScreenPoint panelOrigin(const ScreenRect& workArea, std::size_t stackIndex);

}  // namespace vostrelle::alarms
