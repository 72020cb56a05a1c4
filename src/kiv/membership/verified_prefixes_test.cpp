/*
 * Tests that the prefix cache spares signature work without changing verdicts. A counting provider
 * counts mlDsa65Verify calls, which shows how many entries a walk re-checks. Tests clear the
 * shared singleton first so states left by earlier walks cannot skew the counts. The expectations
 * cover resuming from a cached prefix, isolation by resolver object and namespace, truncated
 * batches, payload presence, equality of warm and cold verdicts, eviction order and concurrent
 * use.
 */
#include "kiv/membership/verified_prefixes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/membership/membership_log.h"
#include "kiv/membership/membership_test_logs.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using Op = MembershipOp;
using namespace test_logs;

// Counts the ML-DSA-65 verifications, the bulk of a walk's work, to see what a walk re-tests.
class CountingProvider final : public CryptoProvider {
 public:
  // Mutable and atomic, so the const override can count and the counter can be read while other
  // code uses the provider.
  mutable std::atomic<int> verifications{0};
  // Every override forwards its arguments unchanged to this provider.
  const CryptoProvider& p = provider();

  Bytes aes256GcmOpen(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.aes256GcmOpen(k, n, s, a);
  }
  Bytes aes256GcmSeal(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.aes256GcmSeal(k, n, s, a);
  }
  std::unique_ptr<AeadSealing> aes256GcmSealing(ByteView k, ByteView n, ByteView a) const override {
    return p.aes256GcmSealing(k, n, a);
  }
  std::unique_ptr<AeadSealing> chaCha20Poly1305Sealing(ByteView k, ByteView n, ByteView a) const override {
    return p.chaCha20Poly1305Sealing(k, n, a);
  }
  Bytes chaCha20Poly1305Open(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.chaCha20Poly1305Open(k, n, s, a);
  }
  Bytes chaCha20Poly1305Seal(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.chaCha20Poly1305Seal(k, n, s, a);
  }
  KeyPair ed25519GenerateKeyPair() const override { return p.ed25519GenerateKeyPair(); }
  Bytes ed25519PublicKey(ByteView k) const override { return p.ed25519PublicKey(k); }
  Bytes ed25519Sign(ByteView k, ByteView m) const override { return p.ed25519Sign(k, m); }
  bool ed25519Verify(ByteView k, ByteView m, ByteView s) const override { return p.ed25519Verify(k, m, s); }
  SecretBytes hkdfSha256(ByteView i, std::optional<ByteView> s, ByteView n, std::int64_t l) const override {
    return p.hkdfSha256(i, s, n, l);
  }
  KeyPair mlDsa65GenerateKeyPair() const override { return p.mlDsa65GenerateKeyPair(); }
  Bytes mlDsa65PublicKey(ByteView k) const override { return p.mlDsa65PublicKey(k); }
  Bytes mlDsa65Sign(ByteView k, ByteView m) const override { return p.mlDsa65Sign(k, m); }
  // The only override that counts. The expectations below show two calls per entry, one for the
  // identity binding and one for the entry signature.
  bool mlDsa65Verify(ByteView k, ByteView m, ByteView s) const override {
    ++verifications;
    return p.mlDsa65Verify(k, m, s);
  }
  SecretBytes mlKem768Decapsulate(ByteView k, ByteView c) const override {
    return p.mlKem768Decapsulate(k, c);
  }
  KemEncapsulation mlKem768Encapsulate(ByteView k) const override { return p.mlKem768Encapsulate(k); }
  KeyPair mlKem768KeyPairFromSeed(ByteView d, ByteView z) const override {
    return p.mlKem768KeyPairFromSeed(d, z);
  }
  SecretBytes randomBytes(std::int64_t n) const override { return p.randomBytes(n); }
  Bytes sha256(ByteView d) const override { return p.sha256(d); }
  Bytes sha3_256(ByteView d) const override { return p.sha3_256(d); }
  Bytes shake256(ByteView d, std::int64_t n) const override { return p.shake256(d, n); }
  SecretBytes x25519(ByteView k, ByteView u) const override { return p.x25519(k, u); }
  KeyPair x25519GenerateKeyPair() const override { return p.x25519GenerateKeyPair(); }
  Bytes x25519PublicKey(ByteView k) const override { return p.x25519PublicKey(k); }
};

