// Helpers shared by the protocol's tests and benchmark: devices with real keys, and a random
// source that hands out scripted bytes so that randomised operations become reproducible.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_keys.h"
#include "kiv/membership/membership_log.h"
#include "kiv/protocol_namespace.h"

namespace vostrelle::kiv::testing {

// Suite 1's algorithms registered under a second number, so that suite upgrades can pass.
class UpgradeSuite final : public suite::ProtocolSuite {
 public:
  explicit UpgradeSuite(suite::SuiteId id) : id_(id) {}
  const suite::SuiteAead& aead() const override;
  suite::SuiteId id() const override { return id_; }
  const suite::SuiteKem& kem() const override;
  const suite::SuiteSignature& signature() const override;

 private:
  suite::SuiteId id_;
};

// Suites 1 and 2 (the latter an UpgradeSuite).
class TwoSuiteResolver final : public suite::SuiteResolver {
 public:
  bool contains(suite::SuiteId id) const override { return id.value() == 1 || id.value() == 2; }
  const suite::ProtocolSuite& require(suite::SuiteId id) const override;

 private:
  UpgradeSuite suite2_{suite::SuiteId(2)};
};

// A suite-1 device: hybrid signing key, X25519 key, X-Wing key, binding signature.
identity::DeviceKeys makeDevice(const CryptoProvider& provider,
                                const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());

// An entry signed by `signer` over its unsigned bytes, with any previous hash.
membership::MembershipEntry signedEntry(const CryptoProvider& provider, ByteView previousHash,
                                        membership::MembershipOp op, const identity::DeviceIdentity& subject,
                                        std::optional<Bytes> payload, const identity::DeviceKeys& signer,
                                        const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());

// A log of the founder's self-signed genesis ADD.
membership::MembershipLog genesisLog(const CryptoProvider& provider, const identity::DeviceKeys& founder,
                                     const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());

// The lines of a test-vector file as key -> hex value records (see testdata/).
std::vector<std::map<std::string, Bytes>> readVectorFile(const std::string& path);

}  // namespace vostrelle::kiv::testing
