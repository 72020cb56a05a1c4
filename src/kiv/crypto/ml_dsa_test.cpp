#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <iterator>
#include <thread>

#include "base/errors.h"
#include "base/hex.h"
#include "base/test_support.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/crypto/fixed_random_source.h"
#include "kiv/crypto/openssl_crypto_provider.h"
#include "kiv/crypto/pq_glue.h"
#include "kiv/crypto/pqclean_random.h"
#include "kiv/crypto/shake128_stream.h"
#include "kiv/crypto/test_vectors.h"

extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n);

namespace vostrelle::kiv {
namespace {

using test::counting;
using test::errorMessageOf;
using test::loadVectors;

const OpenSslCryptoProvider crypto(SystemRandomSource::instance());

test::Vector accumulated(const std::string& name) {
  for (auto& v : loadVectors("cctv_accumulated.txt")) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no vector " + name);
}

// Key generation from a seed drawn from the provider's source, deterministic signing and
// verification, all through the provider.
void runAccumulated(const std::string& name) {
  const test::Vector v = accumulated(name);
  const auto iterations = static_cast<std::size_t>(v.number("iterations"));
  test::Shake128Stream seeds(iterations * 32);
  const OpenSslCryptoProvider seeded(seeds);
  test::Shake128Accumulator out;
  for (std::size_t i = 0; i < iterations; ++i) {
    KeyPair pair = seeded.mlDsa65GenerateKeyPair();
    Bytes signature = seeded.mlDsa65Sign(pair.secretKey, {});
    ASSERT_TRUE(seeded.mlDsa65Verify(pair.publicKey, {}, signature)) << "test " << i;
    ASSERT_EQ(seeded.mlDsa65PublicKey(pair.secretKey), pair.publicKey) << "test " << i;
    out.write(pair.publicKey);
    out.write(signature);
  }
  EXPECT_EQ(toHex(out.digest()), v.text("digest"));
}

TEST(MlDsa65, CctvAccumulatedVectors) {
  runAccumulated("ML-DSA-65");
}
TEST(MlDsa65, CctvAccumulatedVectorsLong) {
  runAccumulated("ML-DSA-65 long");
}

KeyPair someKeyPair() {
  test::FixedRandomSource seed(counting(32));
  return OpenSslCryptoProvider(seed).mlDsa65GenerateKeyPair();
}

TEST(MlDsa65, KeyGenerationUsesExactlyTheSeed) {
  KeyPair pair = someKeyPair();
  Bytes publicKey(1952), secretKey(4032);
  ASSERT_EQ(kiv_mldsa65_keypair_derand(publicKey.data(), secretKey.data(), counting(32).data()), 0);
  EXPECT_EQ(pair.publicKey, publicKey);
  EXPECT_EQ(Bytes(pair.secretKey.begin(), pair.secretKey.end()), secretKey);
}

TEST(MlDsa65, SigningIsDeterministicAndVerifies) {
  KeyPair pair = someKeyPair();
  Bytes message = toBytes("membership entry");
  Bytes signature = crypto.mlDsa65Sign(pair.secretKey, message);
  ASSERT_EQ(signature.size(), 3309u);
  EXPECT_EQ(signature, crypto.mlDsa65Sign(pair.secretKey, message));
  EXPECT_NE(signature, crypto.mlDsa65Sign(pair.secretKey, toBytes("membership entrY")));
  EXPECT_TRUE(crypto.mlDsa65Verify(pair.publicKey, message, signature));

  // The zero rnd is what makes it deterministic: another rnd signs differently but verifies.
  Bytes randomised(3309);
  ASSERT_EQ(kiv_mldsa65_sign_derand(randomised.data(), message.data(), message.size(), counting(32).data(),
                                    pair.secretKey.data()),
            0);
  EXPECT_NE(randomised, signature);
  EXPECT_TRUE(crypto.mlDsa65Verify(pair.publicKey, message, randomised));
}

TEST(MlDsa65, VerificationRefusesWithoutRaising) {
  KeyPair pair = someKeyPair();
  Bytes message = toBytes("m");
  Bytes signature = crypto.mlDsa65Sign(pair.secretKey, message);
  Bytes flipped = signature;
  flipped[100] ^= 0x04;
  Bytes otherKey = someKeyPair().publicKey;
  otherKey[0] ^= 0x01;
  EXPECT_FALSE(crypto.mlDsa65Verify(pair.publicKey, message, flipped));
  EXPECT_FALSE(crypto.mlDsa65Verify(pair.publicKey, toBytes("n"), signature));
  EXPECT_FALSE(crypto.mlDsa65Verify(otherKey, message, signature));
  EXPECT_FALSE(crypto.mlDsa65Verify(ByteView(pair.publicKey).first(1951), message, signature));
  EXPECT_FALSE(crypto.mlDsa65Verify(pair.publicKey, message, ByteView(signature).first(3308)));
  Bytes longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(crypto.mlDsa65Verify(pair.publicKey, message, longer));
}

TEST(MlDsa65, SecretKeySizeIsChecked) {
  EXPECT_EQ(errorMessageOf<ArgumentError>([] { crypto.mlDsa65Sign(counting(4031), {}); }),
            "ML-DSA-65 private key must be 4032 bytes");
  EXPECT_EQ(errorMessageOf<ArgumentError>([] { crypto.mlDsa65PublicKey(counting(4031)); }),
            "ML-DSA-65 private key must be 4032 bytes");
}

// The secret key carries the hash of its public key and t0: a key whose rho, tr, s1, s2 or t0
// was changed gives no public key at all.
TEST(MlDsa65, APublicKeyComesOnlyFromASoundSecretKey) {
  const KeyPair pair = someKeyPair();
  for (std::size_t at : {0u, 40u, 100u, 200u, 1000u, 2000u}) {  // rho, K, tr, s1, s2, t0
    SCOPED_TRACE(at);
    SecretBytes damaged = pair.secretKey;
    damaged[at] ^= 0x01;
    const bool keyPart = at >= 32 && at < 64;  // K takes no part in the public key
    if (keyPart) {
      EXPECT_EQ(crypto.mlDsa65PublicKey(damaged), pair.publicKey);
    } else {
      EXPECT_EQ(errorMessageOf<CryptoException>([&] { crypto.mlDsa65PublicKey(damaged); }),
                "ML-DSA-65 private key does not match the public key hash it carries");
    }
  }
}

// Runs `body` on a thread of its own whose getrandom(2) fails with EIO, as a broken system
// source would; the filter ends with the thread.
void withFailingSystemRandom(const std::function<void()>& body) {
  std::jthread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
    body();
  });
}

