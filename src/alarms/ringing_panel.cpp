#include "alarms/ringing_panel.h"

#include <langinfo.h>
#include <libintl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "alarms/card_text.h"
#include "alarms/panel_placement.h"

namespace vostrelle::alarms {

namespace {

constexpr char kTextDomain[] = "vostrelle-alarms";

const char* tr(const char* key) {
  return dgettext(kTextDomain, key);
}

// The palette: bg 232 220 197, surface2 221 208 181, ink 44 31 14, accent 156 107 46,
// accentInk 253 246 231; accentBg is accent at 0.13, drawn from the card's colour.
constexpr char kStyle[] = R"css(
window.vostrelle-alarm { background-color: transparent; }
.vostrelle-card {
  background-color: rgb(232, 220, 197);
  border: 1px solid rgb(221, 208, 181);
  border-radius: 22px;
}
.vostrelle-content { color: rgb(156, 107, 46); }
.vostrelle-content label { color: rgb(44, 31, 14); }
.vostrelle-content label.vostrelle-clock {
  font-size: 56px; font-weight: 300; font-feature-settings: "tnum";
}
.vostrelle-content label.vostrelle-heading {
  font-size: 12px; font-weight: 600; letter-spacing: 1.5px; color: rgb(156, 107, 46);
}
.vostrelle-content label.vostrelle-title { font-size: 26px; font-weight: 600; }
.vostrelle-content label.vostrelle-chip {
  font-size: 12px; font-weight: 500; padding: 3px 10px;
  background-color: rgb(221, 208, 181); border-radius: 999px;
}
.vostrelle-content label.vostrelle-body { font-size: 14px; color: rgba(44, 31, 14, 0.7); }
.vostrelle-icon { color: rgb(156, 107, 46); }
button.vostrelle-pill {
  padding: 11px 0; min-height: 0; border-radius: 999px;
  border: 1.5px solid rgb(156, 107, 46);
  background-color: transparent; background-image: none; box-shadow: none; text-shadow: none;
  outline-color: rgba(156, 107, 46, 0.5);
}
button.vostrelle-pill label { font-size: 14px; font-weight: 600; color: rgb(156, 107, 46); }
button.vostrelle-pill.filled { background-color: rgb(156, 107, 46); border-width: 0; }
button.vostrelle-pill.filled label { color: rgb(253, 246, 231); }
button.vostrelle-pill:active { opacity: 0.75; }
button.vostrelle-link {
  padding: 2px 6px; min-height: 0; border: none;
  background-color: transparent; background-image: none; box-shadow: none; text-shadow: none;
}
button.vostrelle-link label { font-size: 12px; color: rgba(44, 31, 14, 0.6); }
)css";

void installStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GtkWidget* styledLabel(const char* text, const char* styleClass) {
  GtkWidget* label = gtk_label_new(text);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), styleClass);
  return label;
}

// A flexible space with a least height; the spaces share what the content leaves over.
GtkWidget* space(int least) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(box, -1, least);
  gtk_widget_set_vexpand(box, TRUE);
  return box;
}

// A window that cannot be resized takes its content's natural width; a wrapping label asks for
// little, so that it wraps at the card's width instead of widening the card.
void keepNarrow(GtkWidget* label) {
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
}

bool localeUsesTwelveHours() {
  const char* format = nl_langinfo(T_FMT);
  return std::strstr(format, "%I") != nullptr || std::strstr(format, "%l") != nullptr ||
         std::strstr(format, "%r") != nullptr;
}

// The ring's ease-out curve, cubic-bezier(0, 0, 0.58, 1), at time fraction x.
double easeOut(double x) {
  double lo = 0, hi = 1, u = x;
  for (int i = 0; i < 30; ++i) {
    u = (lo + hi) / 2;
    const double at = 3 * (1 - u) * u * u * 0.58 + u * u * u;
    (at < x ? lo : hi) = u;
  }
  return 3 * (1 - u) * u * u + u * u * u;
}

constexpr double kPulseSeconds = 1.4;
constexpr double kRingFrame = 150;
constexpr int kBodyLines = 6;
constexpr double kCornerRadius = 22;

