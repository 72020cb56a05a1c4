// A device identity with its secret keys. Every secret handed out is a fresh copy; the stored
// secrets are wiped when the keys are destroyed. Immutable; shared freely.
#pragma once

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_identity.h"

namespace vostrelle::kiv::identity {

class DeviceKeys {
 public:
  DeviceKeys(DeviceIdentity identity, ByteView signingSecretKey, ByteView x25519SecretKey,
             ByteView kemSecretKey);

  const DeviceIdentity& identity() const { return identity_; }
  KeyPair signingKeyPair() const;
  SecretBytes signingSecretKey() const { return signingSecretKey_; }
  SecretBytes x25519SecretKey() const { return x25519SecretKey_; }
  SecretBytes kemSecretKey() const { return kemSecretKey_; }

 private:
  DeviceIdentity identity_;
  SecretBytes signingSecretKey_;
  SecretBytes x25519SecretKey_;
  SecretBytes kemSecretKey_;
};

}  // namespace vostrelle::kiv::identity
