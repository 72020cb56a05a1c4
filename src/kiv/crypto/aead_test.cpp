/*
 * Checks the provider's ChaCha20-Poly1305 and AES-GCM against published vectors read from text
 * files, and checks their size rules and tamper detection. It also checks that piece-by-piece
 * sealing matches the one-call seal. The last test calls the `kiv_ck_` entries directly; by what
 * it expects, status 0 is success, 1 a refused key or nonce size, and 2 a failed authentication or
 * a sealed form shorter than its tag. Each test passes its own nonces, so no result rests on the
 * random source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/crypto/native_glue.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/test_vectors.h"

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::loadVectors;

// Shared by all tests; every nonce is passed in, so the system source's output never reaches a
// result.
const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

// The exact messages a failed open throws; they are compared whole, including the cipher name in
// parentheses.
const std::string kChaChaFailed = "AEAD authentication failed (ChaCha20-Poly1305)";
const std::string kGcmFailed = "AEAD authentication failed (AES/GCM/NoPadding)";

// Each vector's "sealed" field is the hex of the ciphertext followed by the tag; the seal must
// match it, and opening it must give the plaintext back.
TEST(ChaCha20Poly1305, Rfc8439) {
  for (const auto& v : loadVectors("rfc8439_chacha20_poly1305.txt")) {
    Bytes sealed =
        crypto.chaCha20Poly1305Seal(v.bytes("key"), v.bytes("nonce"), v.bytes("plaintext"), v.bytes("aad"));
    EXPECT_EQ(toHex(sealed), v.text("sealed"));
    EXPECT_EQ(crypto.chaCha20Poly1305Open(v.bytes("key"), v.bytes("nonce"), sealed, v.bytes("aad")),
              v.bytes("plaintext"));
  }
}

TEST(AesGcm, McGrewViegaTestCases) {
  for (const auto& v : loadVectors("gcm_mcgrew_viega_aes_gcm.txt")) {
    SCOPED_TRACE(v.name);
    Bytes sealed = crypto.aes256GcmSeal(v.bytes("key"), v.bytes("iv"), v.bytes("plaintext"), v.bytes("aad"));
    EXPECT_EQ(toHex(sealed), v.text("sealed"));
    EXPECT_EQ(crypto.aes256GcmOpen(v.bytes("key"), v.bytes("iv"), sealed, v.bytes("aad")),
              v.bytes("plaintext"));
  }
}

// Despite its name, `aes256GcmSeal` takes a 16-, 24- or 32-byte key, and each size must
// round-trip.
TEST(AesGcm, AcceptsEveryAesKeySize) {
  for (std::size_t size : {16u, 24u, 32u}) {
    Bytes key = counting(size);
    Bytes sealed = crypto.aes256GcmSeal(key, counting(12), asBytes("hello"), {});
    EXPECT_EQ(crypto.aes256GcmOpen(key, counting(12), sealed, {}), toBytes("hello"));
  }
}

// With no plaintext, each AEAD gives just the 16-byte tag, which authenticates the associated data
// alone and opens to nothing.
TEST(Aead, EmptyPlaintextSealsToTheTagAlone) {
  Bytes key = counting(32), nonce = counting(12);
  Bytes sealed = crypto.chaCha20Poly1305Seal(key, nonce, {}, asBytes("ad"));
  ASSERT_EQ(sealed.size(), 16u);
  EXPECT_TRUE(crypto.chaCha20Poly1305Open(key, nonce, sealed, asBytes("ad")).empty());
  Bytes gcm = crypto.aes256GcmSeal(key, nonce, {}, {});
  ASSERT_EQ(gcm.size(), 16u);
  EXPECT_TRUE(crypto.aes256GcmOpen(key, nonce, gcm, {}).empty());
}

// A seal made piece by piece is the one-call seal of the same bytes, for both AEADs, every AES
// key size and a nonce longer than 12 bytes, whatever the split: none, empty pieces, pieces of
// one byte, and pieces across the AES block and the ChaCha20 block.
TEST(Aead, PieceByPieceSealIsTheOneCallSeal) {
  // 70,001 bytes is one 65,536-byte piece and 4,465 more, so no split comes out even.
  const Bytes plaintext = counting(70'001);
  struct Split {
    std::size_t size;
    std::vector<std::size_t> pieces;  // repeated until the bytes are used up
  };
  // The splits: no update at all; an empty update first; one byte at a time past a 16-byte AES
  // block; pieces of 15, 17 and 64 whose ends fall both on and off the 16-byte AES and 64-byte
  // ChaCha20 blocks; one 65,536-byte piece and then the rest; and a single update of everything.
  const Split splits[] = {{0, {1}},           {1, {0, 1}},       {17, {1}}, {200, {15, 17, 64}},
                          {70'001, {65'536}}, {70'001, {70'001}}};
  struct Algorithm {
    const char* name;
    Bytes key, nonce;
    bool gcm;
  };
  // GCM is run at all three key sizes and with a 16-byte nonce, which it accepts as a longer IV;
  // ChaCha20 is run only at its one key and nonce size.
  const Algorithm algorithms[] = {{"chacha", counting(32), counting(12), false},
                                  {"gcm-128", counting(16), counting(12), true},
                                  {"gcm-192", counting(24), counting(12), true},
                                  {"gcm-256", counting(32), counting(12), true},
                                  {"gcm-256 long nonce", counting(32), counting(16), true}};
  const Bytes ad = toBytes("associated");
  for (const auto& a : algorithms) {
    for (const auto& split : splits) {
      SCOPED_TRACE(std::string(a.name) + ", " + std::to_string(split.size) + " bytes");
      const ByteView all = ByteView(plaintext).first(split.size);
      auto sealing = a.gcm ? crypto.aes256GcmSealing(a.key, a.nonce, ad)
                           : crypto.chaCha20Poly1305Sealing(a.key, a.nonce, ad);
      // Each `update` writes as many bytes as it reads, at the same offset, so ciphertext lands at
      // `at` and `finish` puts the tag after the last plaintext byte.
      Bytes sealed(all.size() + AeadSealing::kTagLength);
      std::size_t at = 0, next = 0;
      while (at < all.size()) {
        // With 70,001 bytes and {65,536}, this gives 65,536 and then 4,465.
        const std::size_t n = std::min(split.pieces[next++ % split.pieces.size()], all.size() - at);
        sealing->update(all.subspan(at, n), sealed.data() + at);
        at += n;
      }
      sealing->finish(sealed.data() + all.size());
      EXPECT_EQ(sealed, a.gcm ? crypto.aes256GcmSeal(a.key, a.nonce, all, ad)
                              : crypto.chaCha20Poly1305Seal(a.key, a.nonce, all, ad));
    }
  }
  // Sealed in place, the piece's own bytes turn into its sealed bytes.
  Bytes inPlace = plaintext;
  auto sealing = crypto.chaCha20Poly1305Sealing(counting(32), counting(12), {});
  // In place: the output pointer is the input's own start. `resize` comes only after `update`, and
  // `finish` takes `data()` again, because growing the vector may move its bytes.
  sealing->update(inPlace, inPlace.data());
  inPlace.resize(inPlace.size() + AeadSealing::kTagLength);
  sealing->finish(inPlace.data() + plaintext.size());
  EXPECT_EQ(inPlace, crypto.chaCha20Poly1305Seal(counting(32), counting(12), plaintext, {}));
  // The sizes a one-call seal refuses are refused when the sealing is begun.
  EXPECT_THROW(crypto.aes256GcmSealing(counting(20), counting(12), {}), ArgumentError);
  EXPECT_THROW(crypto.aes256GcmSealing(counting(32), counting(11), {}), ArgumentError);
  EXPECT_THROW(crypto.chaCha20Poly1305Sealing(counting(31), counting(12), {}), ArgumentError);
  EXPECT_THROW(crypto.chaCha20Poly1305Sealing(counting(32), counting(13), {}), ArgumentError);
}

// Every refusal of a size, in the order the checks run, with its exact kind and message.
TEST(Aead, SizeRefusals) {
  // `sealed` is 32 bytes, longer than a tag, so none of its open failures comes from its length.
  Bytes k16 = counting(16), k20 = counting(20), k31 = counting(31), k32 = counting(32), n11 = counting(11),
        n12 = counting(12), n13 = counting(13), sealed = Bytes(32, 0);
  Bytes none;
  struct Case {
    const char* name;
    std::function<void()> call;
    enum { Argument, Crypto } kind;
    std::string message;
  };
  // On seal, the key is checked before the nonce, as the both-wrong case shows. On open, only an
  // empty key is an `ArgumentError`, and it is checked before the nonce; any other bad key or
  // nonce size, or a 15-byte sealed form shorter than the tag, is reported as an authentication
  // failure.
  std::vector<Case> cases = {
      {"gcm seal 20-byte key", [&] { crypto.aes256GcmSeal(k20, n12, {}, {}); }, Case::Argument,
       "AES key must be 16, 24 or 32 bytes"},
      {"gcm seal 11-byte nonce", [&] { crypto.aes256GcmSeal(k16, n11, {}, {}); }, Case::Argument,
       "AES-GCM nonce must be at least 12 bytes"},
      {"gcm seal both wrong: key first", [&] { crypto.aes256GcmSeal(k20, n11, {}, {}); }, Case::Argument,
       "AES key must be 16, 24 or 32 bytes"},
      {"chacha seal 31-byte key", [&] { crypto.chaCha20Poly1305Seal(k31, n12, {}, {}); }, Case::Argument,
       "ChaCha20-Poly1305 key must be 32 bytes"},
      {"chacha seal 11-byte nonce", [&] { crypto.chaCha20Poly1305Seal(k32, n11, {}, {}); }, Case::Argument,
       "ChaCha20-Poly1305 nonce must be 12 bytes"},
      {"chacha seal 13-byte nonce", [&] { crypto.chaCha20Poly1305Seal(k32, n13, {}, {}); }, Case::Argument,
       "ChaCha20-Poly1305 nonce must be 12 bytes"},
      {"gcm open empty key", [&] { crypto.aes256GcmOpen(none, n11, sealed, {}); }, Case::Argument,
       "Empty key"},
      {"gcm open 20-byte key", [&] { crypto.aes256GcmOpen(k20, n12, sealed, {}); }, Case::Crypto, kGcmFailed},
      {"gcm open 11-byte nonce", [&] { crypto.aes256GcmOpen(k32, n11, sealed, {}); }, Case::Crypto,
       kGcmFailed},
      {"gcm open 15-byte sealed", [&] { crypto.aes256GcmOpen(k32, n12, counting(15), {}); }, Case::Crypto,
       kGcmFailed},
      {"chacha open empty key", [&] { crypto.chaCha20Poly1305Open(none, n12, sealed, {}); }, Case::Argument,
       "Empty key"},
      {"chacha open 31-byte key", [&] { crypto.chaCha20Poly1305Open(k31, n12, sealed, {}); }, Case::Crypto,
       kChaChaFailed},
      {"chacha open 13-byte nonce", [&] { crypto.chaCha20Poly1305Open(k32, n13, sealed, {}); }, Case::Crypto,
       kChaChaFailed},
      {"chacha open 15-byte sealed", [&] { crypto.chaCha20Poly1305Open(k32, n12, counting(15), {}); },
       Case::Crypto, kChaChaFailed},
  };
  // `errorMessageOf` is given the expected exception type, so each case checks both the kind and
  // the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Case::Argument) {
      EXPECT_EQ(errorMessageOf<ArgumentError>(c.call), c.message);
    } else {
      EXPECT_EQ(errorMessageOf<CryptoException>(c.call), c.message);
    }
  }
}

// Flipping any bit of the sealed form, the nonce or the associated data fails authentication.
TEST(Aead, TamperingIsDetected) {
  using Seal = Bytes (OpenSslCryptoProvider::*)(ByteView, ByteView, ByteView, ByteView) const;
  // One member-pointer type serves both seal and open, since both take key, nonce, input and
  // associated data and return bytes.
  struct Algorithm {
    Seal seal, open;
    std::string failure;
  };
  // 21 bytes of plaintext, not a multiple of either cipher's block.
  Bytes key = counting(32), nonce = counting(12), ad = toBytes("header"),
        plaintext = toBytes("twenty-one bytes long");
  for (const Algorithm& a : {Algorithm{&OpenSslCryptoProvider::chaCha20Poly1305Seal,
                                       &OpenSslCryptoProvider::chaCha20Poly1305Open, kChaChaFailed},
                             Algorithm{&OpenSslCryptoProvider::aes256GcmSeal,
                                       &OpenSslCryptoProvider::aes256GcmOpen, kGcmFailed}}) {
    SCOPED_TRACE(a.failure);
    const Bytes sealed = (crypto.*a.seal)(key, nonce, plaintext, ad);
    ASSERT_EQ((crypto.*a.open)(key, nonce, sealed, ad), plaintext);
    // `flipEach` takes its bytes by value and undoes each flip before the next, so each open sees
    // exactly one flipped bit. For the 37-byte sealed form that is 296 opens.
    auto flipEach = [&](Bytes bytes, const std::function<void(const Bytes&)>& open) {
      for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_EQ(errorMessageOf<CryptoException>([&] { open(bytes); }), a.failure);
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    };
    flipEach(sealed, [&](const Bytes& s) { (crypto.*a.open)(key, nonce, s, ad); });
    flipEach(nonce, [&](const Bytes& n) { (crypto.*a.open)(key, n, sealed, ad); });
    flipEach(ad, [&](const Bytes& d) { (crypto.*a.open)(key, nonce, sealed, d); });
    // Dropping the associated data altogether must fail as well.
    EXPECT_EQ(errorMessageOf<CryptoException>([&] { (crypto.*a.open)(key, nonce, sealed, {}); }), a.failure);
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    EXPECT_EQ(errorMessageOf<CryptoException>([&] { (crypto.*a.open)(otherKey, nonce, sealed, ad); }),
              a.failure);
  }
}

// The entries below the provider: their statuses and what they leave in the output.
TEST(KivCryptoKit, EntryStatuses) {
  // `out` holds the plaintext and a tag. The first four calls expect 1: ChaCha20 with 11- or
  // 13-byte nonces, GCM with an 11-byte nonce, and GCM with a 20-byte key; GCM with a 16-byte
  // nonce gives 0.
  Bytes key = counting(32), plaintext = toBytes("0123456789");
  Bytes out(plaintext.size() + 16);
  auto nonce = [](std::size_t n) { return counting(n); };
  EXPECT_EQ(kiv_ck_chachapoly_seal(key.data(), 32, nonce(11).data(), 11, plaintext.data(), 10, nullptr, 0,
                                   out.data()),
            1);
  EXPECT_EQ(kiv_ck_chachapoly_seal(key.data(), 32, nonce(13).data(), 13, plaintext.data(), 10, nullptr, 0,
                                   out.data()),
            1);
  EXPECT_EQ(
      kiv_ck_aes_gcm_seal(key.data(), 32, nonce(11).data(), 11, plaintext.data(), 10, nullptr, 0, out.data()),
      1);
  EXPECT_EQ(
      kiv_ck_aes_gcm_seal(key.data(), 20, nonce(12).data(), 12, plaintext.data(), 10, nullptr, 0, out.data()),
      1);
  EXPECT_EQ(
      kiv_ck_aes_gcm_seal(key.data(), 32, nonce(16).data(), 16, plaintext.data(), 10, nullptr, 0, out.data()),
      0);

  // A 16-byte nonce is processed as a long IV, not cut to 12 bytes.
  Bytes with12(plaintext.size() + 16);
  // The same 16-byte buffer passed with length 12 seals under its first 12 bytes. The result must
  // differ from the 16-byte-nonce seal above, which shows the longer IV is used whole.
  ASSERT_EQ(kiv_ck_aes_gcm_seal(key.data(), 32, nonce(16).data(), 12, plaintext.data(), 10, nullptr, 0,
                                with12.data()),
            0);
  EXPECT_NE(out, with12);

  // Shorter than the tag: status 2, nothing written.
  std::uint8_t canary[4] = {1, 2, 3, 4};
  // 15 bytes is one short of the tag: both entries return 2, and the canary is untouched.
  EXPECT_EQ(kiv_ck_chachapoly_open(key.data(), 32, nonce(12).data(), 12, out.data(), 15, nullptr, 0, canary),
            2);
  EXPECT_EQ(kiv_ck_aes_gcm_open(key.data(), 32, nonce(12).data(), 12, out.data(), 15, nullptr, 0, canary), 2);
  EXPECT_EQ(canary[0], 1);

  // The tag of an empty plaintext opens to nothing.
  Bytes tag(16);
  // A null plaintext of length 0 seals to the tag alone.
  ASSERT_EQ(kiv_ck_chachapoly_seal(key.data(), 32, nonce(12).data(), 12, nullptr, 0, nullptr, 0, tag.data()),
            0);
  // Opening the bare tag succeeds and writes no bytes, so the canary stays intact.
  EXPECT_EQ(kiv_ck_chachapoly_open(key.data(), 32, nonce(12).data(), 12, tag.data(), 16, nullptr, 0, canary),
            0);
  EXPECT_EQ(canary[0], 1);

  // A flipped tag bit: status 2 and no plaintext left in the output.
  Bytes sealed(plaintext.size() + 16);
  ASSERT_EQ(kiv_ck_chachapoly_seal(key.data(), 32, nonce(12).data(), 12, plaintext.data(), 10, nullptr, 0,
                                   sealed.data()),
            0);
  // The last byte lies in the tag.
  sealed.back() ^= 0x01;
  Bytes opened(plaintext.size(), 0xEE);
  EXPECT_EQ(kiv_ck_chachapoly_open(key.data(), 32, nonce(12).data(), 12, sealed.data(), 26, nullptr, 0,
                                   opened.data()),
            2);
  // The output was filled with 0xEE beforehand; after the refusal it is all zeros, so no decrypted
  // bytes are left behind.
  EXPECT_EQ(opened, Bytes(plaintext.size(), 0));
  // Without an output pointer nothing is written, but the verdict is the same.
  EXPECT_EQ(
      kiv_ck_chachapoly_open(key.data(), 32, nonce(12).data(), 12, sealed.data(), 26, nullptr, 0, nullptr),
      2);
  // With the bit restored, the open succeeds without an output pointer: the verdict does not need
  // one.
  sealed.back() ^= 0x01;
  EXPECT_EQ(
      kiv_ck_chachapoly_open(key.data(), 32, nonce(12).data(), 12, sealed.data(), 26, nullptr, 0, nullptr),
      0);
  // A refused nonce is still 1 when the output pointer is null.
  EXPECT_EQ(
      kiv_ck_aes_gcm_seal(key.data(), 32, nonce(11).data(), 11, plaintext.data(), 10, nullptr, 0, nullptr),
      1);
  // Unsupported key size on open is an authentication failure; a refused nonce is 1.
  EXPECT_EQ(
      kiv_ck_aes_gcm_open(key.data(), 20, nonce(12).data(), 12, sealed.data(), 26, nullptr, 0, opened.data()),
      2);
  // The 11-byte nonce is refused with 1 before any authentication, even though the key has the
  // right size; a 20-byte key on open gives 2 instead.
  EXPECT_EQ(
      kiv_ck_aes_gcm_open(key.data(), 32, nonce(11).data(), 11, sealed.data(), 26, nullptr, 0, opened.data()),
      1);
}

}  // namespace
}  // namespace vostrelle::kiv
