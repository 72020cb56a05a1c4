#include "notesdaemon/headless_vault.h"

namespace vostrelle::notesdaemon {

VaultOpener headlessVaultOpener() {
  // Until the headless notes sync stands, no vault is ever ready.
  return [](const VaultToOpen&) -> std::shared_ptr<OpenedVault> { return nullptr; };
}

}  // namespace vostrelle::notesdaemon
