#include "kiv/cascade.h"

#include <algorithm>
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
  // Both nonces from one draw of the generator: the blob begins with them in this order.
  const SecretBytes nonces = provider.randomBytes(2 * kNonceLength);
  const ByteView chachaNonce = ByteView(nonces).first(kNonceLength);
  const ByteView aesNonce = ByteView(nonces).subspan(kNonceLength);
  // The inner layer is let go of before the blob is put together: a large plaintext is then
  // held at most twice over, not three times.
  Bytes outer;
  {
    const Bytes inner = provider.chaCha20Poly1305Seal(chachaKey, chachaNonce, plaintext, associatedData);
    outer = provider.aes256GcmSeal(aesKey, aesNonce, inner, associatedData);
  }
  Bytes blob;
  blob.reserve(2 * kNonceLength + outer.size());
  blob.insert(blob.end(), nonces.begin(), nonces.end());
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

Cascade::PieceSeal::PieceSeal(const CryptoProvider& provider, const LayerKeys& keys,
                              std::span<const ByteView> plaintext, ByteView associatedData)
    : provider_(provider),
      keys_(keys),
      plaintext_(plaintext),
      associatedData_(associatedData),
      nonces_(provider.randomBytes(2 * kNonceLength)) {}

std::size_t Cascade::PieceSeal::size() const {
  std::size_t size = kOverhead;
  for (const ByteView piece : plaintext_) size += piece.size();
  return size;
}

void Cascade::PieceSeal::write(const Sink& sink) const {
  constexpr std::size_t kTag = AeadSealing::kTagLength;
  // Pieces shorter than this are gathered in the buffer and sealed together, so that a text of
  // many small pieces costs few cipher calls.
  constexpr std::size_t kGathered = 512;
  const ByteView nonces(nonces_);
  const auto inner =
      provider_.chaCha20Poly1305Sealing(keys_.first, nonces.first(kNonceLength), associatedData_);
  const auto outer = provider_.aes256GcmSealing(keys_.second, nonces.subspan(kNonceLength), associatedData_);
  sink(nonces);
  // The inner layer seals into the buffer and the outer one over it in place: each piece of the
  // plaintext is read once and each byte of the blob written once, while it is in the cache.
  // Gathered plaintext passes through the buffer, which is wiped when it goes.
  SecretBytes buffer(kPiece + 2 * kTag);
  std::size_t filled = 0;
  std::size_t sealed = 0;  // the inner layer's end in the buffer; gathered plaintext follows it
  auto sealGathered = [&] {
    inner->update(ByteView(buffer).subspan(sealed, filled - sealed), buffer.data() + sealed);
    sealed = filled;
  };
  for (ByteView piece : plaintext_) {
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kPiece - filled);
      if (n < kGathered) {
        std::copy_n(piece.data(), n, buffer.data() + filled);
      } else {
        sealGathered();
        inner->update(piece.first(n), buffer.data() + filled);
        sealed += n;
      }
      filled += n;
      piece = piece.subspan(n);
      if (filled == kPiece) {
        sealGathered();
        outer->update(ByteView(buffer).first(filled), buffer.data());
        sink(ByteView(buffer).first(filled));
        filled = sealed = 0;
      }
    }
  }
  sealGathered();
  inner->finish(buffer.data() + filled);
  filled += kTag;
  outer->update(ByteView(buffer).first(filled), buffer.data());
  outer->finish(buffer.data() + filled);
  filled += kTag;
  sink(ByteView(buffer).first(filled));
}

}  // namespace vostrelle::kiv
