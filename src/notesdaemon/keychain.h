// The vault's root key kept in the user's keyring: one Secret Service item (through
// libsecret) of our own schema, found by its "service" and "account" attributes. The item is
// stored as add-or-replace in one call, so no moment exists at which neither the old nor the
// new key is stored.
//
// Every operation is bounded by the timeout: a keyring that does not answer (a hung service,
// an unlock prompt nobody can answer) counts as unreachable. Unreachable, locked or refusing,
// load answers nothing and store answers false. Each operation connects to the session bus
// afresh and disconnects afterwards, so a keyring that restarts is found again.
//
// Thread-safety: operations may run on any thread; callers serialise them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace vostrelle::notesdaemon {

class Keychain {
 public:
  explicit Keychain(std::chrono::milliseconds timeout = std::chrono::seconds(10)) : timeout_(timeout) {}

  // Replaces the item with one holding `key`; true only when the keyring accepted it.
  bool store(const std::string& service, const std::string& account, ByteView key) const;
  // The stored key, or nothing (no item, no keyring, locked, refused, or no answer in time).
  std::optional<SecretBytes> load(const std::string& service, const std::string& account) const;
  // Removes the item when there is one; failures are ignored.
  void remove(const std::string& service, const std::string& account) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace vostrelle::notesdaemon
