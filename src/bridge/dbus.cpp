/*
 * Keeps the process-wide D-Bus timeout and builds blocking session-bus access around it. Resolving
 * the bus address and connecting accept only a cancellable, so openSessionBus runs them under a
 * CancelAfter deadline. callMethod passes the timeout directly to the call. Each failure returns
 * null and either moves the GError's message into the caller's string or frees it.
 */
#include "bridge/dbus.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vostrelle::bridge {
namespace {

// Ten seconds by default.
std::atomic<std::chrono::milliseconds::rep> timeoutMillis{10000};

}  // namespace

std::chrono::milliseconds dbusTimeout() {
  return std::chrono::milliseconds(timeoutMillis.load());
}

void setDbusTimeout(std::chrono::milliseconds timeout) {
  timeoutMillis.store(timeout.count());
}

// The mutex and condition variable serve only to let the timer thread sleep until either the
// timeout passes or the jthread's stop request wakes it.
struct CancelAfter::State {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::jthread timer;
};

CancelAfter::CancelAfter(GCancellable* cancellable, std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()) {
  // The thread holds its own reference and releases it after waiting, so the cancellable stays
  // valid for the whole wait.
  g_object_ref(cancellable);
  // Captures a raw State pointer; this is valid because the destructor joins the thread before
  // state_ is released.
  state_->timer = std::jthread([state = state_.get(), cancellable, timeout](std::stop_token stop) {
    {
      std::unique_lock lock(state->mutex);
      // With a predicate that is always false, wait_for returns false both on timeout and on a
      // stop request. The stop check tells these apart, so the cancellable is cancelled only when
      // the time has really run out.
      if (!state->wake.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
        g_cancellable_cancel(cancellable);
      }
    }
    g_object_unref(cancellable);
  });
}

CancelAfter::~CancelAfter() {
  // request_stop wakes the waiting thread at once, so destruction does not wait out the timeout.
  state_->timer.request_stop();
  state_->timer.join();
}

std::string takeErrorMessage(GError* error) {
  if (error == nullptr) return "unknown error";
  // Owning the error frees it on every return path.
  GErrorPtr owned(error);
  return owned->message != nullptr ? owned->message : "unknown error";
}

GObjectPtr<GDBusConnection> openSessionBus(std::string* error) {
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  CancelAfter deadline(cancellable.get(), dbusTimeout());
  GError* failure = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), &failure));
  if (!address) {
    if (error != nullptr)
      *error = takeErrorMessage(failure);
    else
      g_clear_error(&failure);
    return nullptr;
  }
  // Makes a new connection rather than the shared one, authenticated and registered with the bus
  // so that it has a unique name.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.get(), flags, nullptr, cancellable.get(), &failure);
  if (connection == nullptr) {
    if (error != nullptr)
      *error = takeErrorMessage(failure);
    else
      g_clear_error(&failure);
    return nullptr;
  }
  // Closing this private connection must not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return GObjectPtr<GDBusConnection>(connection);
}

GVariantPtr callMethod(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interface, const char* method, GVariant* parameters,
                       const GVariantType* replyType, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                replyType, G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(dbusTimeout().count()), nullptr, &failure);
  if (reply == nullptr) {
    if (error != nullptr)
      *error = takeErrorMessage(failure);
    else
      g_clear_error(&failure);
  }
  return GVariantPtr(reply);
}

}  // namespace vostrelle::bridge
