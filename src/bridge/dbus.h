// The session bus as the bridge uses it: a private connection per use (so that a closed bus
// never ends the application's process, as the shared connection would), calls that always
// carry a timeout, and owning pointers for GLib objects.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vostrelle::bridge {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// How long one D-Bus call (or connecting to the bus) may take before it counts as failed.
// Tests shorten it.
std::chrono::milliseconds dbusTimeout();
void setDbusTimeout(std::chrono::milliseconds timeout);

// Cancels `cancellable` once `timeout` has passed, unless destroyed first. For the blocking
// GLib calls that take no timeout of their own.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancellable, std::chrono::milliseconds timeout);
  ~CancelAfter();
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A new private connection to the session bus, or null (with `error` set when given) when there
// is no bus or it does not answer within dbusTimeout(). Signal subscriptions made on it are
// delivered in the thread-default main context of the caller.
GObjectPtr<GDBusConnection> openSessionBus(std::string* error = nullptr);

// A method call with dbusTimeout(); the reply, or null with `error` set when given.
GVariantPtr callMethod(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interface, const char* method, GVariant* parameters,
                       const GVariantType* replyType, std::string* error = nullptr);

// The message of a GError, consumed.
std::string takeErrorMessage(GError* error);

}  // namespace vostrelle::bridge