// The card's outline at its full size, as whole pixels: those at least half inside.
cairo_region_t* cardRegion(int width, int height) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(mask);
  const double r = kCornerRadius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

}  // namespace

RingingPanel::RingingPanel(const Alarm& alarm, std::size_t stackIndex, PanelActions actions)
    : actions_(std::move(actions)) {
  installStyle();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_style_context_add_class(gtk_widget_get_style_context(window_), "vostrelle-alarm");
  gtk_window_set_title(window, alarm.title.c_str());
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_default_size(window, kPanelWidth, kPanelHeight);
  // Clear around the rounded corners where a compositor blends windows; without one an alpha
  // channel shows black there, so the window is cut to the card's outline (updateShape).
  GdkScreen* screen = gtk_widget_get_screen(window_);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      visual != nullptr && gdk_screen_is_composited(screen))
    gtk_widget_set_visual(window_, visual);
  gtk_widget_set_app_paintable(window_, TRUE);
  g_signal_connect(window_, "draw", G_CALLBACK(&RingingPanel::onDrawWindow), this);
  g_signal_connect_after(window_, "size-allocate", G_CALLBACK(&RingingPanel::onSizeAllocate), this);
  compositedHandler_ =
      g_signal_connect(screen, "composited-changed", G_CALLBACK(&RingingPanel::onCompositedChanged), this);
  gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(&RingingPanel::onPress), this);
  // Only the clock closes a panel (through its buttons or the automatic finish); a window
  // manager's close request is refused, so the panel is never destroyed behind its owner.
  g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_true), nullptr);

  // The card keeps its size unless the content needs more, so the buttons are never cut off.
  GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(card, kPanelWidth, kPanelHeight);
  gtk_style_context_add_class(gtk_widget_get_style_context(card), "vostrelle-card");
  gtk_container_add(GTK_CONTAINER(window_), card);

  // The content draws the ring under its children (see onDrawRing).
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  ring_ = content;
  gtk_style_context_add_class(gtk_widget_get_style_context(content), "vostrelle-content");
  g_signal_connect(content, "draw", G_CALLBACK(&RingingPanel::onDrawRing), this);
  for (auto margin : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom, &gtk_widget_set_margin_start,
                      &gtk_widget_set_margin_end}) {
    margin(content, 28);
  }
  gtk_box_pack_start(GTK_BOX(card), content, TRUE, TRUE, 0);
  const auto add = [content](GtkWidget* child) {
    gtk_box_pack_start(GTK_BOX(content), child, FALSE, FALSE, 0);
  };

  clock_ = styledLabel("", "vostrelle-clock");
  add(clock_);
  add(space(12));

  iconSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_size_request(iconSlot_, static_cast<int>(kRingFrame), static_cast<int>(kRingFrame));
  gtk_widget_set_halign(iconSlot_, GTK_ALIGN_CENTER);
  GtkWidget* icon = gtk_image_new_from_icon_name("alarm-symbolic", GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 40);
  gtk_style_context_add_class(gtk_widget_get_style_context(icon), "vostrelle-icon");
  gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(icon, TRUE);
  gtk_box_pack_start(GTK_BOX(iconSlot_), icon, TRUE, TRUE, 0);
  add(iconSlot_);
  add(space(12));

  add(styledLabel(tr("ALARM"), "vostrelle-heading"));

  // The title, tag and body are the alarm's own texts, shown as they are as far as they fit.
  GtkWidget* title = styledLabel(shownText(alarm.title, kTitleShown).c_str(), "vostrelle-title");
  gtk_label_set_line_wrap(GTK_LABEL(title), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(title), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(GTK_LABEL(title), 2);
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  gtk_label_set_justify(GTK_LABEL(title), GTK_JUSTIFY_CENTER);
  keepNarrow(title);
  gtk_widget_set_margin_top(title, 4);
  add(title);

  if (alarm.tag && !alarm.tag->empty()) {
    GtkWidget* chip = styledLabel(shownText(*alarm.tag, kTagShown).c_str(), "vostrelle-chip");
    gtk_label_set_ellipsize(GTK_LABEL(chip), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(chip), 36);
    gtk_widget_set_halign(chip, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(chip, 8);
    add(chip);
  }
  if (alarm.body && !alarm.body->empty()) {
    GtkWidget* body = styledLabel(shownText(*alarm.body, kBodyShown).c_str(), "vostrelle-body");
    gtk_label_set_line_wrap(GTK_LABEL(body), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(body), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(body), GTK_JUSTIFY_CENTER);
    keepNarrow(body);
    // Bounded, so that a long note cannot push the card off the screen.
    gtk_label_set_lines(GTK_LABEL(body), kBodyLines);
    gtk_label_set_ellipsize(GTK_LABEL(body), PANGO_ELLIPSIZE_END);
    gtk_widget_set_margin_top(body, 6);
    add(body);
  }
  add(space(20));

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
  snooze_ = gtk_button_new_with_label(tr("Snooze \xC2\xB7 10 min"));
  dismiss_ = gtk_button_new_with_label(tr("Dismiss"));
  for (GtkWidget* button : {snooze_, dismiss_}) {
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "vostrelle-pill");
    gtk_widget_set_hexpand(button, TRUE);
    gtk_box_pack_start(GTK_BOX(row), button, TRUE, TRUE, 0);
  }
  gtk_style_context_add_class(gtk_widget_get_style_context(dismiss_), "filled");
  add(row);

  open_ = gtk_button_new_with_label(tr("Open Vostrelle"));
  gtk_button_set_relief(GTK_BUTTON(open_), GTK_RELIEF_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(open_), "vostrelle-link");
  gtk_widget_set_halign(open_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(open_, 12);
  add(open_);

  for (GtkWidget* button : {snooze_, dismiss_, open_}) {
    gtk_widget_set_focus_on_click(button, FALSE);
    g_signal_connect(button, "clicked", G_CALLBACK(&RingingPanel::onClicked), this);
  }

  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    const ScreenPoint origin = panelOrigin(ScreenRect{area.x, area.y, area.width, area.height}, stackIndex);
    gtk_window_move(window, origin.x, origin.y);
  }

  updateClock();
}

