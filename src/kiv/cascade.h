// The protocol's AEAD: a plaintext sealed with ChaCha20-Poly1305, and that ciphertext and tag
// sealed again with AES-256-GCM, both over the same associated data, under two layer keys
// derived (HKDF-SHA256, no salt, namespaced labels) from one 32-byte master key.
//
//   blob := chacha nonce (12) || aes nonce (12) || AES-GCM( ChaCha20-Poly1305(plaintext) )
//
// A blob is always 56 bytes longer than its plaintext. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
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

  // The blob of a plaintext that is never whole in memory, made piece by piece: both layers
  // seal each piece of at most kPiece bytes in turn, and the blob goes out as they come. Its
  // nonces are drawn when it is made, so that every `write` hands out the same blob, byte for
  // byte the one `sealWith` makes of the pieces put together (a write that must start over
  // writes it again). Keys, plaintext and associated data must outlive it.
  class PieceSeal {
   public:
    static constexpr std::size_t kPiece = 64 * 1024;
    using Sink = std::function<void(ByteView)>;

    PieceSeal(const CryptoProvider& provider, const LayerKeys& keys, std::span<const ByteView> plaintext,
              ByteView associatedData);
    // Hands `sink` the blob, in order, in pieces of at most kPiece + 32 bytes.
    void write(const Sink& sink) const;
    std::size_t size() const;

   private:
    const CryptoProvider& provider_;
    const LayerKeys& keys_;
    std::span<const ByteView> plaintext_;
    ByteView associatedData_;
    SecretBytes nonces_;  // the ChaCha20 nonce, then the AES-GCM one
  };
};

}  // namespace vostrelle::kiv
