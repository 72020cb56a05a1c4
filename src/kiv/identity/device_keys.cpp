#include "kiv/identity/device_keys.h"

namespace vostrelle::kiv::identity {

DeviceKeys::DeviceKeys(DeviceIdentity identity, ByteView signingSecretKey, ByteView x25519SecretKey,
                       ByteView kemSecretKey)
    : identity_(std::move(identity)),
      signingSecretKey_(toSecret(signingSecretKey)),
      x25519SecretKey_(toSecret(x25519SecretKey)),
      kemSecretKey_(toSecret(kemSecretKey)) {}

KeyPair DeviceKeys::signingKeyPair() const {
  return KeyPair{identity_.signingKey(), signingSecretKey_};
}

}  // namespace vostrelle::kiv::identity
