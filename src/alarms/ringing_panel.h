// The window of one ringing alarm: an undecorated, keep-above window on every workspace that
// does not take focus when it appears, placed on the primary monitor's work area, showing the
// card: a live clock, the pulsing ring, "ALARM", the title, the tag chip and the body, the pill
// buttons "Snooze · 10 min" and "Dismiss", and the link "Open Vostrelle". Colours come from the
// style sheet, the ring is drawn with Cairo. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>

#include "alarms/alarm.h"
#include "alarms/alarm_clock.h"

namespace vostrelle::alarms {

class RingingPanel : public Panel {
 public:
  // Builds and places the window; it appears on `show`.
  RingingPanel(const Alarm& alarm, std::size_t stackIndex, PanelActions actions);
  ~RingingPanel() override;
  RingingPanel(const RingingPanel&) = delete;
  RingingPanel& operator=(const RingingPanel&) = delete;

  void show() override;
  void close() override;

 private:
  static gboolean onTick(gpointer self);
  static gboolean onDrawRing(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onFrame(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static gboolean onPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void onClicked(GtkButton* button, gpointer self);
  static gboolean onDrawWindow(GtkWidget* widget, cairo_t* cr, gpointer self);
  static void onSizeAllocate(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  static void onCompositedChanged(GdkScreen* screen, gpointer self);

  void updateClock();
  // Whether the corners around the card can be clear: a compositor blends the window with an
  // alpha channel. Otherwise the window is cut to the card's outline instead.
  bool seeThrough() const;
  void updateShape();

  PanelActions actions_;
  GtkWidget* window_ = nullptr;
  GtkWidget* clock_ = nullptr;
  GtkWidget* ring_ = nullptr;      // the card's content, which draws the ring under its children
  GtkWidget* iconSlot_ = nullptr;  // the 150 x 150 place the ring is centred on
  GtkWidget* snooze_ = nullptr;
  GtkWidget* dismiss_ = nullptr;
  GtkWidget* open_ = nullptr;
  guint tickSource_ = 0;
  guint frameCallback_ = 0;
  gulong compositedHandler_ = 0;
  // What the current shape was made for, so that a relayout of the same size keeps it.
  int shapeWidth_ = 0;
  int shapeHeight_ = 0;
  bool shapeClear_ = false;
  std::int64_t pulseStart_ = -1;  // frame time (µs) the pulse began, or -1 before it shows
};

}  // namespace vostrelle::alarms
