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

static void testUnbundled(void) {
  unsetenv("FLATPAK_ID");
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
  BRIDGE(cb_free)(NULL);
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/app.vostrelle.CTest.desktop", 1);
  CHECK(BRIDGE(cb_is_bundled)() == 1);
  setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/..desktop", 1);
  CHECK(BRIDGE(cb_is_bundled)() == 0);
  setenv("FLATPAK_ID", "app.vostrelle.CTest", 1);
  CHECK(BRIDGE(cb_is_bundled)() == 1);
  unsetenv("FLATPAK_ID");
  unsetenv("GIO_LAUNCHED_DESKTOP_FILE");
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
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }

  testUnbundled();
  testChoosers(scratch);

  dlclose(library);
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", scratch);
  if (system(command) != 0) ++failures;
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
