/* The C interface as the desktop application sees it: the library loaded with dlopen, every
 * cb_ function looked up by name and called, on a private session bus (run under
 * dbus-run-session) whose fake portal and notification server are activated on demand.
 * Usage: bridge_c_test <library> */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/vostrelle_bridge.h"

static int failures = 0;

#define CHECK(condition)                                                      \
  do {                                                                        \
    if (!(condition)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                             \
    }                                                                         \
  } while (0)

static void* library;

static void* slot;

/* Where a looked-up export is kept; read through a pointer of the function's own type, the
 * way POSIX lets a dlsym result become a function pointer. */
static void** symbol(const char* name) {
  slot = dlsym(library, name);
  if (slot == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    exit(1);
  }
  return &slot;
}

#define BRIDGE(name) (*(__typeof__(&name)*)symbol(#name))

/* The fake portal's control interface. */
static GVariant* portal(const char* method, GVariant* parameters, const char* replyType) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "no session bus: %s\n", error->message);
    exit(1);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.vostrelle.test.FakePortal", method, parameters, replyType ? G_VARIANT_TYPE(replyType) : NULL,
      G_DBUS_CALL_FLAGS_NONE, 10000, NULL, &error);
  if (reply == NULL) {
    fprintf(stderr, "fake portal %s: %s\n", method, error->message);
    exit(1);
  }
  g_object_unref(bus);
  return reply;
}

static void setAnswer(const char* answer) {
  g_variant_unref(portal("SetAnswer", g_variant_new("(s)", answer), NULL));
}

static char* lastOption(const char* key) {
  GVariant* reply = portal("LastRequest", NULL, "(sa{sv}bu)");
  GVariant* options = g_variant_get_child_value(reply, 1);
  GVariant* value = g_variant_lookup_value(options, key, NULL);
  char* text = value ? g_variant_print(value, FALSE) : g_strdup("<none>");
  if (value) g_variant_unref(value);
  g_variant_unref(options);
  g_variant_unref(reply);
  return text;
}

static char* lastTitle(void) {
  GVariant* reply = portal("LastRequest", NULL, "(sa{sv}bu)");
  char* title = NULL;
  g_variant_get_child(reply, 0, "s", &title);
  g_variant_unref(reply);
  return title;
}

static void expectOption(const char* key, const char* expected) {
  char* actual = lastOption(key);
  if (strcmp(actual, expected) != 0) {
    fprintf(stderr, "option %s: %s, expected %s\n", key, actual, expected);
    ++failures;
  }
  g_free(actual);
}

static void* chooseFolderOnThread(void* unused) {
  (void)unused;
  return BRIDGE(cb_choose_folder)();
}

static char* readFile(const char* path) {
  char* text = NULL;
  if (!g_file_get_contents(path, &text, NULL, NULL)) return g_strdup("<missing>");
  return text;
}

static void expectFile(const char* path, const char* expected, unsigned mode) {
  char* text = readFile(path);
  if (strcmp(text, expected) != 0) {
    fprintf(stderr, "%s holds <%s>, expected <%s>\n", path, text, expected);
    ++failures;
  }
  g_free(text);
  struct stat info;
  CHECK(stat(path, &info) == 0 && (info.st_mode & 07777) == mode);
}

static void writeFile(const char* path, const char* text, unsigned mode) {
  CHECK(g_file_set_contents(path, text, -1, NULL));
  CHECK(chmod(path, mode) == 0);
}

static void onSignal(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                     const gchar* member, GVariant* parameters, gpointer count) {
  (void)bus, (void)sender, (void)path, (void)interface, (void)member, (void)parameters;
  ++*(int*)count;
}

static gboolean onTimeout(gpointer expired) {
  *(int*)expired = 1;
  return G_SOURCE_REMOVE;
}

/* Listens for the signal that announces a new alarm list. */
typedef struct {
  GMainContext* context;
  GDBusConnection* bus;
  guint subscription;
  int count;
} Listener;

static void listen(Listener* listener, const char* interface) {
  listener->context = g_main_context_new();
  g_main_context_push_thread_default(listener->context);
  listener->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, NULL);
  listener->count = 0;
  listener->subscription =
      g_dbus_connection_signal_subscribe(listener->bus, NULL, interface, "changed", NULL, NULL,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, &listener->count, NULL);
  /* A round trip, so that the bus has our match rule before anything is sent. */
  GVariant* reply = g_dbus_connection_call_sync(listener->bus, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                                NULL, NULL, G_DBUS_CALL_FLAGS_NONE, 10000, NULL, NULL);
  if (reply) g_variant_unref(reply);
}

