// The opener of the program: the vault as the headless notes sync opens it.
#pragma once

#include "notesdaemon/vault_opener.h"

namespace vostrelle::notesdaemon {

VaultOpener headlessVaultOpener();

}  // namespace vostrelle::notesdaemon