RingingPanel::~RingingPanel() {
  close();
  g_signal_handler_disconnect(gtk_widget_get_screen(window_), compositedHandler_);
  gtk_widget_destroy(window_);
}

void RingingPanel::show() {
  gtk_widget_show_all(window_);
  if (GdkWindow* surface = gtk_widget_get_window(window_)) gdk_window_raise(surface);
  if (tickSource_ == 0) tickSource_ = g_timeout_add(1000, &RingingPanel::onTick, this);
  if (frameCallback_ == 0)
    frameCallback_ = gtk_widget_add_tick_callback(ring_, &RingingPanel::onFrame, this, nullptr);
}

void RingingPanel::close() {
  if (tickSource_ != 0) g_source_remove(tickSource_);
  tickSource_ = 0;
  if (frameCallback_ != 0) gtk_widget_remove_tick_callback(ring_, frameCallback_);
  frameCallback_ = 0;
  gtk_widget_hide(window_);
}

void RingingPanel::updateClock() {
  GDateTime* now = g_date_time_new_now_local();
  gchar* text = g_date_time_format(now, localeUsesTwelveHours() ? "%-l:%M %p" : "%H:%M");
  gtk_label_set_text(GTK_LABEL(clock_), text != nullptr ? text : "");
  g_free(text);
  g_date_time_unref(now);
}

bool RingingPanel::seeThrough() const {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  return gdk_screen_is_composited(screen) &&
         gtk_widget_get_visual(window_) == gdk_screen_get_rgba_visual(screen);
}

