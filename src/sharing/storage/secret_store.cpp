#include "sharing/storage/secret_store.h"

#include "base/errors.h"

namespace vostrelle::securestorage {

std::optional<SecretBytes> InMemorySecretStore::get(const std::string& name) {
  const auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void InMemorySecretStore::put(const std::string& name, ByteView value) {
  // A fresh buffer, moved in: the old value's buffer is released, and so wiped, rather than
  // overwritten in place where a longer old value would leave its tail behind.
  values_.insert_or_assign(name, toSecret(value));
}

void InMemorySecretStore::remove(const std::string& name) {
  values_.erase(name);
}

SwappableSecretStore::SwappableSecretStore() : backing_(std::make_shared<InMemorySecretStore>()) {}

SwappableSecretStore::SwappableSecretStore(std::shared_ptr<SecretStore> backing) {
  setBacking(std::move(backing));
}

void SwappableSecretStore::setBacking(std::shared_ptr<SecretStore> backing) {
  if (!backing) throw ArgumentError("A swappable secret store needs a backing store");
  backing_.store(std::move(backing));
}

}  // namespace vostrelle::securestorage
