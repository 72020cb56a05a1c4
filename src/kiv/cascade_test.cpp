/*
 * Tests `Cascade` against its stated layout: the blob's size, the two layers under their HKDF
 * keys, both nonces taken from one 24-byte draw, and `sealWith` and `PieceSeal` giving the same
 * bytes as `seal`. It also checks that short blobs, wrong key lengths and any changed byte are
 * refused. Where bytes must match, two `FixedRandomSource`s are given the same nonces, so two
 * providers draw alike. A last test checks that `ProtocolLock` is reentrant and is let go of on a
 * throw.
 */
#include "kiv/cascade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/protocol_lock.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv {
namespace {

// A 32-byte master key, the one length `deriveLayerKeys` accepts; no check rests on the byte
// value.
const Bytes kKey(32, 0x42);
const Bytes kAad = toBytes("header");

// 56 bytes is `kOverhead`: two 12-byte nonces and two 16-byte tags, with nothing between them for
// an empty plaintext. Each seal draws its own nonces, so two seals of one plaintext differ yet
// both open.
TEST(CascadeTest, SealsTwiceAndOpens) {
  const auto& p = provider();
  const Bytes empty = Cascade::seal(p, kKey, {}, kAad);
  EXPECT_EQ(empty.size(), 56u);
  EXPECT_TRUE(Cascade::open(p, kKey, empty, kAad).empty());

  const Bytes plaintext = toBytes("a note about lunch");
  const Bytes a = Cascade::seal(p, kKey, plaintext, kAad);
  const Bytes b = Cascade::seal(p, kKey, plaintext, kAad);
  EXPECT_EQ(a.size(), plaintext.size() + 56);
  EXPECT_NE(a, b);  // fresh nonces
  EXPECT_EQ(Cascade::open(p, kKey, a, kAad), plaintext);
  EXPECT_EQ(Cascade::open(p, kKey, b, kAad), plaintext);
}

// The layers are exactly ChaCha20-Poly1305 inside AES-256-GCM under the HKDF-derived keys.
TEST(CascadeTest, BlobIsTheDocumentedLayering) {
  const auto& p = provider();
  const Bytes plaintext = toBytes("layered");
  const Bytes blob = Cascade::seal(p, kKey, plaintext, kAad);
  // The layer keys are rederived here from the default namespace's two labels. The blob is then
  // peeled by hand: the AES-GCM nonce at bytes 12 to 24 and the outer ciphertext from byte 24 open
  // first, then the ChaCha20 nonce in the first 12 bytes opens the inner layer.
  auto [chachaKey, aesKey] = Cascade::deriveLayerKeys(p, kKey, ProtocolNamespace::defaultNamespace());
  EXPECT_EQ(chachaKey, p.hkdfSha256(kKey, std::nullopt, asBytes("vostrelle/v1/layer-chacha"), 32));
  EXPECT_EQ(aesKey, p.hkdfSha256(kKey, std::nullopt, asBytes("vostrelle/v1/layer-aes"), 32));
  const ByteView view(blob);
  const Bytes inner = p.aes256GcmOpen(aesKey, view.subspan(12, 12), view.subspan(24), kAad);
  EXPECT_EQ(p.chaCha20Poly1305Open(chachaKey, view.first(12), inner, kAad), plaintext);
}

// Layer keys derived once seal the very blob `seal` makes with the same nonces, and open what
// either made; a blob too short is refused as by `open`.
TEST(CascadeTest, LayerKeysDerivedOnceMakeAndOpenTheSameBlobs) {
  // 48 bytes because the loop below seals twice with each provider and each seal draws 24. Both
  // sources hold the same bytes, so `byKey` and `byLayers` draw the same nonces, seal for seal.
  Bytes nonces(48);
  for (std::size_t i = 0; i < nonces.size(); ++i) nonces[i] = static_cast<std::uint8_t>(i * 5 + 1);
  test::FixedRandomSource first(nonces), second(nonces);
  OpenSslCryptoProvider byKey(first), byLayers(second);
  const auto layers = Cascade::deriveLayerKeys(byLayers, kKey, ProtocolNamespace::defaultNamespace());
  for (const Bytes& plaintext : {Bytes{}, toBytes("a note about lunch")}) {
    const Bytes sealed = Cascade::seal(byKey, kKey, plaintext, kAad);
    EXPECT_EQ(Cascade::sealWith(byLayers, layers, plaintext, kAad), sealed);
    EXPECT_EQ(Cascade::openWith(byLayers, layers, sealed, kAad), plaintext);
    EXPECT_EQ(Cascade::open(byKey, kKey, sealed, kAad), plaintext);
  }
  // `openWith` checks the length itself as well: 23 bytes is one short of the two nonces.
  EXPECT_EQ(
      test::errorMessageOf<CryptoException>([&] { Cascade::openWith(byLayers, layers, Bytes(23, 0), kAad); }),
      "Cascade blob too short: 23 bytes");
}

// A seal, whole or piece by piece, draws its two nonces from the generator at once: one draw of
// 24 bytes, which begin the blob in the order drawn (the ChaCha20 nonce, then the AES-GCM one).
TEST(CascadeTest, ASealDrawsBothNoncesAtOnce) {
  // The source holds exactly one draw's worth. `calls()` and `drawn()` must show a single draw of
  // all 24 bytes, and the blob must begin with those bytes in the order drawn.
  Bytes drawn(24);
  for (std::size_t i = 0; i < drawn.size(); ++i) drawn[i] = static_cast<std::uint8_t>(0xA0 + i);
  const Bytes plaintext = toBytes("a note about lunch");
  const std::vector<ByteView> pieces{ByteView(plaintext)};
  for (const bool byPieces : {false, true}) {
    SCOPED_TRACE(byPieces ? "piece by piece" : "whole");
    test::FixedRandomSource source(drawn);
    OpenSslCryptoProvider p(source);
    const auto layers = Cascade::deriveLayerKeys(p, kKey, ProtocolNamespace::defaultNamespace());
    Bytes blob;
    if (byPieces) {
      // `PieceSeal` draws its nonces in its constructor, so the draw is made before `write` runs.
      Cascade::PieceSeal(p, layers, pieces, kAad).write([&](ByteView piece) {
        blob.insert(blob.end(), piece.begin(), piece.end());
      });
    } else {
      blob = Cascade::sealWith(p, layers, plaintext, kAad);
    }
    EXPECT_EQ(source.calls(), 1);
    EXPECT_EQ(source.drawn(), drawn.size());
    ASSERT_GE(blob.size(), drawn.size());
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 24), drawn);
    const ByteView view(blob);
    const Bytes inner = p.aes256GcmOpen(layers.second, view.subspan(12, 12), view.subspan(24), kAad);
    EXPECT_EQ(p.chaCha20Poly1305Open(layers.first, view.first(12), inner, kAad), plaintext);
  }
}