void RingingPanel::updateShape() {
  const int width = gtk_widget_get_allocated_width(window_);
  const int height = gtk_widget_get_allocated_height(window_);
  const bool clear = seeThrough();
  if (width <= 1 || height <= 1 || (width == shapeWidth_ && height == shapeHeight_ && clear == shapeClear_))
    return;
  shapeWidth_ = width;
  shapeHeight_ = height;
  shapeClear_ = clear;
  cairo_region_t* card = cardRegion(width, height);
  // Clicks beside the rounded corners reach the window below, as they would through clear pixels.
  gtk_widget_input_shape_combine_region(window_, card);
  gtk_widget_shape_combine_region(window_, clear ? nullptr : card);
  cairo_region_destroy(card);
}

void RingingPanel::onSizeAllocate(GtkWidget*, GdkRectangle*, gpointer self) {
  static_cast<RingingPanel*>(self)->updateShape();
}

void RingingPanel::onCompositedChanged(GdkScreen*, gpointer self) {
  auto* panel = static_cast<RingingPanel*>(self);
  panel->updateShape();
  gtk_widget_queue_draw(panel->window_);
}

gboolean RingingPanel::onDrawWindow(GtkWidget*, cairo_t* cr, gpointer self) {
  // Runs before the card is drawn. Without a compositor the window has no clear pixels: the
  // anti-aliased rim of the rounded card is blended over the card's own colour, not black.
  if (!static_cast<RingingPanel*>(self)->seeThrough()) {
    cairo_set_source_rgb(cr, 232 / 255.0, 220 / 255.0, 197 / 255.0);
    cairo_paint(cr);
  }
  return FALSE;
}

gboolean RingingPanel::onTick(gpointer self) {
  static_cast<RingingPanel*>(self)->updateClock();
  return G_SOURCE_CONTINUE;
}

gboolean RingingPanel::onFrame(GtkWidget* widget, GdkFrameClock* clock, gpointer self) {
  auto* panel = static_cast<RingingPanel*>(self);
  if (panel->pulseStart_ < 0) panel->pulseStart_ = gdk_frame_clock_get_frame_time(clock);
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

gboolean RingingPanel::onDrawRing(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* panel = static_cast<RingingPanel*>(self);
  // Runs before the box draws its children, so the ring and the disc lie under the icon and
  // the texts. The ring's colour is the content's style colour.
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  GdkRGBA accent;
  gtk_style_context_get_color(style, gtk_style_context_get_state(style), &accent);
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(panel->iconSlot_, widget, 0, 0, &x, &y);
  const double cx = x + kRingFrame / 2;
  const double cy = y + kRingFrame / 2;

  // Grows from 0.7 to 1.2 of the frame while fading out, then starts again.
  double scale = 0.7;
  double opacity = 1;
  if (panel->pulseStart_ >= 0) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    const double elapsed =
        clock != nullptr
            ? static_cast<double>(gdk_frame_clock_get_frame_time(clock) - panel->pulseStart_) / 1e6
            : 0;
    const double e = easeOut(std::fmod(std::max(0.0, elapsed), kPulseSeconds) / kPulseSeconds);
    scale = 0.7 + 0.5 * e;
    opacity = 1 - e;
  }
  cairo_set_source_rgba(cr, accent.red, accent.green, accent.blue, 0.35 * opacity);
  cairo_set_line_width(cr, 2 * scale);
  cairo_arc(cr, cx, cy, kRingFrame / 2 * scale, 0, 2 * G_PI);
  cairo_stroke(cr);

  cairo_set_source_rgba(cr, accent.red, accent.green, accent.blue, 0.13);
  cairo_arc(cr, cx, cy, 48, 0, 2 * G_PI);
  cairo_fill(cr);
  return FALSE;
}

gboolean RingingPanel::onPress(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // A press that no button took moves the window.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(event->button),
                             static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
  return TRUE;
}

void RingingPanel::onClicked(GtkButton* button, gpointer self) {
  auto* panel = static_cast<RingingPanel*>(self);
  GtkWidget* pressed = GTK_WIDGET(button);
  // A copy: the action may finish the alarm, which destroys this panel.
  std::function<void()> action = pressed == panel->snooze_    ? panel->actions_.onSnooze
                                 : pressed == panel->dismiss_ ? panel->actions_.onDismiss
                                                              : panel->actions_.onOpenApp;
  if (action) action();
}

}  // namespace vostrelle::alarms
