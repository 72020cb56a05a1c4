// Named secret byte strings: the device's secret keys, the master keys and the calendar
// keyring. `InMemorySecretStore` keeps them in memory only, and wipes every value it drops or
// replaces; `SwappableSecretStore` forwards to a backing store that its owner can replace (the
// client vault starts in memory and switches to the vault's sealed store once it is opened).
//
// Thread-safety: the in-memory store does not lock, callers serialise; the swappable store's
// backing may be replaced while other threads call through it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.h"

namespace vostrelle::securestorage {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Nothing when the store holds nothing under the name.
  virtual std::optional<SecretBytes> get(const std::string& name) = 0;
  // Replaces any earlier value.
  virtual void put(const std::string& name, ByteView value) = 0;
  // Removing a name that is not held does nothing.
  virtual void remove(const std::string& name) = 0;
};

class InMemorySecretStore final : public SecretStore {
 public:
  // Values live in buffers that are wiped when released.
  using Value = SecretBytes;

  // A fresh copy: changing it does not reach the store.
  std::optional<SecretBytes> get(const std::string& name) override;
  // Keeps a copy of the value.
  void put(const std::string& name, ByteView value) override;
  void remove(const std::string& name) override;

 private:
  std::unordered_map<std::string, Value> values_;
};

class SwappableSecretStore final : public SecretStore {
 public:
  // Backed by a new, empty in-memory store.
  SwappableSecretStore();
  explicit SwappableSecretStore(std::shared_ptr<SecretStore> backing);

  std::shared_ptr<SecretStore> backing() const { return backing_.load(); }
  // Copies nothing: what the earlier store holds stays there, out of sight.
  void setBacking(std::shared_ptr<SecretStore> backing);

  std::optional<SecretBytes> get(const std::string& name) override { return backing()->get(name); }
  void put(const std::string& name, ByteView value) override { backing()->put(name, value); }
  void remove(const std::string& name) override { backing()->remove(name); }

 private:
  std::atomic<std::shared_ptr<SecretStore>> backing_;
};

}  // namespace vostrelle::securestorage
