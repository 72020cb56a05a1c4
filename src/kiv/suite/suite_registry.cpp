#include "kiv/suite/suite_registry.h"

#include "kiv/cascade.h"
#include "kiv/hybrid_signature.h"
#include "kiv/xwing.h"

namespace vostrelle::kiv::suite {

namespace {

class XWingKem final : public SuiteKem {
 public:
  std::size_t ciphertextSize() const override { return XWing::kCiphertextSize; }
  std::size_t publicKeySize() const override { return XWing::kPublicKeySize; }
  SecretBytes decapsulate(const CryptoProvider& provider, ByteView secretKey,
                          ByteView ciphertext) const override {
    return XWing::decapsulate(provider, secretKey, ciphertext);
  }
  KemEncapsulation encapsulate(const CryptoProvider& provider, ByteView publicKey) const override {
    return XWing::encapsulate(provider, publicKey);
  }
  KeyPair generateKeyPair(const CryptoProvider& provider) const override {
    return XWing::generateKeyPair(provider);
  }
};

class HybridSuiteSignature final : public SuiteSignature {
 public:
  std::size_t publicKeySize() const override { return HybridSignature::kPublicKeySize; }
  std::size_t signatureSize() const override { return HybridSignature::kSignatureSize; }
  KeyPair generateKeyPair(const CryptoProvider& provider) const override {
    return HybridSignature::generateKeyPair(provider);
  }
  Bytes sign(const CryptoProvider& provider, ByteView secretKey, ByteView message) const override {
    return HybridSignature::sign(provider, secretKey, message);
  }
  bool verify(const CryptoProvider& provider, ByteView publicKey, ByteView message,
              ByteView signature) const override {
    return HybridSignature::verify(provider, publicKey, message, signature);
  }
};

class CascadeAead final : public SuiteAead {
 public:
  Bytes open(const CryptoProvider& provider, ByteView key, ByteView sealed, ByteView associatedData,
             const ProtocolNamespace& ns) const override {
    return Cascade::open(provider, key, sealed, associatedData, ns);
  }
  Bytes seal(const CryptoProvider& provider, ByteView key, ByteView plaintext, ByteView associatedData,
             const ProtocolNamespace& ns) const override {
    return Cascade::seal(provider, key, plaintext, associatedData, ns);
  }
  std::size_t sealedSize(std::size_t plaintextSize) const override {
    return plaintextSize + Cascade::kOverhead;
  }
};

}  // namespace

const Suite1& Suite1::instance() {
  static const Suite1 suite;
  return suite;
}

const SuiteAead& Suite1::aead() const {
  static const CascadeAead aead;
  return aead;
}

const SuiteKem& Suite1::kem() const {
  static const XWingKem kem;
  return kem;
}

const SuiteSignature& Suite1::signature() const {
  static const HybridSuiteSignature signature;
  return signature;
}

SuiteRegistry::SuiteRegistry() {
  for (const ProtocolSuite* suite : {static_cast<const ProtocolSuite*>(&Suite1::instance())}) {
    suites_.emplace(suite->id(), suite);
  }
}

const SuiteRegistry& SuiteRegistry::instance() {
  static const SuiteRegistry registry;
  return registry;
}

bool SuiteRegistry::contains(SuiteId id) const {
  return suites_.count(id) != 0;
}

const ProtocolSuite& SuiteRegistry::require(SuiteId id) const {
  auto it = suites_.find(id);
  if (it == suites_.end()) throw UnsupportedSuiteException(id);
  return *it->second;
}

}  // namespace vostrelle::kiv::suite
