/*
 * Turns a work area and a stack position into a panel's screen origin.
 */
#include "alarms/panel_placement.h"

namespace vostrelle::alarms {

ScreenPoint panelOrigin(const ScreenRect& workArea, std::size_t stackIndex) {
  const int step = kPanelStackStep * static_cast<int>(stackIndex);
  // E.g. area 0,0,1920,1080 at index 1: x = 960 - 190 + 28 = 798, y = 540 - 230 + 28 = 338.
  return ScreenPoint{workArea.x + workArea.width / 2 - kPanelWidth / 2 + step,
                     workArea.y + workArea.height / 2 - kPanelHeight / 2 + step};
}

}  // namespace vostrelle::alarms