// A blob sealed piece by piece is the blob `sealWith` makes of the whole plaintext with the same
// nonces, for sizes around the piece size and a multi-megabyte one, however the plaintext is
// split; writing it again hands out the same bytes, in pieces no larger than a piece and tags.
TEST(CascadeTest, PieceSealIsTheWholeBufferBlob) {
  // 3 MiB + 7 bytes is 48 full pieces of 65,536 and 7 bytes more; each case takes a prefix of it.
  constexpr std::size_t kPiece = Cascade::PieceSeal::kPiece;
  Bytes plaintext(3 * 1024 * 1024 + 7);
  for (std::size_t i = 0; i < plaintext.size(); ++i)
    plaintext[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> split;  // piece lengths, repeated until the plaintext is used up
  };
  // Cases hit the edges of `PieceSeal::write`: no pieces at all, one empty piece, an empty piece
  // before a byte, the flush when `filled` reaches exactly `kPiece`, and 5000-byte pieces cut at
  // the piece boundary by `min(piece.size(), kPiece - filled)`. The split {100, 511, 512, 513, 1}
  // straddles the 512-byte gathering limit: 100 and 511 are copied into the buffer, while 512 and
  // 513 are sealed directly.
  const Case cases[] = {{0, {1}},
                        {0, {0}},
                        {1, {0, 1}},
                        {kPiece - 1, {kPiece - 1}},
                        {kPiece, {kPiece}},
                        {kPiece, {1, kPiece - 2, 1}},
                        {kPiece + 1, {kPiece + 1}},
                        {2 * kPiece - 16, {3, 0, 5000}},
                        {2 * kPiece, {kPiece / 2 + 1}},
                        {kPiece + 600, {100, 511, 512, 513, 1}},
                        {plaintext.size(), {plaintext.size()}},
                        {plaintext.size(), {100'003, 1, 0}}};
  Bytes nonces(24);
  for (std::size_t i = 0; i < nonces.size(); ++i) nonces[i] = static_cast<std::uint8_t>(i * 9 + 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const ByteView all = ByteView(plaintext).first(c.size);
    std::vector<ByteView> pieces;
    // Only the {0} split adds an explicit empty piece. It is used only with size 0, where the loop
    // below does not run, since a split of zeros alone would never move `at` on.
    if (c.split == std::vector<std::size_t>{0}) pieces.push_back({});
    // Split lengths are used in turn and the last piece is cut to what is left. For example, 2 ×
    // 65,536 with {32,769} gives 32,769 three times, then 32,765.
    for (std::size_t at = 0, next = 0; at < all.size();) {
      const std::size_t n = std::min(c.split[next++ % c.split.size()], all.size() - at);
      pieces.push_back(all.subspan(at, n));
      at += n;
    }
    // Both sources hold the same nonces, so the expected blob and the piece-by-piece one share
    // their nonces; one set of layer keys serves both providers.
    test::FixedRandomSource whole(nonces), streamed(nonces);
    OpenSslCryptoProvider byWhole(whole), byPieces(streamed);
    const auto layers = Cascade::deriveLayerKeys(byWhole, kKey, ProtocolNamespace::defaultNamespace());
    const Bytes expected = Cascade::sealWith(byWhole, layers, all, kAad);
    const Cascade::PieceSeal seal(byPieces, layers, pieces, kAad);
    // `size()` is `kOverhead` plus the piece lengths, computed without sealing anything.
    EXPECT_EQ(seal.size(), expected.size());
    // `write` is const and reuses the nonces drawn at construction, so the second round must
    // repeat the first byte for byte.
    for (int round = 0; round < 2; ++round) {
      Bytes blob;
      std::size_t largest = 0;
      seal.write([&](ByteView piece) {
        largest = std::max(largest, piece.size());
        blob.insert(blob.end(), piece.begin(), piece.end());
      });
      EXPECT_EQ(blob, expected) << "round " << round;
      // Every sink call is at most `kPiece` bytes, except the last one, which holds fewer than
      // `kPiece` bytes plus both 16-byte tags.
      EXPECT_LE(largest, kPiece + 32);
    }
  }
}

// `open` checks the blob's length before deriving keys, so the 23-byte blob is refused before its
// 31-byte key is looked at. The seal's key is checked in `deriveLayerKeys`, before `sealWith`
// draws, so the empty source sees no draw.
TEST(CascadeTest, RefusesShortBlobsAndWrongKeys) {
  const auto& p = provider();
  EXPECT_EQ(
      test::errorMessageOf<CryptoException>([&] { Cascade::open(p, Bytes(31, 1), Bytes(23, 0), kAad); }),
      "Cascade blob too short: 23 bytes");
  // A wrong master key is refused before any randomness is drawn.
  test::FixedRandomSource none(Bytes{});
  OpenSslCryptoProvider scripted(none);
  EXPECT_EQ(
      test::errorMessageOf<ArgumentError>([&] { Cascade::seal(scripted, Bytes(31, 1), toBytes("x"), kAad); }),
      "The cascade master key is exactly 32 uniform bytes, was 31");
  EXPECT_EQ(none.drawn(), 0u);
  // 60 bytes passes the length check, so the refusal comes from the 33-byte key.
  EXPECT_THROW(Cascade::open(p, Bytes(33, 1), Bytes(60, 0), kAad), ArgumentError);
}

TEST(CascadeTest, AnyChangeFailsAuthentication) {
  const auto& p = provider();
  const Bytes blob = Cascade::seal(p, kKey, toBytes("payload"), kAad);
  Bytes otherAad = kAad;
  otherAad.back() ^= 1;
  // Each open changes one thing: the last bit of the associated data, a key one off, a blob cut to
  // 40 bytes (still at least 24, so it reaches authentication), or another namespace, whose labels
  // derive other layer keys.
  EXPECT_THROW(Cascade::open(p, kKey, blob, otherAad), CryptoException);
  EXPECT_THROW(Cascade::open(p, Bytes(32, 0x43), blob, kAad), CryptoException);
  EXPECT_THROW(Cascade::open(p, kKey, ByteView(blob).first(40), kAad), CryptoException);
  EXPECT_THROW(Cascade::open(p, kKey, blob, kAad, ProtocolNamespace("other")), CryptoException);
  // Every seventh byte from byte 0 is flipped, so both nonce fields and the outer ciphertext are
  // all hit.
  for (std::size_t i = 0; i < blob.size(); i += 7) {
    Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_THROW(Cascade::open(p, kKey, changed, kAad), CryptoException) << i;
  }
}

// The outer layer is a valid AES-GCM seal under the right key and nonce, so it opens. The message
// names ChaCha20-Poly1305, which shows the blob is refused in the inner layer.
TEST(CascadeTest, AForgedInnerLayerFailsInTheChaChaLayer) {
  const auto& p = provider();
  auto [chachaKey, aesKey] = Cascade::deriveLayerKeys(p, kKey, ProtocolNamespace::defaultNamespace());
  const Bytes nonces(24, 7);
  const Bytes forgedInner(40, 0x99);  // not a ChaCha20-Poly1305 output
  const Bytes outer = p.aes256GcmSeal(aesKey, ByteView(nonces).subspan(12), forgedInner, kAad);
  Bytes blob = nonces;
  blob.insert(blob.end(), outer.begin(), outer.end());
  EXPECT_EQ(test::errorMessageOf<CryptoException>([&] { Cascade::open(p, kKey, blob, kAad); }),
            "AEAD authentication failed (ChaCha20-Poly1305)");
}

// A nested `withLock` on one thread returns the inner 7 rather than blocking. After the throw,
// another thread's `withLock` runs and `join` returns, which shows the throw let go of the lock.
TEST(ProtocolLockTest, IsReentrantAndReleasedOnThrow) {
  ProtocolLock lock;
  EXPECT_EQ(lock.withLock([&] { return lock.withLock([] { return 7; }); }), 7);
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
  bool ran = false;
  std::thread other([&] { lock.withLock([&] { ran = true; }); });
  other.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vostrelle::kiv
