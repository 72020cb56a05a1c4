/*
 * Removal forwards to the sealed store and turns a refused removal into a StateError that names
 * the secret.
 */
#include "sharing/storage/sealed/sealed_secret_store.h"

#include "base/errors.h"

namespace vostrelle::sharing::storage::sealed {

void SealedSecretStore::remove(const std::string& name) {
  if (!store_->remove(name)) throw StateError("could not remove the secret " + name);
}

}  // namespace vostrelle::sharing::storage::sealed
