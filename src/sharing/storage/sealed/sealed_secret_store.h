// `SealedSecretStore`: the secret store of the vault, each named secret one sealed record whose
// record key is the secret's name. A secret that is missing or does not open reads as absent;
// a write or removal the vault did not take throws, so no key is ever believed stored when it is
// not. Values come out in buffers that are wiped when released.
#pragma once

#include <memory>

#include "sharing/storage/sealed/sealed_store.h"
#include "sharing/storage/secret_store.h"

namespace vostrelle::sharing::storage::sealed {

class SealedSecretStore final : public securestorage::SecretStore {
 public:
  explicit SealedSecretStore(std::shared_ptr<const SealedStore> store) : store_(std::move(store)) {}

  std::optional<SecretBytes> get(const std::string& name) override { return store_->get(name); }
  // StateError when the vault did not take it.
  void put(const std::string& name, ByteView value) override { store_->putChecked(name, value); }
  // StateError when the record could not be removed.
  void remove(const std::string& name) override;

 private:
  std::shared_ptr<const SealedStore> store_;
};

}  // namespace vostrelle::sharing::storage::sealed