/* Waits until the listener has heard `count` signals, or a few seconds. */
static int heard(Listener* listener, int count) {
  int expired = 0;
  GSource* timeout = g_timeout_source_new(5000);
  g_source_set_callback(timeout, onTimeout, &expired, NULL);
  g_source_attach(timeout, listener->context);
  while (listener->count < count && !expired) g_main_context_iteration(listener->context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  return listener->count == count;
}

static void stopListening(Listener* listener) {
  g_dbus_connection_signal_unsubscribe(listener->bus, listener->subscription);
  g_object_unref(listener->bus);
  while (g_main_context_iteration(listener->context, FALSE)) {
  }
  g_main_context_pop_thread_default(listener->context);
  g_main_context_unref(listener->context);
}

/* As a launcher starts an application from its desktop entry: the entry's file, and this
 * process's PID beside it; `pid` 0 leaves the PID out. */
static void launchedAs(const char* desktopFile, long pid) {
  char digits[32];
  setenv("GIO_LAUNCHED_DESKTOP_FILE", desktopFile, 1);
  snprintf(digits, sizeof digits, "%ld", pid);
  if (pid != 0)
    setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", digits, 1);
  else
    unsetenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
}

static void notLaunched(void) {
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE_PID");
}

static void testHandOff(const char* scratch) {
  char folder[4096], file[4200];
  snprintf(folder, sizeof folder, "%s/data/app.vostrelle.CTest/Alarms", scratch);
  snprintf(file, sizeof file, "%s/alarms.json", folder);
  launchedAs("/usr/share/applications/app.vostrelle.CTest.desktop", getpid());
  Listener listener;
  listen(&listener, "app.vostrelle.CTest.alarms");

  CHECK(BRIDGE(cb_alarms_replace_all)("[]") == 1);
  expectFile(file, "[]", 0600);
  struct stat info;
  CHECK(stat(folder, &info) == 0 && (info.st_mode & 07777) == 0700);
  CHECK(heard(&listener, 1));

  /* Stored byte for byte, elements unchecked; a malformed byte becomes U+FFFD. */
  const char* list = "[ {\"id\":\"a\", \"at\": 1.5e9}, {\"title\":\"caf\xc3\xa9 \xff\"} ]";
  CHECK(BRIDGE(cb_alarms_replace_all)(list) == 1);
  expectFile(file, "[ {\"id\":\"a\", \"at\": 1.5e9}, {\"title\":\"caf\xc3\xa9 \xef\xbf\xbd\"} ]", 0600);
  CHECK(heard(&listener, 2));

  /* Not an array, not JSON, or nothing: refused, the old list stays, nothing is announced. */
  const char* refused[] = {"{\"id\":\"a\"}", "[1,", "", "\"[]\""};
  for (size_t i = 0; i < sizeof refused / sizeof *refused; ++i)
    CHECK(BRIDGE(cb_alarms_replace_all)(refused[i]) == 0);
  CHECK(BRIDGE(cb_alarms_replace_all)(NULL) == 0);
  CHECK(heard(&listener, 2));
  expectFile(file, "[ {\"id\":\"a\", \"at\": 1.5e9}, {\"title\":\"caf\xc3\xa9 \xef\xbf\xbd\"} ]", 0600);

  /* A folder that cannot be made: refused and logged, nothing announced. */
  char blocked[4200];
  snprintf(blocked, sizeof blocked, "%s/blocked", scratch);
  writeFile(blocked, "a file, not a folder", 0600);
  setenv("XDG_DATA_HOME", blocked, 1);
  CHECK(BRIDGE(cb_alarms_replace_all)("[]") == 0);
  CHECK(heard(&listener, 2));
  snprintf(blocked, sizeof blocked, "%s/data", scratch);
  setenv("XDG_DATA_HOME", blocked, 1);

  notLaunched();
  CHECK(BRIDGE(cb_alarms_replace_all)("[]") == 0);
  CHECK(heard(&listener, 2));
  stopListening(&listener);
}

static void testLoginItem(const char* scratch) {
  char bin[4096], helper[4200], started[4300], entry[4300], expected[9000], path[9000];
  snprintf(bin, sizeof bin, "%s/bin dir", scratch);
  snprintf(helper, sizeof helper, "%s/VostrelleAlarms", bin);
  snprintf(started, sizeof started, "%s.started", helper);
  snprintf(entry, sizeof entry, "%s/config/autostart/app.vostrelle.CTest.alarms.desktop", scratch);
  const char* oldPath = getenv("PATH");
  snprintf(path, sizeof path, "%s:%s", bin, oldPath ? oldPath : "/usr/bin:/bin");
  char* savedPath = g_strdup(oldPath ? oldPath : "/usr/bin:/bin");
  setenv("PATH", path, 1);
  launchedAs("/usr/share/applications/app.vostrelle.CTest.desktop", getpid());

  CHECK(BRIDGE(cb_alarms_status)() == 3);
  CHECK(BRIDGE(cb_alarms_register)() == 3);
  CHECK(access(entry, F_OK) != 0);

  CHECK(g_mkdir_with_parents(bin, 0700) == 0);
  writeFile(helper,
            "#!/bin/sh\nprintf '%s %s' \"$GIO_LAUNCHED_DESKTOP_FILE\" "
            "\"$([ \"$GIO_LAUNCHED_DESKTOP_FILE_PID\" = $$ ] && echo own || echo other)\" > \"$0.part\" && "
            "mv \"$0.part\" \"$0.started\"\n",
            0700);
  CHECK(BRIDGE(cb_alarms_status)() == 0);
  CHECK(BRIDGE(cb_alarms_unregister)() == 0);
  CHECK(BRIDGE(cb_alarms_register)() == 1);
  snprintf(expected, sizeof expected,
           "[Desktop Entry]\nType=Application\nName=Vostrelle Alarms\n"
           "Exec=env \"GIO_LAUNCHED_DESKTOP_FILE=%s\" \"%s\"\nTerminal=false\n"
           "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n",
           entry, helper);
  expectFile(entry, expected, 0644);
  /* Started now, as the session would start it, under the entry's name and its own PID. */
  int waited = 0;
  while (access(started, F_OK) != 0 && waited++ < 500) g_usleep(10000);
  snprintf(expected, sizeof expected, "%s own", entry);
  expectFile(started, expected, 0644 & ~(unsigned)0022);
  CHECK(BRIDGE(cb_alarms_register)() == 1);
  CHECK(BRIDGE(cb_alarms_status)() == 1);

  /* Turned off by the user: reported, and registering again leaves their choice alone. */
  writeFile(entry, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n", 0644);
  CHECK(BRIDGE(cb_alarms_status)() == 2);
  CHECK(BRIDGE(cb_alarms_register)() == 2);
  writeFile(entry, "[Desktop Entry]\nType=Application\nExec=x\nX-GNOME-Autostart-enabled=false\n", 0644);
  CHECK(BRIDGE(cb_alarms_status)() == 2);
  CHECK(BRIDGE(cb_alarms_unregister)() == 0);
  CHECK(access(entry, F_OK) != 0);

  /* Opening the settings needs no bundle and never fails the caller. */
  notLaunched();
  BRIDGE(cb_alarms_open_settings)();
  CHECK(BRIDGE(cb_alarms_status)() == -1);
  CHECK(BRIDGE(cb_alarms_register)() == -1);
  CHECK(BRIDGE(cb_alarms_unregister)() == -1);
  setenv("PATH", savedPath, 1);
  g_free(savedPath);
}

static int calendarChanges = 0;

static void onCalendarChange(void) {
  ++calendarChanges;
}

/* This bus has no calendar store: no access, no events, and observing costs nothing. */
static void testCalendarWithoutStore(void) {
  CHECK(BRIDGE(cb_calendar_status)() == 2);
  CHECK(BRIDGE(cb_calendar_request)() == 0);
  CHECK(BRIDGE(cb_calendar_events)(0, 2e9) == NULL);
  BRIDGE(cb_calendar_observe)(onCalendarChange);
  BRIDGE(cb_calendar_observe)(NULL);
  CHECK(calendarChanges == 0);
}

/* The fake notification server answers; the list is counted, not shown yet. The library's
 * notification thread reads the environment (the time zone), and a process may not change its
 * environment while another thread can read it: this runs last, and changes none after it starts. */
static void testNotifications(void) {
  launchedAs("/usr/share/applications/app.vostrelle.CTest.desktop", getpid());
  CHECK(BRIDGE(cb_notify_status)() == 1);
  CHECK(BRIDGE(cb_notify_request)() == 1);
  CHECK(BRIDGE(cb_notify_replace_all)("[{\"id\":\"a\",\"title\":\"A\",\"at\":4102444800},"
                                      "{\"id\":\"b\",\"title\":\"B\",\"at\":\"soon\"}]") == 1);
  CHECK(BRIDGE(cb_notify_replace_all)("[1]") == -1);
  CHECK(BRIDGE(cb_notify_replace_all)("[]") == 0);
}

static void testUnbundled(void) {
  unsetenv("FLATPAK_ID");
  notLaunched();
  BRIDGE(cb_free)(NULL);
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  CHECK(BRIDGE(cb_alarms_status)() == -1);
  CHECK(BRIDGE(cb_alarms_register)() == -1);
  CHECK(BRIDGE(cb_alarms_unregister)() == -1);
  CHECK(BRIDGE(cb_alarms_replace_all)("[]") == 0);
  CHECK(BRIDGE(cb_notify_status)() == -1);
  CHECK(BRIDGE(cb_notify_request)() == -1);
  CHECK(BRIDGE(cb_notify_replace_all)("[]") == -1);
  launchedAs("/usr/share/applications/app.vostrelle.CTest.desktop", getpid());
  CHECK(BRIDGE(cb_is_bundled)() == 1);
  /* Inherited from the process that was launched (a terminal started from the menu), or left
   * without the PID: not this application's. */
  launchedAs("/usr/share/applications/org.example.Terminal.desktop", getppid());
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  CHECK(BRIDGE(cb_alarms_replace_all)("[]") == 0);
  launchedAs("/usr/share/applications/app.vostrelle.CTest.desktop", 0);
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  launchedAs("/usr/share/applications/..desktop", getpid());
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  setenv("FLATPAK_ID", "app.vostrelle.CTest", 1);
  CHECK(BRIDGE(cb_is_bundled)() == 1);
  unsetenv("FLATPAK_ID");
  notLaunched();
}

static void testChoosers(const char* scratch) {
  char chosen[4096];
  snprintf(chosen, sizeof chosen, "%s/My Calendar.ics", scratch);

  setAnswer(chosen);
  char* path = BRIDGE(cb_choose_calendar_file)();
  CHECK(path != NULL && strcmp(path, chosen) == 0);
  BRIDGE(cb_free)(path);
  char* title = lastTitle();
  CHECK(strcmp(title, "Import Calendar File") == 0);
  g_free(title);
  expectOption("accept_label", "'Import'");
  expectOption("multiple", "false");
  expectOption("directory", "<none>");
  expectOption("filters", "[('Calendar Files', [(0, '*.ics'), (1, 'text/calendar')])]");

  setAnswer("cancel");
  CHECK(BRIDGE(cb_choose_calendar_file)() == NULL);
  CHECK(BRIDGE(cb_choose_folder)() == NULL);
  title = lastTitle();
  CHECK(strcmp(title, "Choose Notes Folder") == 0);
  g_free(title);
  expectOption("accept_label", "'Use Folder'");
  expectOption("directory", "true");
  expectOption("message", "\"Vostrelle keeps each event's notes here as Markdown, in an Events folder.\"");
  expectOption("filters", "<none>");

  setAnswer(scratch);
  pthread_t thread;
  void* result = NULL;
  CHECK(pthread_create(&thread, NULL, chooseFolderOnThread, NULL) == 0);
  CHECK(pthread_join(thread, &result) == 0);
  CHECK(result != NULL && strcmp((char*)result, scratch) == 0);
  BRIDGE(cb_free)((char*)result);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  char scratch[] = "/tmp/bridge-c-test-XXXXXX";
  if (mkdtemp(scratch) == NULL) return 2;
  char folder[4200];
  snprintf(folder, sizeof folder, "%s/data", scratch);
  setenv("XDG_DATA_HOME", folder, 1);
  snprintf(folder, sizeof folder, "%s/config", scratch);
  setenv("XDG_CONFIG_HOME", folder, 1);
  /* No handler for folders, so that opening the autostart folder shows nothing. */
  snprintf(folder, sizeof folder, "%s/share", scratch);
  setenv("XDG_DATA_DIRS", folder, 1);
  setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }

  testUnbundled();
  testChoosers(scratch);
  testCalendarWithoutStore();
  testHandOff(scratch);
  testLoginItem(scratch);
  testNotifications();

  dlclose(library);
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", scratch);
  if (system(command) != 0) ++failures;
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