TEST(VerifiedPrefixesTest, TheCacheResumesFromTheLongestVerifiedPrefix) {
  VerifiedPrefixes::instance().clear();
  CountingProvider counting;
  const auto& ns = ProtocolNamespace::defaultNamespace();
  const MembershipLog log = base();
  const auto cold = log.strictWalk(counting, ns, registry());
  // A cold walk of base() checks 3 entries at 2 calls each, which is 6.
  EXPECT_EQ(counting.verifications.load(), 6);  // binding and signature of three entries

  counting.verifications = 0;
  // The full prefix is cached, so the second walk makes no verifications and the cache holds one
  // state.
  const auto warm = log.strictWalk(counting, ns, registry());
  EXPECT_EQ(warm.verification, cold.verification);
  EXPECT_EQ(counting.verifications.load(), 0);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->size(), 1u);

  const MembershipLog longer =
      entry(log, Op::ROTATE, devices().a, devices().a, wrap({&devices().f, &devices().a, &devices().b}));
  counting.verifications = 0;
  // The walk resumes from base()'s three-entry state and verifies only the new entry 3, which is 2
  // calls.
  EXPECT_TRUE(isValid(longer.strictWalk(counting, ns, registry()).verification));
  EXPECT_EQ(counting.verifications.load(), 2);  // only the new entry

  // Another resolver object or another namespace never uses these states.
  testing::TwoSuiteResolver other;
  counting.verifications = 0;
  EXPECT_TRUE(isValid(longer.strictWalk(counting, ns, other).verification));
  // With another resolver object nothing is reused: 4 entries at 2 calls each is 8.
  EXPECT_EQ(counting.verifications.load(), 8);
  // Under another namespace the binding of entry 0 fails, so the cached states do not bypass
  // namespace-dependent checks.
  EXPECT_EQ(longer.strictWalk(provider(), ProtocolNamespace("other"), registry()).verification,
            MembershipVerification(Invalid{"Invalid device-identity binding", 0}));
}

TEST(VerifiedPrefixesTest, ATruncatedBatchIsRememberedAndResumedByItsRotation) {
  VerifiedPrefixes::instance().clear();
  const Devices& d = devices();
  const MembershipLog open = entry(base(), Op::REVOKE, d.f, d.b);
  // The log ends in a keyless revocation. Its state is still returned and remembered, with
  // revocationPending set.
  const auto walked = open.strictWalk(provider());
  ASSERT_NE(walked.state, nullptr);
  EXPECT_TRUE(walked.state->revocationPending);
  CountingProvider counting;
  const MembershipLog closed = entry(open, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a}));
  // Only the closing rotation is verified (2 calls). The batch ends at epoch 1 with b gone.
  const auto resumed = closed.strictWalk(counting, ProtocolNamespace::defaultNamespace(), registry());
  EXPECT_EQ(resumed.verification, MembershipVerification(Valid{{id(d.f), id(d.a)}}));
  EXPECT_EQ(counting.verifications.load(), 2);
  EXPECT_EQ(resumed.state->epoch, 1);
}

// The presence flag of a payload is covered by neither the signature nor the chain hash, yet a
// revocation with an empty payload re-keys (for nobody) while one without opens a batch. The
// cache must tell the two apart, or a cached verdict would differ from a cold one.
TEST(VerifiedPrefixesTest, CachedVerdictsEqualColdOnesForAbsentAndEmptyPayloads) {
  const Devices& d = devices();
  const MembershipLog genesis = testing::genesisLog(provider(), d.f);
  const MembershipLog absent = entry(genesis, Op::REVOKE, d.f, d.f);
  const auto& revoke = absent.entries().back();
  // Rebuilds the revocation with an empty payload, reusing the signature. The assertion below
  // confirms that the chain hash is unchanged.
  const MembershipLog empty =
      withEntry(genesis, MembershipEntry(revoke.previousHash(), revoke.op(), revoke.subject(), Bytes{},
                                         revoke.signerKey(), revoke.signature()));
  ASSERT_EQ(revoke.chainHash(provider(), ProtocolNamespace::defaultNamespace()),
            empty.entries().back().chainHash(provider(), ProtocolNamespace::defaultNamespace()));

  VerifiedPrefixes::instance().clear();
  // Each cold verdict is taken with an empty cache. The absent payload leaves a batch open at
  // index 1, while the empty one re-keys for nobody and is valid with no members.
  const MembershipVerification coldAbsent = verdict(absent);
  VerifiedPrefixes::instance().clear();
  const MembershipVerification coldEmpty = verdict(empty);
  EXPECT_EQ(
      coldAbsent,
      MembershipVerification(Invalid{
          "Log ends in an unterminated keyless revocation \xE2\x80\x94 truncated before its rotation", 1}));
  EXPECT_EQ(coldEmpty, MembershipVerification(Valid{}));

  VerifiedPrefixes::instance().clear();
  // Interleaved warm walks must reproduce both cold verdicts even though the two entries share a
  // chain hash.
  EXPECT_EQ(verdict(absent), coldAbsent);
  EXPECT_EQ(verdict(empty), coldEmpty);
  EXPECT_EQ(verdict(absent), coldAbsent);
  EXPECT_EQ(verdict(empty), coldEmpty);
}

