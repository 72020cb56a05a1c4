#include "kiv/xwing.h"

#include <string>

#include "base/errors.h"

namespace vostrelle::kiv {

namespace {

constexpr std::size_t kMlKemPublicKeySize = 1184;
constexpr std::size_t kMlKemCiphertextSize = 1088;
constexpr std::size_t kX25519Size = 32;

// Moves provider output that holds secrets into wiping storage and wipes the original.
SecretBytes takeSecret(Bytes& bytes) {
  SecretBytes secret(bytes.begin(), bytes.end());
  secureWipe(bytes.data(), bytes.size());
  return secret;
}

}  // namespace

XWing::Expanded XWing::expand(const CryptoProvider& provider, ByteView seed) {
  if (seed.size() != kSeedSize) throw ArgumentError("X-Wing secret key must be a 32-byte seed");
  Bytes raw = provider.shake256(seed, 96);
  const SecretBytes expanded = takeSecret(raw);
  const ByteView all(expanded);
  Expanded out;
  out.mlKem = provider.mlKem768KeyPairFromSeed(all.subspan(0, 32), all.subspan(32, 32));
  out.x25519Secret = toSecret(all.subspan(64, 32));
  out.x25519Public = provider.x25519PublicKey(out.x25519Secret);
  return out;
}

SecretBytes XWing::combiner(const CryptoProvider& provider, ByteView mlKemShared, ByteView x25519Shared,
                            ByteView x25519Ciphertext, ByteView x25519Public) {
  SecretBytes input;
  input.reserve(mlKemShared.size() + x25519Shared.size() + x25519Ciphertext.size() + x25519Public.size() +
                kLabel.size());
  input.insert(input.end(), mlKemShared.begin(), mlKemShared.end());
  input.insert(input.end(), x25519Shared.begin(), x25519Shared.end());
  input.insert(input.end(), x25519Ciphertext.begin(), x25519Ciphertext.end());
  input.insert(input.end(), x25519Public.begin(), x25519Public.end());
  input.insert(input.end(), kLabel.begin(), kLabel.end());
  Bytes digest = provider.sha3_256(input);
  return takeSecret(digest);
}

KeyPair XWing::generateKeyPair(const CryptoProvider& provider) {
  SecretBytes seed = provider.randomBytes(kSeedSize);
  KeyPair pair;
  pair.publicKey = publicKeyOf(provider, seed);
  pair.secretKey = std::move(seed);
  return pair;
}

Bytes XWing::publicKeyOf(const CryptoProvider& provider, ByteView seed) {
  Expanded expanded = expand(provider, seed);
  Bytes publicKey = std::move(expanded.mlKem.publicKey);
  publicKey.insert(publicKey.end(), expanded.x25519Public.begin(), expanded.x25519Public.end());
  return publicKey;  // the expansion's secret keys are wiped as `expanded` goes
}

KemEncapsulation XWing::encapsulate(const CryptoProvider& provider, ByteView publicKey) {
  if (publicKey.size() != kPublicKeySize) {
    throw ArgumentError("X-Wing public key must be 1216 bytes, was " + std::to_string(publicKey.size()));
  }
  const ByteView mlKemPublic = publicKey.first(kMlKemPublicKeySize);
  const ByteView x25519Public = publicKey.subspan(kMlKemPublicKeySize, kX25519Size);
  KemEncapsulation mlKem = provider.mlKem768Encapsulate(mlKemPublic);
  const KeyPair ephemeral = provider.x25519GenerateKeyPair();
  const SecretBytes x25519Shared = provider.x25519(ephemeral.secretKey, x25519Public);
  KemEncapsulation out;
  out.sharedSecret = combiner(provider, mlKem.sharedSecret, x25519Shared, ephemeral.publicKey, x25519Public);
  out.ciphertext = std::move(mlKem.ciphertext);
  out.ciphertext.insert(out.ciphertext.end(), ephemeral.publicKey.begin(), ephemeral.publicKey.end());
  return out;
}

SecretBytes XWing::decapsulate(const CryptoProvider& provider, ByteView secretKey, ByteView ciphertext) {
  const Expanded expanded = expand(provider, secretKey);
  if (ciphertext.size() != kCiphertextSize) {
    throw ArgumentError("X-Wing ciphertext must be 1120 bytes, was " + std::to_string(ciphertext.size()));
  }
  const ByteView x25519Ciphertext = ciphertext.subspan(kMlKemCiphertextSize, kX25519Size);
  const SecretBytes mlKemShared =
      provider.mlKem768Decapsulate(expanded.mlKem.secretKey, ciphertext.first(kMlKemCiphertextSize));
  const SecretBytes x25519Shared = provider.x25519(expanded.x25519Secret, x25519Ciphertext);
  return combiner(provider, mlKemShared, x25519Shared, x25519Ciphertext, expanded.x25519Public);
}

}  // namespace vostrelle::kiv
