#include "kiv/hybrid_signature.h"

#include "base/errors.h"

namespace vostrelle::kiv {

namespace {
constexpr std::size_t kEd25519Size = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
}  // namespace

KeyPair HybridSignature::generateKeyPair(const CryptoProvider& provider) {
  KeyPair ed = provider.ed25519GenerateKeyPair();
  KeyPair ml = provider.mlDsa65GenerateKeyPair();
  KeyPair pair;
  pair.publicKey = ed.publicKey;
  pair.publicKey.insert(pair.publicKey.end(), ml.publicKey.begin(), ml.publicKey.end());
  pair.secretKey = ed.secretKey;
  pair.secretKey.insert(pair.secretKey.end(), ml.secretKey.begin(), ml.secretKey.end());
  return pair;
}

Bytes HybridSignature::publicKeyOf(const CryptoProvider& provider, ByteView secretKey) {
  if (secretKey.size() != kSecretKeySize) throw ArgumentError("Hybrid secret key must be 4064 bytes");
  Bytes publicKey = provider.ed25519PublicKey(secretKey.first(kEd25519Size));
  const Bytes ml = provider.mlDsa65PublicKey(secretKey.subspan(kEd25519Size));
  publicKey.insert(publicKey.end(), ml.begin(), ml.end());
  return publicKey;
}

Bytes HybridSignature::sign(const CryptoProvider& provider, ByteView secretKey, ByteView message) {
  if (secretKey.size() <= kEd25519Size) throw ArgumentError("Hybrid secret key too short");
  Bytes signature = provider.ed25519Sign(secretKey.first(kEd25519Size), message);
  const Bytes ml = provider.mlDsa65Sign(secretKey.subspan(kEd25519Size), message);
  signature.insert(signature.end(), ml.begin(), ml.end());
  return signature;
}

bool HybridSignature::verify(const CryptoProvider& provider, ByteView publicKey, ByteView message,
                             ByteView signature) noexcept {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  try {
    const bool ed = provider.ed25519Verify(publicKey.first(kEd25519Size), message,
                                           signature.first(kEd25519SignatureSize));
    // Both halves always run, so the time taken does not tell which one failed.
    const bool ml = provider.mlDsa65Verify(publicKey.subspan(kEd25519Size), message,
                                           signature.subspan(kEd25519SignatureSize));
    return ed && ml;
  } catch (...) {
    return false;
  }
}

}  // namespace vostrelle::kiv
