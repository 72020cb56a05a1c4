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

const suite::SuiteAead& UpgradeSuite::aead() const {
  return suite::Suite1::instance().aead();
}
const suite::SuiteKem& UpgradeSuite::kem() const {
  return suite::Suite1::instance().kem();
}
const suite::SuiteSignature& UpgradeSuite::signature() const {
  return suite::Suite1::instance().signature();
}

const suite::ProtocolSuite& TwoSuiteResolver::require(suite::SuiteId id) const {
  if (id.value() == 1) return suite::Suite1::instance();
  if (id.value() == 2) return suite2_;
  throw suite::UnsupportedSuiteException(id);
}

identity::DeviceKeys makeDevice(const CryptoProvider& provider, const ProtocolNamespace& ns) {
  const suite::ProtocolSuite& suite = suite::Suite1::instance();
  const KeyPair signing = HybridSignature::generateKeyPair(provider);
  const KeyPair x25519 = provider.x25519GenerateKeyPair();
  const KeyPair kem = suite.kem().generateKeyPair(provider);
  const Bytes binding = identity::DeviceIdentity::bindingMessage(suite.id(), signing.publicKey,
                                                                 x25519.publicKey, kem.publicKey, ns);
  const Bytes signature = HybridSignature::sign(provider, signing.secretKey, binding);
  identity::DeviceIdentity id(suite.id(), signing.publicKey, x25519.publicKey, kem.publicKey, signature);
  return identity::DeviceKeys(std::move(id), signing.secretKey, x25519.secretKey, kem.secretKey);
}

membership::MembershipEntry signedEntry(const CryptoProvider& provider, ByteView previousHash,
                                        membership::MembershipOp op, const identity::DeviceIdentity& subject,
                                        std::optional<Bytes> payload, const identity::DeviceKeys& signer,
                                        const ProtocolNamespace& ns) {
  const KeyPair pair = signer.signingKeyPair();
  const Bytes message =
      membership::MembershipEntry::unsignedBytes(previousHash, op, subject, payload, pair.publicKey, ns);
  const Bytes signature = HybridSignature::sign(provider, pair.secretKey, message);
  return membership::MembershipEntry(previousHash, op, subject, std::move(payload), pair.publicKey,
                                     signature);
}

membership::MembershipLog genesisLog(const CryptoProvider& provider, const identity::DeviceKeys& founder,
                                     const ProtocolNamespace& ns) {
  return membership::MembershipLog(
      {signedEntry(provider, membership::MembershipEntry::genesisPreviousHash(),
                   membership::MembershipOp::ADD, founder.identity(), std::nullopt, founder, ns)});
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