// A draw the source cannot serve leaves zeros and is recorded; the process goes on.
TEST(RandomDraws, FailedDrawsAreRecordedNotFatal) {
  const std::uint8_t script[2] = {1, 2};
  {
    RandomDraws draws(ByteView(script, 2));
    std::uint8_t out[3] = {7, 7, 7};
    EXPECT_EQ(PQCLEAN_randombytes(out, 3), -1);
    EXPECT_EQ(Bytes(out, out + 3), Bytes(3, 0));
    EXPECT_TRUE(draws.failed());
  }
  withFailingSystemRandom([] {
    RandomDraws draws;
    std::uint8_t out[32];
    std::fill(std::begin(out), std::end(out), 7);
    EXPECT_EQ(PQCLEAN_randombytes(out, sizeof out), -1);
    EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0));
    EXPECT_TRUE(draws.failed());
  });
  RandomDraws fresh;
  std::uint8_t out[32];
  EXPECT_EQ(PQCLEAN_randombytes(out, sizeof out), 0);
  EXPECT_FALSE(fresh.failed());
}

TEST(RandomDraws, ServesTheScriptOnItsThreadOnly) {
  std::uint8_t script[4] = {9, 8, 7, 6};
  RandomDraws scripted(ByteView(script, 4));
  std::uint8_t out[3] = {};
  EXPECT_EQ(PQCLEAN_randombytes(out, 3), 0);
  EXPECT_EQ(out[2], 7);
  EXPECT_EQ(scripted.remaining(), 1u);
  std::jthread other([] {
    std::uint8_t fromSystem[64] = {};
    EXPECT_EQ(PQCLEAN_randombytes(fromSystem, sizeof fromSystem), 0);
  });
  other.join();
  EXPECT_EQ(scripted.remaining(), 1u);
  EXPECT_FALSE(scripted.failed());
}

// Draws the glue cannot watch as its own (another watcher holds this thread) fail the
// operation with the provider's error, and nothing of the result leaves the glue.
TEST(RandomDraws, DrawsTheGlueCannotWatchFailTheOperation) {
  const KeyPair pair = crypto.mlDsa65GenerateKeyPair();
  RandomDraws outer;
  EXPECT_EQ(errorMessageOf<StateError>([] { crypto.mlDsa65GenerateKeyPair(); }),
            "ML-DSA-65 key generation failed: -3");
  EXPECT_EQ(errorMessageOf<StateError>([&] { crypto.mlDsa65Sign(pair.secretKey, toBytes("m")); }),
            "ML-DSA-65 signing failed: -3");
  Bytes signature(3309, 0xAA);
  const Bytes message = toBytes("m");
  EXPECT_EQ(kiv_mldsa65_sign_derand(signature.data(), message.data(), message.size(), counting(32).data(),
                                    pair.secretKey.data()),
            -3);
  EXPECT_EQ(signature, Bytes(3309, 0));
}

}  // namespace
}  // namespace vostrelle::kiv
