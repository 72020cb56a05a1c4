// A stand-in for the desktop portal's FileChooser on a test bus. It owns
// org.freedesktop.portal.Desktop, records each OpenFile request and answers it as the test
// asked beforehand through org.vostrelle.test.FakePortal.SetAnswer: "cancel", "silent" (never
// answer, to test giving up) or an absolute path to choose. LastRequest tells the test what
// the chooser asked for and whether it closed the request. After IgnoreHandleToken(true) it
// acts as an older portal that makes up its own request path instead of using handle_token.
#include <gio/gio.h>

#include <string>

namespace {

// Introspection for the two portal interfaces and the test-control interface. main parses it into
// nodeInfo before owning the name, because onBus and onPortalCall look interfaces up from it.
constexpr char kIntrospection[] = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.vostrelle.test.FakePortal">
    <method name="SetAnswer"><arg type="s" name="answer" direction="in"/></method>
    <method name="IgnoreHandleToken"><arg type="b" name="ignore" direction="in"/></method>
    <method name="LastRequest">
      <arg type="s" name="title" direction="out"/>
      <arg type="a{sv}" name="options" direction="out"/>
      <arg type="b" name="closed" direction="out"/>
      <arg type="u" name="count" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

GDBusNodeInfo* nodeInfo = nullptr;
// The answer given to each new OpenFile; it stays "cancel" until a test calls SetAnswer.
std::string answer = "cancel";
std::string lastTitle;
// An owned reference to the options of the newest OpenFile. The previous reference is released
// when it is replaced, and LastRequest sends an empty dictionary while this is null.
GVariant* lastOptions = nullptr;
// Cleared by each OpenFile and set by a call on any registered request object, not only the newest
// one.
bool lastClosed = false;
bool ignoreHandleToken = false;
// Counts the OpenFile calls and also numbers the fallback request tokens.
guint requestCount = 0;

// One queued response. It holds a copy of the answer taken when OpenFile ran, so a later SetAnswer
// does not change a response already queued. respond deletes it.
struct Pending {
  GDBusConnection* connection;
  std::string path;
  std::string answer;
};

// An idle callback that emits Request.Response once, since it returns G_SOURCE_REMOVE. Code 1 is
// the portal's "cancelled by the user" with empty results; code 0 is success with a "uris" list
// holding one URI.
gboolean respond(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GVariant* parameters;
  if (pending->answer == "cancel") {
    parameters = g_variant_new_parsed("(uint32 1, @a{sv} {})");
  } else {
    gchar* uri = g_filename_to_uri(pending->answer.c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    parameters = g_variant_new("(ua{sv})", 0u, &results);
    g_free(uri);
  }
  // A null destination broadcasts the signal; the client tells requests apart by the object path.
  g_dbus_connection_emit_signal(pending->connection, nullptr, pending->path.c_str(),
                                "org.freedesktop.portal.Request", "Response", parameters, nullptr);
  delete pending;
  return G_SOURCE_REMOVE;
}

// Any call that reaches a request object marks the request as closed. The object itself stays
// registered.
void onRequestCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
  lastClosed = true;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable requestVTable = {onRequestCall, nullptr, nullptr, {}};

// Both interfaces on the portal path share this handler, which dispatches on the method name; only
// OpenFile also checks the interface.
void onPortalCall(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar* interface,
                  const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "SetAnswer") {
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    answer = text;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "IgnoreHandleToken") {
    gboolean ignore = FALSE;
    g_variant_get(parameters, "(b)", &ignore);
    ignoreHandleToken = ignore;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "LastRequest") {
    // Before any OpenFile this reports an empty title, empty options, closed false and count 0.
    GVariant* options = lastOptions != nullptr ? lastOptions : g_variant_new_parsed("@a{sv} {}");
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(s@a{sv}bu)", lastTitle.c_str(), options, lastClosed, requestCount));
  } else if (name == "OpenFile" && std::string(interface) == "org.freedesktop.portal.FileChooser") {
    const gchar* title = nullptr;
    GVariant* options = nullptr;
    // Passing null for the first string skips the parent window.
    g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &title, &options);
    lastTitle = title;
    if (lastOptions != nullptr) g_variant_unref(lastOptions);
    lastOptions = options;
    lastClosed = false;
    ++requestCount;
    // Without a usable handle_token the token is numbered, for example the third request gets
    // "request3".
    std::string token = "request" + std::to_string(requestCount);
    const gchar* handleToken = nullptr;
    // With ignoreHandleToken set, the client's token is not used, so the client only finds the
    // request through the handle returned below.
    if (!ignoreHandleToken && g_variant_lookup(options, "handle_token", "&s", &handleToken))
      token = handleToken;
    // The sender's unique name loses its leading colon and has its dots turned into underscores,
    // for example ":1.42" becomes "1_42", as portal request paths are built.
    std::string element = sender + 1;
    for (char& c : element) {
      if (c == '.') c = '_';
    }
    std::string path = std::string("/org/freedesktop/portal/desktop/request/") + element + "/" + token;
    // Registering the request object lets the client's Close reach onRequestCall.
    g_dbus_connection_register_object(
        connection, path.c_str(),
        g_dbus_node_info_lookup_interface(nodeInfo, "org.freedesktop.portal.Request"), &requestVTable,
        nullptr, nullptr, nullptr);
    // The handle is returned before any Response: the idle callback only runs after this handler
    // returns, so the client learns the path first.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    // "silent" queues nothing, so that request never gets a Response.
    if (answer != "silent") g_idle_add(respond, new Pending{connection, path, answer});
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               method);
  }
}

const GDBusInterfaceVTable portalVTable = {onPortalCall, nullptr, nullptr, {}};

// Runs when the connection is up and registers both interfaces on the portal object path with the
// same vtable.
void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  for (const char* interface : {"org.freedesktop.portal.FileChooser", "org.vostrelle.test.FakePortal"}) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop",
                                      g_dbus_node_info_lookup_interface(nodeInfo, interface), &portalVTable,
                                      nullptr, nullptr, nullptr);
  }
}

// GIO calls this when the name is lost or cannot be owned. Quitting the loop makes main return 0.
void onNameLost(GDBusConnection*, const gchar*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  nodeInfo = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, onBus,
                 nullptr, onNameLost, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
