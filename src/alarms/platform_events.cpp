/*
 * Turns three outside events into callbacks on the GLib main loop: a D-Bus signal on the session
 * bus, logind's PrepareForSleep on the system bus, and a realtime timerfd that the kernel cancels
 * when the clock is set. Each constructor keeps its subscription ID or source ID so that the
 * destructor can undo it; a failed step leaves that ID at zero and the watch inert. The callbacks
 * receive the address of the watch or of one of its members, so a watch must stay where it is, and
 * copying or moving it is not possible.
 */
#include "alarms/platform_events.h"

#include <glib-unix.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace vostrelle::alarms {

namespace {

// Errors are dropped; callers treat a null connection as no watch.
GDBusConnection* busOrNothing(GBusType type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return bus;
}

// `action` points into the owning watch, so it is valid only while that watch lives.
void callStored(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                gpointer action) {
  (*static_cast<std::function<void()>*>(action))();
}

}  // namespace

ChangeSignalWatch::ChangeSignalWatch(const std::string& interfaceName, std::function<void()> changed,
                                     std::function<void(const std::string&)> log)
    : changed_(std::move(changed)) {
  if (!g_dbus_is_interface_name(interfaceName.c_str())) {
    log("Vostrelle Alarms: cannot listen for \"" + interfaceName + ".changed\": not a D-Bus interface name");
    return;
  }
  bus_ = busOrNothing(G_BUS_TYPE_SESSION);
  if (bus_ == nullptr) {
    log("Vostrelle Alarms: no session bus; new alarm lists are read at the next start");
    return;
  }
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_, nullptr, interfaceName.c_str(), "changed", nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, &callStored, &changed_, nullptr);
}

ChangeSignalWatch::~ChangeSignalWatch() {
  // subscription_ is nonzero only when bus_ was obtained.
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

WakeWatch::WakeWatch(std::function<void()> woke) : woke_(std::move(woke)) {
  bus_ = busOrNothing(G_BUS_TYPE_SYSTEM);
  if (bus_ == nullptr) return;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer self) {
        // True by default, so an unexpected payload never counts as waking.
        gboolean sleeping = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
          g_variant_get(parameters, "(b)", &sleeping);
        if (!sleeping) static_cast<WakeWatch*>(self)->woke_();
      },
      this, nullptr);
}

WakeWatch::~WakeWatch() {
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

ClockChangeWatch::ClockChangeWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  // TFD_TIMER_CANCEL_ON_SET works only on a realtime absolute timer; non-blocking, so a spurious
  // wake-up reads EAGAIN.
  fd_.reset(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!fd_) return;
  if (!arm()) {
    fd_.reset();
    return;
  }
  source_ = g_unix_fd_add(fd_.get(), G_IO_IN, &ClockChangeWatch::onReadable, this);
}

ClockChangeWatch::~ClockChangeWatch() {
  // The source first, so that nothing polls the descriptor once it closes.
  if (source_ != 0) g_source_remove(source_);
}

// A far-off absolute expiry that the kernel cancels whenever the realtime clock is set.
bool ClockChangeWatch::arm() {
  itimerspec farAhead{};
  // 10 × 365 × 86400 = 315,360,000 s ahead, so in practice only a clock set ends the wait.
  farAhead.it_value.tv_sec = std::time(nullptr) + 10 * 365 * 86400;
  return timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &farAhead, nullptr) == 0;
}

gboolean ClockChangeWatch::onReadable(gint fd, GIOCondition, gpointer self) {
  auto* watch = static_cast<ClockChangeWatch*>(self);
  std::uint64_t expirations = 0;
  const ssize_t got = ::read(fd, &expirations, sizeof expirations);
  // Taken from errno before any later call: ECANCELED means the clock was set.
  const bool clockSet = got < 0 && errno == ECANCELED;
  if (got < 0 && errno == EAGAIN) return G_SOURCE_CONTINUE;
  // A cancellation disarms the timer, so it is armed again before the callback; on failure source_
  // is cleared so that the destructor removes nothing.
  if (!watch->arm()) {
    watch->source_ = 0;
    return G_SOURCE_REMOVE;
  }
  if (clockSet) watch->changed_();
  return G_SOURCE_CONTINUE;
}

}  // namespace vostrelle::alarms
