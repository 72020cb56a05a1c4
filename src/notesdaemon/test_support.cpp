/*
 * Starts a private dbus-daemon and then a gnome-keyring-daemon that serves the secrets interface
 * on it, both under dir_, so tests can talk to a keyring of their own. Each step sets problem_ and
 * stops early when it fails. spawn, nameHasOwner, exited and end launch the processes, detect
 * readiness and shut them down. The keyring needs the bus address, so the bus must be running
 * first, and teardown ends the keyring before the bus.
 */
#include "notesdaemon/test_support.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/descriptor.h"

namespace vostrelle::test {

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= lets the last entry be checked, including an empty one after a trailing colon. When
  // find returns npos, min clamps it to size, so start becomes size + 1 and the loop ends. For
  // "a::b", it checks a/prog, /prog and b/prog.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Starts `argv` with `environment` added; `input`, when given, is written to its standard input,
// which is then closed. Its output goes to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& log, const std::string* input) {
  int pipeFds[2] = {-1, -1};
  // The pipe is made only when there is input. O_CLOEXEC shuts the write end in the child at exec,
  // while dup2 onto 0 gives a copy without the flag. Pipe failure returns -1, as a failed fork
  // does.
  if (input != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  Descriptor reading(pipeFds[0]), writing(pipeFds[1]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test that crashes must not leave its bus and keyring behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    // The log opens in append mode so both daemons can share services.log, with stdout and stderr
    // going to the same file.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::dup2(input != nullptr ? pipeFds[0] : ::open("/dev/null", O_RDONLY), 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs an argument array that ends in a null pointer. If exec fails, the child exits
    // with 127.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // The parent closes its read end, makes a single write when the fork succeeded and ignores a
  // short write. It then closes the write end so the child sees end of input.
  if (input != nullptr) {
    reading.reset();
    if (pid > 0) {
      const ssize_t written = ::write(writing.get(), input->data(), input->size());
      (void)written;
    }
    writing.reset();
  }
  return pid;
}

// Resetting pid to -1 makes a second call a no-op, as when the constructor has already ended a
// process and the destructor runs.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Does not block. It is true only when this call reaps the terminated child.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Opens a new connection on each call and asks the bus daemon through NameHasOwner, with a 2000 ms
// timeout. Any failure to connect or call gives false, so it can be polled while the bus is still
// starting.
bool nameHasOwner(const std::string& address, const char* name) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has == TRUE;
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned;
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
    if (!onPath(program)) {
      problem_ = std::string(program) + " is not installed";
      return;
    }
  }
  const std::string home = dir_ / "home";
  const std::string runtime = dir_ / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  busAddress_ = "unix:path=" + (dir_ / "bus");
  const std::string config = dir_ / "bus.conf";
  // A session bus that listens only on the socket under dir_ and uses EXTERNAL auth, with a policy
  // that allows any send, eavesdropping and owning any name.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>"
      << busAddress_
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const std::string log = dir_ / "services.log";
  bus_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"}, {}, log, nullptr);
  // The wait also ends when the process exits, so the second check is what tells a bus that
  // started from one that died.
  if (!eventually([&] { return nameHasOwner(busAddress_, "org.freedesktop.DBus") || exited(bus_); },
                  std::chrono::seconds(10)) ||
      !nameHasOwner(busAddress_, "org.freedesktop.DBus")) {
    problem_ = "the private bus did not start";
    end(bus_);
    return;
  }
  // With --unlock the keyring reads its password from standard input, so it is given as input to
  // spawn.
  const std::string password = "test-password";
  keyring_ =
      spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
            {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_, "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
             "XDG_CONFIG_HOME=" + home + "/config", "XDG_RUNTIME_DIR=" + runtime},
            log, &password);
  // Same readiness pattern as for the bus. On failure both processes are ended, the keyring first.
  if (!eventually([&] { return nameHasOwner(busAddress_, "org.freedesktop.secrets") || exited(keyring_); },
                  std::chrono::seconds(10)) ||
      !nameHasOwner(busAddress_, "org.freedesktop.secrets")) {
    problem_ = "gnome-keyring-daemon did not start";
    end(keyring_);
    end(bus_);
  }
}

PrivateSecretService::~PrivateSecretService() {
  end(keyring_);
  end(bus_);
}

// After ending the keyring it waits up to ten seconds for the secrets name to drop, so callers
// don't see it still owned. A timeout is ignored.
void PrivateSecretService::stopKeyring() {
  end(keyring_);
  eventually([&] { return !nameHasOwner(busAddress_, "org.freedesktop.secrets"); }, std::chrono::seconds(10));
}

// The third argument, 1, replaces any address already set.
void useSessionBus(const std::string& address) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

std::string unreachableSessionBus() {
  return "unix:path=/nonexistent/vostrelle-test/bus";
}

}  // namespace vostrelle::test

// GLib and GIO keep small allocations of their own (type data, per-connection bookkeeping) that
// they never free; they are not ours to fix, and nothing of ours passes through those frames.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer reads one pattern per line, and each entry drops leaks whose frames lie in the
  // named library, libsecret included.
  return "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\nleak:libsecret-1.so\n";
}
