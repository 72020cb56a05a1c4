#include "kiv/cascade.h"

#include <string>

#include "base/errors.h"
#include "kiv/crypto/crypto_exception.h"

namespace vostrelle::kiv {

Cascade::LayerKeys Cascade::deriveLayerKeys(const CryptoProvider& provider, ByteView masterKey,
                                            const ProtocolNamespace& ns) {
  if (masterKey.size() != kMasterKeyLength) {
    throw ArgumentError("The cascade master key is exactly 32 uniform bytes, was " +
                        std::to_string(masterKey.size()));
  }
  SecretBytes chachaKey = provider.hkdfSha256(masterKey, std::nullopt, ns.label(kLabelLayerChaCha), 32);
  SecretBytes aesKey = provider.hkdfSha256(masterKey, std::nullopt, ns.label(kLabelLayerAes), 32);
  return {std::move(chachaKey), std::move(aesKey)};
}

Bytes Cascade::seal(const CryptoProvider& provider, ByteView masterKey, ByteView plaintext,
                    ByteView associatedData, const ProtocolNamespace& ns) {
  return sealWith(provider, deriveLayerKeys(provider, masterKey, ns), plaintext, associatedData);
}

Bytes Cascade::sealWith(const CryptoProvider& provider, const LayerKeys& keys, ByteView plaintext,
                        ByteView associatedData) {
  const auto& [chachaKey, aesKey] = keys;
  const SecretBytes chachaNonce = provider.randomBytes(kNonceLength);
  const SecretBytes aesNonce = provider.randomBytes(kNonceLength);
  // The inner layer is let go of before the blob is put together: a large plaintext is then
  // held at most twice over, not three times.
  Bytes outer;
  {
    const Bytes inner = provider.chaCha20Poly1305Seal(chachaKey, chachaNonce, plaintext, associatedData);
    outer = provider.aes256GcmSeal(aesKey, aesNonce, inner, associatedData);
  }
  Bytes blob;
  blob.reserve(2 * kNonceLength + outer.size());
  blob.insert(blob.end(), chachaNonce.begin(), chachaNonce.end());
  blob.insert(blob.end(), aesNonce.begin(), aesNonce.end());
  blob.insert(blob.end(), outer.begin(), outer.end());
  return blob;
}

Bytes Cascade::open(const CryptoProvider& provider, ByteView masterKey, ByteView blob,
                    ByteView associatedData, const ProtocolNamespace& ns) {
  if (blob.size() < 2 * kNonceLength) {
    throw CryptoException("Cascade blob too short: " + std::to_string(blob.size()) + " bytes");
  }
  return openWith(provider, deriveLayerKeys(provider, masterKey, ns), blob, associatedData);
}

Bytes Cascade::openWith(const CryptoProvider& provider, const LayerKeys& keys, ByteView blob,
                        ByteView associatedData) {
  if (blob.size() < 2 * kNonceLength) {
    throw CryptoException("Cascade blob too short: " + std::to_string(blob.size()) + " bytes");
  }
  const auto& [chachaKey, aesKey] = keys;
  const ByteView chachaNonce = blob.subspan(0, kNonceLength);
  const ByteView aesNonce = blob.subspan(kNonceLength, kNonceLength);
  const ByteView outer = blob.subspan(2 * kNonceLength);
  // The outer layer authenticates first; the inner one is touched only after it did.
  Bytes inner = provider.aes256GcmOpen(aesKey, aesNonce, outer, associatedData);
  return provider.chaCha20Poly1305Open(chachaKey, chachaNonce, inner, associatedData);
}

}  // namespace vostrelle::kiv
