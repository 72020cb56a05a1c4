#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/pq_glue.h"
#include "kiv/crypto/shake128_stream.h"
#include "kiv/crypto/test_vectors.h"

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::expose;
using test::loadVectors;

constexpr std::size_t kCiphertext = 1088;
constexpr std::size_t kHashOffset = 1152 + 1184;
constexpr std::size_t kZOffset = kHashOffset + 32;

const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

test::Vector accumulated(const std::string& name) {
  for (auto& v : loadVectors("cctv_accumulated.txt")) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no vector " + name);
}

KeyPair someKeyPair() {
  return crypto.mlKem768KeyPairFromSeed(counting(32), Bytes(32, 0x5A));
}

// Key generation from d and z, encapsulation with the coins drawn from the provider's source,
// decapsulation and implicit rejection, all through the provider.
TEST(MlKem768, CctvAccumulatedVectors) {
  const test::Vector v = accumulated("ML-KEM-768");
  const auto iterations = static_cast<std::size_t>(v.number("iterations"));
  test::Shake128Stream stream(iterations * (32 * 3 + kCiphertext));
  const OpenSslCryptoProvider seeded(stream);
  test::Shake128Accumulator out;
  for (std::size_t i = 0; i < iterations; ++i) {
    Bytes d = stream.take(32), z = stream.take(32);
    KeyPair pair = seeded.mlKem768KeyPairFromSeed(d, z);
    KemEncapsulation sent = seeded.mlKem768Encapsulate(pair.publicKey);  // draws m from the stream
    Bytes invalid = stream.take(kCiphertext);
    ASSERT_EQ(seeded.mlKem768Decapsulate(pair.secretKey, sent.ciphertext), sent.sharedSecret) << "test " << i;
    out.write(pair.publicKey);
    out.write(pair.secretKey);
    out.write(sent.ciphertext);
    out.write(sent.sharedSecret);
    out.write(seeded.mlKem768Decapsulate(pair.secretKey, invalid));
  }
  EXPECT_EQ(toHex(out.digest()), v.text("digest"));
}

// Implicit rejection answers J(z || c) = SHAKE256(z || c, 32) for a ciphertext that does not
// re-encrypt, without an error.
TEST(MlKem768, ImplicitRejection) {
  KeyPair pair = someKeyPair();
  KemEncapsulation sent = crypto.mlKem768Encapsulate(pair.publicKey);
  Bytes altered = sent.ciphertext;
  altered[500] ^= 0x01;
  SecretBytes rejected = crypto.mlKem768Decapsulate(pair.secretKey, altered);
  EXPECT_NE(rejected, sent.sharedSecret);
  Bytes zAndC(pair.secretKey.begin() + kZOffset, pair.secretKey.end());
  zAndC.insert(zAndC.end(), altered.begin(), altered.end());
  EXPECT_EQ(expose(rejected), crypto.shake256(zAndC, 32));
}

// Sets 12-bit coefficient `index` of the encapsulation key's vector to `value`.
void setCoefficient(Bytes& key, std::size_t index, unsigned value) {
  std::size_t at = 3 * (index / 2);
  if (index % 2 == 0) {
    key[at] = static_cast<std::uint8_t>(value);
    key[at + 1] = static_cast<std::uint8_t>((key[at + 1] & 0xF0) | (value >> 8));
  } else {
    key[at + 1] = static_cast<std::uint8_t>((key[at + 1] & 0x0F) | ((value & 0x0F) << 4));
    key[at + 2] = static_cast<std::uint8_t>(value >> 4);
  }
}

