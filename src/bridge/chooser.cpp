/*
 * Shows a file or folder chooser through the desktop portal's FileChooser interface, and blocks
 * the calling thread until the portal answers, the portal leaves the bus, the bus closes, or
 * chooserTimeout() passes. choose() pushes a private main context and opens a private session bus
 * connection. It subscribes to Response signals before calling OpenFile, then runs that context
 * until one of four callbacks sets the shared Wait's done flag. Only an answer with response 0
 * yields a path, taken from the first URI in the results. When no answer came at all, the request
 * is closed.
 */
#include "bridge/chooser.h"

#include <atomic>
#include <cstdint>

#include "bridge/dbus.h"

namespace vostrelle::bridge {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kFileChooser[] = "org.freedesktop.portal.FileChooser";
constexpr char kRequest[] = "org.freedesktop.portal.Request";

// The chooser timeout in milliseconds, 30 minutes by default; it is atomic so that
// setChooserTimeout and a chooser running on another thread do not race.
std::atomic<std::chrono::milliseconds::rep> chooserMillis{30 * 60 * 1000};
// Gives each handle token a distinct number within the process: fetch_add hands out 1, 2, 3 and so
// on.
std::atomic<std::uint64_t> nextToken{1};

// Owns a private main context made thread-default for the lifetime of the object.
class PrivateContext {
 public:
  PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateContext() {
    // Dispatches whatever is still ready, without blocking, until nothing is left; only then is
    // the context popped and released.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// State shared by choose() and the four callbacks through their user-data pointer. It lives on
// choose()'s stack, so the timeout, watch, handler and subscription that point at it are all
// removed before choose() returns.
struct Wait {
  // The request paths whose answer counts: the one asked for with the token, and the one the
  // portal returned, which differs when the portal is too old to honour the token.
  std::string expectedPath;
  std::string handlePath;
  // done ends the wait loop; answered is set only by a well-formed Response on one of the two
  // paths.
  bool done = false;
  bool answered = false;
  // Stays 2 until a Response arrives; only 0 leads to a path.
  std::uint32_t response = 2;
  GVariantPtr results;
};

void onResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  // Ignores late signals after done, responses to other requests (the subscription matches any
  // path), and bodies that are not (ua{sv}), so the g_variant_get below cannot mismatch.
  if (wait->done || (path != wait->expectedPath && path != wait->handlePath) ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    return;
  }
  guint32 response = 2;
  GVariant* results = nullptr;
  // With "@a{sv}", results receives a new reference, and the GVariantPtr takes it over.
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  wait->response = response;
  wait->results.reset(results);
  wait->answered = true;
  wait->done = true;
}

void onPortalGone(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Wait*>(data)->done = true;
}

// Returning G_SOURCE_REMOVE detaches the source after its first firing; choose() still destroys it
// in case it never fired.
gboolean onTimeout(gpointer data) {
  static_cast<Wait*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

// The connection's "closed" signal: once the bus is gone, no answer can arrive.
void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Wait*>(data)->done = true;
}

// The sender part of a portal request path, made from the unique name; for example ":1.42" becomes
// "1_42".
std::string senderPathElement(GDBusConnection* connection) {
  std::string name = g_dbus_connection_get_unique_name(connection);
  if (!name.empty() && name.front() == ':') name.erase(0, 1);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Returns the floating a{sv} from g_variant_builder_end, which the "@a{sv}" in choose()'s
// g_variant_new consumes.
GVariant* options(const ChooserSettings& settings, const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  // handle_token lets choose() predict the request path before the reply arrives.
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&builder, "{sv}", "accept_label", g_variant_new_string(settings.acceptLabel.c_str()));
  g_variant_builder_add(&builder, "{sv}", "modal", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&builder, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  if (settings.directory) g_variant_builder_add(&builder, "{sv}", "directory", g_variant_new_boolean(TRUE));
  if (settings.message) {
    g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(settings.message->c_str()));
  }
  if (settings.calendarFilter) {
    GVariant* filter =
        g_variant_new_parsed("('Calendar Files', [(uint32 0, '*.ics'), (uint32 1, 'text/calendar')])");
    // Sinks the floating filter so it can be added twice, once in the filters array and once as
    // current_filter; each use takes its own reference, and the unref below drops ours.
    g_variant_ref_sink(filter);
    g_variant_builder_add(&builder, "{sv}", "filters", g_variant_new_array(nullptr, &filter, 1));
    g_variant_builder_add(&builder, "{sv}", "current_filter", filter);
    g_variant_unref(filter);
  }
  return g_variant_builder_end(&builder);
}

// Returns nothing when results is null, "uris" is absent, the list is empty, or the first URI has
// no local filename.
std::optional<std::string> firstLocalPath(GVariant* results) {
  if (results == nullptr) return std::nullopt;
  const gchar** uris = nullptr;
  // "^a&s" allocates only the array, and its strings point into results, so only the array is
  // released, with g_free.
  if (!g_variant_lookup(results, "uris", "^a&s", &uris)) return std::nullopt;
  std::optional<std::string> path;
  if (uris != nullptr && uris[0] != nullptr) {
    GCharPtr local(g_filename_from_uri(uris[0], nullptr, nullptr));
    if (local) path = std::string(local.get());
  }
  g_free(uris);
  return path;
}

}  // namespace

ChooserSettings calendarFileChooser() {
  return {.title = "Import Calendar File",
          .acceptLabel = "Import",
          .message = std::nullopt,
          .directory = false,
          .calendarFilter = true};
}

ChooserSettings notesFolderChooser() {
  return {.title = "Choose Notes Folder",
          .acceptLabel = "Use Folder",
          .message = "Vostrelle keeps each event's notes here as Markdown, in an Events folder.",
          .directory = true,
          .calendarFilter = false};
}

std::chrono::milliseconds chooserTimeout() {
  return std::chrono::milliseconds(chooserMillis.load());
}

void setChooserTimeout(std::chrono::milliseconds timeout) {
  chooserMillis.store(timeout.count());
}

std::optional<std::string> choose(const ChooserSettings& settings) {
  // Created first so that it is thread-default while the connection is opened and the
  // subscriptions are made, which delivers their callbacks here. It is destroyed last, after bus.
  PrivateContext context;
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return std::nullopt;

  Wait wait;
  std::string token = "vostrelle" + std::to_string(nextToken.fetch_add(1));
  // For example, unique name ":1.42" and token "vostrelle3" give
  // "/org/freedesktop/portal/desktop/request/1_42/vostrelle3".
  wait.expectedPath = std::string(kPortalPath) + "/request/" + senderPathElement(bus.get()) + "/" + token;
  // Subscribed before the call, because the portal may answer before its reply reaches us; the
  // bus handles our match rule before the call, which follows it on the same connection. Any
  // request path, because the path an older portal returns is known only from its reply; the
  // answers that came meanwhile wait in our context and are sorted by path once it is known.
  guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), kPortalName, kRequest, "Response", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &wait, nullptr);
  gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(onClosed), &wait);

  std::optional<std::string> path;
  GVariantPtr handle =
      callMethod(bus.get(), kPortalName, kPortalPath, kFileChooser, "OpenFile",
                 g_variant_new("(ss@a{sv})", "", settings.title.c_str(), options(settings, token)),
                 G_VARIANT_TYPE("(o)"));
  // A failed call (null handle) skips the wait entirely; path stays empty and only the cleanup
  // below runs.
  if (handle) {
    const gchar* handlePath = nullptr;
    g_variant_get(handle.get(), "(&o)", &handlePath);
    wait.handlePath = handlePath;
    guint watch = g_bus_watch_name_on_connection(bus.get(), kPortalName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 nullptr, onPortalGone, &wait, nullptr);
    // Attached to the private context, so it fires inside the loop below.
    GSource* timeout = g_timeout_source_new(static_cast<guint>(chooserTimeout().count()));
    g_source_set_callback(timeout, onTimeout, &wait, nullptr);
    g_source_attach(timeout, context.get());
    while (!wait.done) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_bus_unwatch_name(watch);
    // An answer with a non-zero response, such as a cancel, yields nothing and needs no Close.
    if (wait.answered && wait.response == 0) {
      path = firstLocalPath(wait.results.get());
    } else if (!wait.answered) {
      // Gave up waiting: take the dialog down rather than leave it without an owner.
      g_dbus_connection_call(bus.get(), kPortalName, handlePath, kRequest, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      // Close was sent without waiting for a reply, so flush it out before the connection is
      // closed below.
      g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    }
  }
  g_signal_handler_disconnect(bus.get(), closed);
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return path;
}

}  // namespace vostrelle::bridge
