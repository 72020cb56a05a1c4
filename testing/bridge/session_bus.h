// A private D-Bus session bus for one test: dbus-daemon with its own configuration in a scratch
// folder, activating only the services the test names. The process environment points
// DBUS_SESSION_BUS_ADDRESS at it while it lives; activated services inherit the environment the
// test had when it started the bus, so set HOME and the XDG folders first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vostrelle::test {

struct BusService {
  std::string name;  // the well-known bus name
  std::string exec;  // the command line that starts it
};

class PrivateSessionBus {
 public:
  PrivateSessionBus(const std::string& folder, const std::vector<BusService>& services);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Points HOME and the XDG folders at fresh folders below `root`.
void useScratchHome(const std::string& root);

}  // namespace vostrelle::test
