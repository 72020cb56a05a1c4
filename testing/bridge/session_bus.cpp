/*
 * Starts a private dbus-daemon and tears it down, and points a test's home and XDG folders at
 * scratch folders. The constructor writes the bus configuration and one activation file per
 * requested service. It then spawns dbus-daemon with a pipe for the printed address, reads that
 * address back, and exports it as DBUS_SESSION_BUS_ADDRESS. The destructor clears that variable
 * and terminates and reaps the daemon. useScratchHome sets HOME and the XDG variables, so it
 * should run before the constructor if activated services are to see them.
 */
#include "bridge/session_bus.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/descriptor.h"

extern char** environ;

namespace vostrelle::test {

PrivateSessionBus::PrivateSessionBus(const std::string& folder, const std::vector<BusService>& services) {
  std::filesystem::create_directories(folder + "/services");
  std::filesystem::copy_file(SESSION_BUS_CONFIG, folder + "/session.conf",
                             std::filesystem::copy_options::overwrite_existing);
  // Each service becomes services/<name>.service, for example
  // services/org.freedesktop.portal.Desktop.service, holding the Name and Exec keys of the D-Bus
  // activation format.
  for (const BusService& service : services) {
    std::ofstream(folder + "/services/" + service.name + ".service")
        << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
  }
  // The daemon writes its address to the write end of this pipe, whose descriptor number is passed
  // in --print-address. So that end has to survive the exec, and only the read end is closed in
  // the child.
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  Descriptor reading(ends[0]), writing(ends[1]);
  std::string config = "--config-file=" + folder + "/session.conf";
  std::string printAddress = "--print-address=" + std::to_string(writing.get());
  const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", printAddress.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, reading.get());
  int status = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end right after spawning. If the daemon dies without
  // printing, the read then sees end of file instead of waiting out the poll timeout.
  writing.reset();
  if (status != 0) throw std::runtime_error("cannot start dbus-daemon");
  pollfd ready{reading.get(), POLLIN, 0};
  char buffer[1024];
  // Reads until a newline arrives, until 10 seconds pass with nothing to read, or until end of
  // file or an error. A partial address with no newline is therefore reported as no address.
  while (address_.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
    ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    address_.append(buffer, static_cast<std::size_t>(n));
  }
  reading.reset();
  if (address_.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
  // Everything from the first newline on is dropped, so only the address line itself is exported.
  address_.resize(address_.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSessionBus::~PrivateSessionBus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // pid_ is only positive after posix_spawnp filled it, so a bus whose daemon never started kills
  // nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

void useScratchHome(const std::string& root) {
  for (const char* folder : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directories(root + "/" + folder);
  }
  // The runtime folder is left readable only by its owner, which is the mode XDG_RUNTIME_DIR is
  // expected to have.
  std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
}

}  // namespace vostrelle::test
