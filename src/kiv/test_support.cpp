#include "kiv/test_support.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/hex.h"
#include "kiv/hybrid_signature.h"
#include "kiv/suite/suite_registry.h"

namespace vostrelle::kiv::testing {

void ScriptedRandomSource::nextBytes(std::span<std::uint8_t> bytes) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (script_.size() - position_ < bytes.size()) throw std::logic_error("scripted random bytes exhausted");
  std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(position_), bytes.size(), bytes.begin());
  position_ += bytes.size();
}

std::size_t ScriptedRandomSource::drawn() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return position_;
}

identity::DeviceKeys makeDevice(const CryptoProvider& provider, const ProtocolNamespace& ns) {
  const suite::ProtocolSuite& suite = suite::Suite1::instance();
  const KeyPair signing = HybridSignature::generateKeyPair(provider);
  const KeyPair x25519 = provider.x25519GenerateKeyPair();
  const KeyPair kem = suite.kem().generateKeyPair(provider);
  const Bytes binding =
      identity::DeviceIdentity::bindingMessage(suite.id(), signing.publicKey, x25519.publicKey, kem.publicKey, ns);
  const Bytes signature = HybridSignature::sign(provider, signing.secretKey, binding);
  identity::DeviceIdentity id(suite.id(), signing.publicKey, x25519.publicKey, kem.publicKey, signature);
  return identity::DeviceKeys(std::move(id), signing.secretKey, x25519.secretKey, kem.secretKey);
}

std::vector<std::map<std::string, Bytes>> readVectorFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<std::map<std::string, std::string>> texts;
  std::string line;
  std::string key;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("  ", 0) == 0) {
      texts.back()[key] += line.substr(line.find_first_not_of(' '));
      continue;
    }
    std::istringstream fields(line);
    std::string value;
    fields >> key >> value;
    if (key == "seed") texts.emplace_back();
    texts.back()[key] = value;
  }
  std::vector<std::map<std::string, Bytes>> out;
  for (const auto& record : texts) {
    auto& bytes = out.emplace_back();
    for (const auto& [k, v] : record) bytes[k] = fromHex(v);
  }
  return out;
}

}  // namespace vostrelle::kiv::testing
