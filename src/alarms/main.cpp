// VostrelleAlarms: rings the calendar's alarms that the desktop application hands over in its
// hand-off folder. Started under its autostart entry "<application id>.alarms.desktop", it runs
// for the whole session and never quits by itself.
#include <gdk/gdkwayland.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <libintl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "alarms/alarm_clock.h"
#include "alarms/glib_timers.h"
#include "alarms/hand_off.h"
#include "alarms/platform_events.h"
#include "alarms/pulse_output.h"
#include "alarms/ringing_panel.h"
#include "base/desktop_id.h"

namespace {

using namespace vostrelle::alarms;

struct Helper {
  std::string applicationId;
  std::filesystem::path folder;
  std::unique_ptr<GLibTimers> timers;
  std::unique_ptr<AlarmClock> clock;
  std::unique_ptr<ChangeSignalWatch> changes;
  std::unique_ptr<WakeWatch> wakes;
  std::unique_ptr<ClockChangeWatch> clockChanges;
};

void logLine(const std::string& line) {
  syslog(LOG_WARNING, "%s", line.c_str());
}

// Opens the desktop application through its desktop entry; whether it opened is not checked.
void openApplication(const std::string& applicationId) {
  GDesktopAppInfo* info = g_desktop_app_info_new((applicationId + ".desktop").c_str());
  if (info == nullptr) return;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  g_app_info_launch(G_APP_INFO(info), nullptr, G_APP_LAUNCH_CONTEXT(context), nullptr);
  g_object_unref(context);
  g_object_unref(info);
}

void startUp(GApplication* application, gpointer data) {
  auto& helper = *static_cast<Helper*>(data);
  // An agent without windows most of the time: it stays until the session ends it.
  g_application_hold(application);
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
    logLine(
        "Vostrelle Alarms: no X11 display; on Wayland an alarm's panel may open behind other windows "
        "and on one workspace only");
  }

  helper.timers = std::make_unique<GLibTimers>();
  AlarmClockPlatform platform;
  platform.folder = helper.folder;
  platform.now = [] { return static_cast<double>(g_get_real_time()) / 1e6; };
  platform.timers = helper.timers.get();
  platform.panels = [](const Alarm& alarm, std::size_t stackIndex,
                       PanelActions actions) -> std::unique_ptr<Panel> {
    return std::make_unique<RingingPanel>(alarm, stackIndex, std::move(actions));
  };
  platform.sound = std::make_unique<AlarmSound>(std::make_unique<PulseOutput>(), &logLine,
                                                [] { gdk_display_beep(gdk_display_get_default()); });
  platform.openApp = [id = helper.applicationId] { openApplication(id); };
  platform.log = &logLine;
  helper.clock = std::make_unique<AlarmClock>(std::move(platform));

  AlarmClock* clock = helper.clock.get();
  helper.changes = std::make_unique<ChangeSignalWatch>(
      changeSignalInterface(helper.applicationId), [clock] { clock->listChanged(); }, &logLine);
  helper.wakes = std::make_unique<WakeWatch>([clock] { clock->recheck(); });
  helper.clockChanges = std::make_unique<ClockChangeWatch>([clock] { clock->recheck(); });
  clock->start();
}

void shutDown(GApplication*, gpointer data) {
  auto& helper = *static_cast<Helper*>(data);
  helper.changes.reset();
  helper.wakes.reset();
  helper.clockChanges.reset();
  helper.clock.reset();
  helper.timers.reset();
}

}  // namespace

int main(int argc, char** argv) {
  // The log also goes to standard error, which the session keeps for programs it starts.
  openlog("VostrelleAlarms", LOG_PID | LOG_PERROR, LOG_USER);
  bindtextdomain("vostrelle-alarms", LOCALEDIR);
  bind_textdomain_codeset("vostrelle-alarms", "UTF-8");

  const std::optional<std::string> launched =
      vostrelle::launchedDesktopId(vostrelle::currentLaunchEnvironment(), ::getpid(), kHelperSuffix);
  Helper helper;
  helper.applicationId = applicationIdFor(launched);
  helper.folder = handOffFolder(helper.applicationId, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  const std::string helperId = helper.applicationId + ".alarms";

  // GTK on Wayland can neither keep a window above the others nor on every workspace, so the
  // panels go through XWayland when there is one; GDK_BACKEND still decides when it is set.
  gdk_set_allowed_backends("x11,*");

  // One helper per session: a second start hands over to the running one and ends.
  GtkApplication* application = gtk_application_new(
      g_application_id_is_valid(helperId.c_str()) ? helperId.c_str() : nullptr, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "startup", G_CALLBACK(&startUp), &helper);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  g_signal_connect(application, "shutdown", G_CALLBACK(&shutDown), &helper);
  const int status = g_application_run(G_APPLICATION(application), argc, argv);
  g_object_unref(application);
  closelog();
  return status;
}
