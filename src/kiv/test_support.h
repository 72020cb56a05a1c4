// Helpers shared by the protocol's tests and benchmark: devices with real keys, and a random
// source that hands out scripted bytes so that randomised operations become reproducible.
#pragma once

#include <cstddef>
#include <mutex>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_keys.h"
#include "kiv/protocol_namespace.h"

namespace vostrelle::kiv::testing {

// Hands out its script in order, then fails: a test that draws more than it scripted is wrong.
class ScriptedRandomSource final : public RandomSource {
 public:
  explicit ScriptedRandomSource(Bytes script) : script_(std::move(script)) {}
  void nextBytes(std::span<std::uint8_t> bytes) const override;
  std::size_t drawn() const;

 private:
  Bytes script_;
  mutable std::mutex mutex_;
  mutable std::size_t position_ = 0;
};

// A suite-1 device: hybrid signing key, X25519 key, X-Wing key, binding signature.
identity::DeviceKeys makeDevice(const CryptoProvider& provider,
                                const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());

// The lines of a test-vector file as key -> hex value records (see testdata/).
std::vector<std::map<std::string, Bytes>> readVectorFile(const std::string& path);

}  // namespace vostrelle::kiv::testing