// As C2SP CCTV's modulus vectors do: every position holding q, and the extreme values; q - 1
// is accepted everywhere.
TEST(MlKem768, ModulusCheck) {
  const Bytes valid = someKeyPair().publicKey;
  ASSERT_EQ(kiv_mlkem768_check_pk(valid.data()), 0);
  for (std::size_t index = 0; index < 768; ++index) {
    for (unsigned value : {3329u, 3330u, 4095u}) {
      Bytes key = valid;
      setCoefficient(key, index, value);
      if (kiv_mlkem768_check_pk(key.data()) == 0) ADD_FAILURE() << "accepted " << value << " at " << index;
    }
    Bytes key = valid;
    setCoefficient(key, index, 3328);
    if (kiv_mlkem768_check_pk(key.data()) != 0) ADD_FAILURE() << "refused 3328 at " << index;
  }
  for (std::size_t index : {0u, 1u, 255u, 256u, 767u}) {
    Bytes key = valid;
    setCoefficient(key, index, 3329);
    EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.mlKem768Encapsulate(key); }),
              "ML-KEM-768 public key failed the FIPS 203 modulus check");
    Bytes ct(kCiphertext), ss(32);
    EXPECT_NE(kiv_mlkem768_enc_derand(ct.data(), ss.data(), key.data(), counting(32).data()), 0);
  }
}

// The stored H(ek) and the embedded ek are covered by the hash check; dk_PKE and z are not.
TEST(MlKem768, DecapsulationKeyHashCheck) {
  KeyPair pair = someKeyPair();
  KemEncapsulation sent = crypto.mlKem768Encapsulate(pair.publicKey);
  for (std::size_t offset : {kHashOffset, kHashOffset + 31, std::size_t{1152}, kHashOffset - 1}) {
    SecretBytes key = pair.secretKey;
    key[offset] ^= 0x01;
    EXPECT_EQ(errorMessageOf<ArgumentError>([&] { crypto.mlKem768Decapsulate(key, sent.ciphertext); }),
              "ML-KEM-768 private key failed the FIPS 203 hash check");
  }
  for (std::size_t offset : {std::size_t{0}, kZOffset}) {
    SecretBytes key = pair.secretKey;
    key[offset] ^= 0x01;
    EXPECT_EQ(crypto.mlKem768Decapsulate(key, sent.ciphertext).size(), 32u);
  }
}

TEST(MlKem768, SameSeedsSameKeys) {
  KeyPair a = someKeyPair(), b = someKeyPair();
  EXPECT_EQ(a.publicKey, b.publicKey);
  EXPECT_EQ(a.secretKey, b.secretKey);
  EXPECT_EQ(a.publicKey.size(), 1184u);
  EXPECT_EQ(a.secretKey.size(), 2400u);
}

TEST(MlKem768, SizeRefusals) {
  KeyPair pair = someKeyPair();
  Bytes ct(kCiphertext);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::string seeds = "ML-KEM keygen seeds d and z must be 32 bytes each";
  std::vector<Case> cases = {
      {"d 31", [] { crypto.mlKem768KeyPairFromSeed(counting(31), counting(32)); }, seeds},
      {"z 33", [] { crypto.mlKem768KeyPairFromSeed(counting(32), counting(33)); }, seeds},
      {"public key 1183", [&] { crypto.mlKem768Encapsulate(ByteView(pair.publicKey).first(1183)); },
       "ML-KEM-768 public key must be 1184 bytes"},
      {"public key 1185", [] { crypto.mlKem768Encapsulate(counting(1185)); },
       "ML-KEM-768 public key must be 1184 bytes"},
      {"secret key 2399", [&] { crypto.mlKem768Decapsulate(ByteView(pair.secretKey).first(2399), ct); },
       "ML-KEM-768 private key must be 2400 bytes"},
      {"ciphertext 1087", [&] { crypto.mlKem768Decapsulate(pair.secretKey, ByteView(ct).first(1087)); },
       "ML-KEM-768 ciphertext must be 1088 bytes"},
      {"both wrong: key first", [&] { crypto.mlKem768Decapsulate(counting(10), counting(10)); },
       "ML-KEM-768 private key must be 2400 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorMessageOf<ArgumentError>(c.call), c.message);
  }
}

}  // namespace
}  // namespace vostrelle::kiv
