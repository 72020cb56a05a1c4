// The protocol's AEAD: a plaintext sealed with ChaCha20-Poly1305, and that ciphertext and tag
// sealed again with AES-256-GCM, both over the same associated data, under two layer keys
// derived (HKDF-SHA256, no salt, namespaced labels) from one 32-byte master key.
//
//   blob := chacha nonce (12) || aes nonce (12) || AES-GCM( ChaCha20-Poly1305(plaintext) )
//
// A blob is always 56 bytes longer than its plaintext. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <utility>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/protocol_namespace.h"

namespace vostrelle::kiv {

class Cascade {
 public:
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kMasterKeyLength = 32;
  static constexpr std::size_t kOverhead = 2 * kNonceLength + 2 * 16;

  static Bytes seal(const CryptoProvider& provider, ByteView masterKey, ByteView plaintext,
                    ByteView associatedData,
                    const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());
  // CryptoException when the blob is short or does not authenticate.
  static Bytes open(const CryptoProvider& provider, ByteView masterKey, ByteView blob,
                    ByteView associatedData,
                    const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());
  // (ChaCha20-Poly1305 key, AES-256-GCM key).
  using LayerKeys = std::pair<SecretBytes, SecretBytes>;
  static LayerKeys deriveLayerKeys(const CryptoProvider& provider, ByteView masterKey,
                                   const ProtocolNamespace& ns);
  // `seal` and `open` with the layer keys of their master key and namespace derived before, so
  // that many blobs under one key derive them once. The same blobs, byte for byte.
  static Bytes sealWith(const CryptoProvider& provider, const LayerKeys& keys, ByteView plaintext,
                        ByteView associatedData);
  static Bytes openWith(const CryptoProvider& provider, const LayerKeys& keys, ByteView blob,
                        ByteView associatedData);
};

}  // namespace vostrelle::kiv