TEST(VerifiedPrefixesTest, WarmVerdictsEqualColdVerdictsAcrossRelatedLogs) {
  const Devices& d = devices();
  const MembershipLog rotated = entry(base(), Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b}));
  const MembershipLog open = entry(rotated, Op::REVOKE, d.f, d.b);
  // These logs share prefixes, so warm walks can resume from one another's states.
  const std::vector<MembershipLog> logs = {
      testing::genesisLog(provider(), d.f),
      base(),
      rotated,
      open,
      entry(open, Op::ROTATE, d.f, d.f, wrap({&d.f, &d.a})),
      entry(open, Op::ADD, d.f, d.c),
      entry(rotated, Op::ADD, d.a, d.c),
      entry(entry(anyMember(), Op::ADD, d.a, d.c), Op::REVOKE, d.c, d.b, wrap({&d.f, &d.a, &d.c})),
  };
  std::vector<MembershipVerification> cold;
  for (const auto& log : logs) {
    VerifiedPrefixes::instance().clear();
    // The cache is cleared before each log, so every cold verdict is computed from scratch.
    cold.push_back(verdict(log));
  }
  VerifiedPrefixes::instance().clear();
  // Two rounds, forward then backward, so each log is walked after different cached states.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(verdict(logs[i]), cold[i]) << i;
    for (std::size_t i = logs.size(); i-- > 0;) EXPECT_EQ(verdict(logs[i]), cold[i]) << i;
  }
}

TEST(VerifiedPrefixesTest, TheCacheKeepsTheNewestSixtyFourStates) {
  VerifiedPrefixes::instance().clear();
  std::vector<MembershipLog> logs;
  for (int i = 0; i < 66; ++i)
    logs.push_back(testing::genesisLog(provider(), testing::makeDevice(provider())));
  for (const auto& log : logs) EXPECT_TRUE(isValid(verdict(log)));
  const auto remembered = VerifiedPrefixes::instance().remembered();
  ASSERT_EQ(remembered->size(), 64u);
  const auto head = [](const MembershipLog& log) {
    return log.entries().back().chainHash(provider(), ProtocolNamespace::defaultNamespace());
  };
  // The newest state is at the front; logs[0] and logs[1] were evicted, so logs[2] is last.
  EXPECT_EQ(remembered->front().state->head, head(logs.back()));
  EXPECT_EQ(remembered->back().state->head, head(logs[2]));
  // Walking an old one again moves its state to the front without a second copy.
  verdict(logs[10]);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->size(), 64u);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->front().state->head, head(logs[10]));
}

TEST(VerifiedPrefixesTest, ConcurrentWalksShareTheCacheSafely) {
  const Devices& d = devices();
  const std::vector<MembershipLog> logs = {base(), anyMember(), entry(base(), Op::REVOKE, d.f, d.b),
                                           entry(base(), Op::ADD, d.a, d.c)};
  std::vector<MembershipVerification> expected;
  for (const auto& log : logs) {
    VerifiedPrefixes::instance().clear();
    expected.push_back(verdict(log));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // (t + round) modulo 4 staggers the threads so different logs are walked at the same time.
        const std::size_t i = static_cast<std::size_t>(t + round) % logs.size();
        // Thread 0 clears the cache while the other threads are walking.
        if (round == 3 && t == 0) VerifiedPrefixes::instance().clear();
        if (!(verdict(logs[i]) == expected[i])) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The list never grows beyond kCapacity, even when walks finish at the same time.
  EXPECT_LE(VerifiedPrefixes::instance().remembered()->size(), VerifiedPrefixes::kCapacity);
}

}  // namespace
}  // namespace vostrelle::kiv::membership
