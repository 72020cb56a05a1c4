// A Secret Service of the test's own: a private D-Bus session bus (no service activation, so
// nothing else can start on it) with gnome-keyring-daemon on it, its login keyring made and
// unlocked with a test password, all below a scratch directory. The user's own keyring is
// never reached: the test points DBUS_SESSION_BUS_ADDRESS at this bus, or at a bus that does
// not exist.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/test_support.h"

namespace vostrelle::test {

class PrivateSecretService {
 public:
  // Starts the bus and the keyring. When either program is missing or does not come up,
  // available() is false and nothing is left running.
  PrivateSecretService();
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool available() const { return keyring_ > 0; }
  // Why it is not available.
  const std::string& problem() const { return problem_; }
  const std::string& busAddress() const { return busAddress_; }
  // Ends the keyring, leaving the bus: from then on no Secret Service answers on it.
  void stopKeyring();

 private:
  ScratchDirectory dir_;
  std::string busAddress_;
  std::string problem_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

// Points this process and the children it starts at the session bus `address`.
void useSessionBus(const std::string& address);
// A session bus address where nothing listens.
std::string unreachableSessionBus();

}  // namespace vostrelle::test
