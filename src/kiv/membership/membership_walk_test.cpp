#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/errors.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/membership/verified_prefixes.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using identity::DeviceIdentity;
using identity::DeviceKeys;
using suite::SuiteId;
using Op = MembershipOp;

// Counts the ML-DSA-65 verifications, the bulk of a walk's work, to see what a walk re-tests.
class CountingProvider final : public CryptoProvider {
 public:
  mutable std::atomic<int> verifications{0};
  const CryptoProvider& p = provider();

  Bytes aes256GcmOpen(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.aes256GcmOpen(k, n, s, a);
  }
  Bytes aes256GcmSeal(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.aes256GcmSeal(k, n, s, a);
  }
  Bytes chaCha20Poly1305Open(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.chaCha20Poly1305Open(k, n, s, a);
  }
  Bytes chaCha20Poly1305Seal(ByteView k, ByteView n, ByteView s, ByteView a) const override {
    return p.chaCha20Poly1305Seal(k, n, s, a);
  }
  KeyPair ed25519GenerateKeyPair() const override { return p.ed25519GenerateKeyPair(); }
  Bytes ed25519Sign(ByteView k, ByteView m) const override { return p.ed25519Sign(k, m); }
  bool ed25519Verify(ByteView k, ByteView m, ByteView s) const override { return p.ed25519Verify(k, m, s); }
  SecretBytes hkdfSha256(ByteView i, std::optional<ByteView> s, ByteView n, std::int64_t l) const override {
    return p.hkdfSha256(i, s, n, l);
  }
  KeyPair mlDsa65GenerateKeyPair() const override { return p.mlDsa65GenerateKeyPair(); }
  Bytes mlDsa65Sign(ByteView k, ByteView m) const override { return p.mlDsa65Sign(k, m); }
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

struct Devices {
  DeviceKeys f = testing::makeDevice(provider());  // the founder
  DeviceKeys a = testing::makeDevice(provider());
  DeviceKeys b = testing::makeDevice(provider());
  DeviceKeys c = testing::makeDevice(provider());
};

const Devices& devices() {
  static const Devices instance;
  return instance;
}

const suite::SuiteResolver& registry() {
  return suite::SuiteRegistry::instance();
}
const testing::TwoSuiteResolver& twoSuites() {
  static const testing::TwoSuiteResolver instance;
  return instance;
}

std::string id(const DeviceKeys& keys) {
  return memberId(keys.identity().signingKey());
}

Bytes wrap(std::initializer_list<const DeviceKeys*> recipients,
           const suite::ProtocolSuite& suite = suite::Suite1::instance()) {
  std::vector<DeviceIdentity> ids;
  for (const auto* r : recipients) ids.push_back(r->identity());
  return WrappedKeys::wrapFor(provider(), suite, ids, Bytes(32, 0x77));
}

MembershipLog entry(const MembershipLog& log, Op op, const DeviceKeys& signer, const DeviceKeys& subject,
                    std::optional<Bytes> payload = std::nullopt,
                    const suite::SuiteResolver& resolver = registry()) {
  return log.append(provider(), op, subject.identity(), std::move(payload), signer.signingKeyPair(),
                    ProtocolNamespace::defaultNamespace(), resolver);
}

// Founder F adds A and B: three members, epoch 0, founder rules.
MembershipLog base() {
  const Devices& d = devices();
  static const MembershipLog log =
      entry(entry(testing::genesisLog(provider(), d.f), Op::ADD, d.f, d.a), Op::ADD, d.f, d.b);
  return log;
}

// Base under the any-member rules.
MembershipLog anyMember() {
  static const MembershipLog log = entry(base(), Op::RULES, devices().f, devices().f, Bytes{2});
  return log;
}

MembershipLog withEntry(const MembershipLog& log, MembershipEntry extra) {
  std::vector<MembershipEntry> entries = log.entries();
  entries.push_back(std::move(extra));
  return MembershipLog(std::move(entries));
}

MembershipVerification verdict(const MembershipLog& log, const suite::SuiteResolver& resolver = registry()) {
  return log.strictWalk(provider(), ProtocolNamespace::defaultNamespace(), resolver).verification;
}

Bytes checkpointFor(const MembershipLog& log, std::int32_t index, std::int32_t epoch, std::int32_t rules,
                    const std::vector<const DeviceKeys*>& members) {
  std::map<std::string, Bytes> identities;
  for (const auto* m : members) identities[id(*m)] = m->identity().serialise();
  const auto& genesis = log.entries().front();
  return CheckpointPayload::of(genesis.chainHash(provider(), ProtocolNamespace::defaultNamespace()),
                               genesis.subject().signingKey(), identities, index, epoch, rules, 1)
      .serialise();
}

TEST(MembershipWalkTest, GenesisAloneIsValid) {
  const MembershipLog log = testing::genesisLog(provider(), devices().f);
  const auto walked = log.strictWalk(provider());
  EXPECT_EQ(walked.verification, MembershipVerification(Valid{{id(devices().f)}}));
  ASSERT_NE(walked.state, nullptr);
  EXPECT_EQ(walked.state->epoch, 0);
  EXPECT_EQ(walked.state->rulesVersion, 1);
  EXPECT_EQ(walked.state->suite, SuiteId::SUITE_1);
  EXPECT_FALSE(walked.state->revocationPending);
  EXPECT_EQ(toString(walked.verification), "Valid(activeMembers=[" + id(devices().f) + "])");
}

TEST(MembershipWalkTest, AcceptsLogsThatKeepEveryRule) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& c = d.c;
  struct Case {
    const char* name;
    std::function<MembershipLog()> build;
    std::set<std::string> members;
    std::int32_t epoch;
  };
  const Case cases[] = {
      {"base", [] { return base(); }, {id(f), id(a), id(b)}, 0},
      {"rotation by a member",
       [&] {
         return entry(base(), Op::ROTATE, a, a, wrap({&f, &a, &b}));
       },
       {id(f), id(a), id(b)},
       1},
      {"revocation that re-keys",
       [&] {
         return entry(base(), Op::REVOKE, f, b, wrap({&f, &a}));
       },
       {id(f), id(a)},
       1},
      {"member revokes itself",
       [&] {
         return entry(base(), Op::REVOKE, a, a, wrap({&f, &b}));
       },
       {id(f), id(b)},
       1},
      {"founder revokes itself",
       [&] {
         return entry(base(), Op::REVOKE, f, f, wrap({&a, &b}));
       },
       {id(a), id(b)},
       1},
      {"two keyless revocations then one rotation",
       [&] {
         auto log = entry(entry(base(), Op::REVOKE, f, a), Op::REVOKE, f, b);
         return entry(log, Op::ROTATE, f, f, wrap({&f}));
       },
       {id(f)},
       1},
      {"re-adding a revoked device",
       [&] {
         return entry(entry(base(), Op::REVOKE, f, b, wrap({&f, &a})), Op::ADD, f, b);
       },
       {id(f), id(a), id(b)},
       1},
      {"any-member rules let a member add",
       [&] { return entry(anyMember(), Op::ADD, a, c); },
       {id(f), id(a), id(b), id(c)},
       0},
      {"a checkpoint that matches",
       [&] {
         return entry(anyMember(), Op::CHECKPOINT, a, a, checkpointFor(anyMember(), 4, 0, 2, {&f, &a, &b}));
       },
       {id(f), id(a), id(b)},
       0},
      {"founder revokes itself under any-member rules by another",
       [&] {
         return entry(anyMember(), Op::REVOKE, a, f, wrap({&a, &b}));
       },
       {id(a), id(b)},
       1},
  };
  for (const auto& c : cases) {
    const MembershipLog log = c.build();
    const auto walked = log.strictWalk(provider());
    EXPECT_EQ(walked.verification, MembershipVerification(Valid{c.members}))
        << c.name << ": " << toString(walked.verification);
    ASSERT_NE(walked.state, nullptr) << c.name;
    EXPECT_EQ(walked.state->epoch, c.epoch) << c.name;
  }
}

TEST(MembershipWalkTest, RefusesLogsBrokenAtEachRule) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& c = d.c;
  const auto zero = MembershipEntry::genesisPreviousHash();
  const auto duplicateBlob = [&] {
    const Bytes blob = wrap({&f, &a, &b});
    Bytes twice = wrap({&f});
    twice.insert(twice.end(), blob.begin(), blob.end());
    return twice;  // F appears twice
  };
  const auto fakeSuite2Identity = [&] {
    const auto& i = a.identity();
    return DeviceIdentity(SuiteId(2), i.signingKey(), i.x25519Key(), i.kemKey(), i.bindingSignature());
  };
  struct Case {
    const char* name;
    std::function<MembershipLog()> build;
    std::string reason;
    std::int32_t index;
  };
  const Case cases[] = {
      {"genesis with a non-zero previous hash",
       [&] {
         return MembershipLog({testing::signedEntry(provider(), Bytes(32, 1), Op::ADD, f.identity(), {}, f)});
       },
       "Broken hash chain", 0},
      {"later entry off the chain",
       [&] {
         return withEntry(base(), testing::signedEntry(provider(), zero, Op::ADD, c.identity(), {}, f));
       },
       "Broken hash chain", 3},
      {"forged signature",
       [&] {
         const MembershipLog original = base();
         const auto& last = original.entries().back();
         Bytes signature = last.signature();
         signature[2000] ^= 1;
         std::vector<MembershipEntry> entries = original.entries();
         entries.back() = MembershipEntry(last.previousHash(), last.op(), last.subject(), last.wrappedKeys(),
                                          last.signerKey(), signature);
         return MembershipLog(entries);
       },
       "Invalid signature", 2},
      {"forged identity binding",
       [&] {
         const auto& i = c.identity();
         Bytes binding = i.bindingSignature();
         binding[5] ^= 1;
         const DeviceIdentity forged(i.suite(), i.signingKey(), i.x25519Key(), i.kemKey(), binding);
         return base().append(provider(), Op::ADD, forged, std::nullopt, f.signingKeyPair());
       },
       "Invalid device-identity binding", 3},
      {"subject of an unknown suite",
       [&] {
         return base().append(provider(), Op::ADD, fakeSuite2Identity(), std::nullopt, f.signingKeyPair());
       },
       "Unknown identity suite 2", 3},
      {"genesis REVOKE",
       [&] {
         return MembershipLog({testing::signedEntry(provider(), zero, Op::REVOKE, f.identity(), {}, f)});
       },
       "Genesis entry must be ADD", 0},
      {"genesis signed by another key",
       [&] { return MembershipLog({testing::signedEntry(provider(), zero, Op::ADD, f.identity(), {}, a)}); },
       "Genesis entry must self-sign the founder", 0},
      {"signer not a member", [&] { return entry(base(), Op::ADD, c, c); }, "Signer is not an active member",
       3},
      {"member adds under founder rules", [&] { return entry(base(), Op::ADD, a, c); },
       "Only the founding device may add members", 3},
      {"re-adding an active member", [&] { return entry(base(), Op::ADD, f, a); },
       "Re-adding an active member", 3},
      {"member revokes the founder under founder rules",
       [&] {
         return entry(base(), Op::REVOKE, a, f, wrap({&a, &b}));
       },
       "Only the founding device may revoke itself", 3},
      {"revoking a non-member",
       [&] {
         return entry(base(), Op::REVOKE, f, c, wrap({&f, &a, &b}));
       },
       "Revoking a non-member", 3},
      {"revocation still wrapping for the revoked",
       [&] {
         return entry(base(), Op::REVOKE, f, b, wrap({&f, &a, &b}));
       },
       "Revocation must wrap the key for exactly the active members it leaves behind", 3},
      {"rotation for another subject",
       [&] {
         return entry(base(), Op::ROTATE, a, b, wrap({&f, &a, &b}));
       },
       "Rotation subject must be its signer", 3},
      {"rotation without keys", [&] { return entry(base(), Op::ROTATE, a, a); },
       "Rotation must carry wrapped keys", 3},
      {"rotation missing a member",
       [&] {
         return entry(base(), Op::ROTATE, a, a, wrap({&f, &a}));
       },
       "Rotation must wrap the key for exactly the active members it leaves behind", 3},
      {"rotation still addressing a revoked member",
       [&] {
         auto log = entry(base(), Op::REVOKE, f, b);
         return entry(log, Op::ROTATE, f, f, wrap({&f, &a, &b}));
       },
       "Rotation must wrap the key for exactly the active members it leaves behind", 4},
      {"rotation with a duplicate recipient",
       [&] { return entry(base(), Op::ROTATE, a, a, duplicateBlob()); },
       "Rotation carries malformed wrapped keys", 3},
      {"rotation with a malformed blob",
       [&] {
         return entry(base(), Op::ROTATE, a, a, Bytes{1, 2, 3});
       },
       "Rotation carries malformed wrapped keys", 3},
      {"keyless revocation followed by an addition",
       [&] { return entry(entry(base(), Op::REVOKE, f, b), Op::ADD, f, c); },
       "A keyless revocation batch must terminate in its rotation", 4},
      {"log ends in a keyless revocation", [&] { return entry(base(), Op::REVOKE, f, b); },
       "Log ends in an unterminated keyless revocation \xE2\x80\x94 truncated before its rotation", 3},
      {"rules for another subject", [&] { return entry(base(), Op::RULES, f, a, Bytes{2}); },
       "Rules subject must be its signer", 3},
      {"rules by a member", [&] { return entry(base(), Op::RULES, a, a, Bytes{2}); },
       "Only the founding device may change the rules", 3},
      {"rules with two bytes",
       [&] {
         return entry(base(), Op::RULES, f, f, Bytes{2, 0});
       },
       "Rules entry must name one version", 3},
      {"rules without payload", [&] { return entry(base(), Op::RULES, f, f); },
       "Rules entry must name one version", 3},
      {"rules version 0", [&] { return entry(base(), Op::RULES, f, f, Bytes{0}); },
       "Rules may only move forward", 3},
      {"rules version 2 twice", [&] { return entry(anyMember(), Op::RULES, f, f, Bytes{2}); },
       "Rules may only move forward", 4},
      {"rules version 3", [&] { return entry(base(), Op::RULES, f, f, Bytes{3}); }, "Unknown rules version 3",
       3},
      {"rules version 200", [&] { return entry(base(), Op::RULES, f, f, Bytes{200}); },
       "Unknown rules version 200", 3},
      {"checkpoint under founder rules",
       [&] {
         return entry(base(), Op::CHECKPOINT, a, a, checkpointFor(base(), 3, 0, 1, {&f, &a, &b}));
       },
       "Checkpoints need the any-member rules", 3},
      {"checkpoint for another subject",
       [&] {
         return entry(anyMember(), Op::CHECKPOINT, a, b, checkpointFor(anyMember(), 4, 0, 2, {&f, &a, &b}));
       },
       "Checkpoint subject must be its signer", 4},
      {"checkpoint one epoch ahead",
       [&] {
         return entry(anyMember(), Op::CHECKPOINT, a, a, checkpointFor(anyMember(), 4, 1, 2, {&f, &a, &b}));
       },
       "Checkpoint disagrees with the history before it", 4},
      {"checkpoint missing a member",
       [&] {
         return entry(anyMember(), Op::CHECKPOINT, a, a, checkpointFor(anyMember(), 4, 0, 2, {&f, &a}));
       },
       "Checkpoint disagrees with the history before it", 4},
      {"checkpoint with a trailing byte",
       [&] {
         Bytes payload = checkpointFor(anyMember(), 4, 0, 2, {&f, &a, &b});
         payload.push_back(0);
         return entry(anyMember(), Op::CHECKPOINT, a, a, payload);
       },
       "Checkpoint payload does not parse", 4},
      {"checkpoint without payload", [&] { return entry(anyMember(), Op::CHECKPOINT, a, a); },
       "Checkpoint payload does not parse", 4},
      {"upgrade to the same suite",
       [&] {
         return entry(base(), Op::SUITE_UPGRADE, a, a,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(1)}.serialise());
       },
       "Suite transitions are monotonic \xE2\x80\x94 downgrade or same-suite upgrade rejected", 3},
      {"upgrade to an unregistered suite",
       [&] {
         return entry(base(), Op::SUITE_UPGRADE, a, a,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(2)}.serialise());
       },
       "Suite upgrade targets an unknown suite", 3},
      {"upgrade payload of version 2",
       [&] {
         Bytes payload = SuiteUpgradePayload{{}, 1, SuiteId(1), SuiteId(1)}.serialise();
         payload[4] = 2;
         return entry(base(), Op::SUITE_UPGRADE, a, a, payload);
       },
       "Suite upgrade carries a malformed payload", 3},
      {"upgrade without payload", [&] { return entry(base(), Op::SUITE_UPGRADE, a, a); },
       "Suite upgrade is missing its payload", 3},
      {"upgrade for another subject",
       [&] {
         return entry(base(), Op::SUITE_UPGRADE, a, b,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(1)}.serialise());
       },
       "Suite upgrade subject must be its signer", 3},
  };
  for (const auto& c : cases) {
    const MembershipVerification v = verdict(c.build());
    EXPECT_EQ(v, MembershipVerification(Invalid{c.reason, c.index})) << c.name << ": " << toString(v);
  }
  EXPECT_EQ(verdict(MembershipLog()), MembershipVerification(Invalid{"Empty log has no genesis entry", 0}));
  const MembershipLog suite2Genesis(
      {MembershipEntry(zero, Op::ADD, fakeSuite2Identity(), std::nullopt, Bytes(1984, 0), Bytes(3373, 0))});
  EXPECT_EQ(verdict(suite2Genesis), MembershipVerification(Invalid{"Unknown founding suite 2", 0}));
}

TEST(MembershipWalkTest, SuiteUpgradesFollowTheirRules) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& r = twoSuites();
  const suite::ProtocolSuite& s2 = r.require(SuiteId(2));
  const auto upgrade = [&](SuiteId from, SuiteId to, std::int32_t epoch, Bytes keys) {
    return entry(base(), Op::SUITE_UPGRADE, a, a,
                 SuiteUpgradePayload{std::move(keys), epoch, from, to}.serialise(), r);
  };
  const MembershipLog upgraded = upgrade(SuiteId(1), SuiteId(2), 1, wrap({&f, &a, &b}, s2));
  const auto walked = upgraded.strictWalk(provider(), ProtocolNamespace::defaultNamespace(), r);
  EXPECT_TRUE(isValid(walked.verification)) << toString(walked.verification);
  ASSERT_NE(walked.state, nullptr);
  EXPECT_EQ(walked.state->suite, SuiteId(2));
  EXPECT_EQ(walked.state->epoch, 1);
  EXPECT_EQ(upgraded.currentEraSuite(r).id(), SuiteId(2));
  EXPECT_EQ(base().currentEraSuite(r).id(), SuiteId(1));
  // Later entries are signed in the new era and still verify; the log reads back the same.
  const MembershipLog after = entry(upgraded, Op::ROTATE, b, b, wrap({&f, &a, &b}, s2), r);
  EXPECT_TRUE(isValid(verdict(after, r))) << toString(verdict(after, r));
  EXPECT_EQ(MembershipLog::deserialise(after.serialise(), r).serialise(), after.serialise());

  const struct {
    const char* name;
    MembershipLog log;
    std::string reason;
  } cases[] = {
      {"wrong current suite", upgrade(SuiteId(2), SuiteId(3), 1, wrap({&f, &a, &b}, s2)),
       "Suite upgrade names the wrong current suite"},
      {"unknown target", upgrade(SuiteId(1), SuiteId(3), 1, wrap({&f, &a, &b}, s2)),
       "Suite upgrade targets an unknown suite"},
      {"transition epoch off the chain", upgrade(SuiteId(1), SuiteId(2), 2, wrap({&f, &a, &b}, s2)),
       "Suite upgrade transition epoch does not match the chain"},
      {"malformed keys", upgrade(SuiteId(1), SuiteId(2), 1, Bytes{9}),
       "Suite upgrade carries malformed wrapped keys"},
      {"keys for too few", upgrade(SuiteId(1), SuiteId(2), 1, wrap({&f, &a}, s2)),
       "Suite upgrade must wrap the key for exactly the active members"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.log, r), MembershipVerification(Invalid{c.reason, 3})) << c.name;
  }
  // A downgrade after the upgrade is refused.
  const MembershipLog down =
      entry(upgraded, Op::SUITE_UPGRADE, a, a,
            SuiteUpgradePayload{wrap({&f, &a, &b}), 2, SuiteId(2), SuiteId(1)}.serialise(), r);
  EXPECT_EQ(verdict(down, r),
            MembershipVerification(Invalid{
                "Suite transitions are monotonic \xE2\x80\x94 downgrade or same-suite upgrade rejected", 4}));
}

TEST(MembershipWalkTest, AContextHoldsAtMostSixtyFourMembers) {
  const Devices& d = devices();
  MembershipLog log = testing::genesisLog(provider(), d.f);
  std::vector<DeviceKeys> extra;
  for (int i = 0; i < 64; ++i) extra.push_back(testing::makeDevice(provider()));
  for (int i = 0; i < 63; ++i) log = entry(log, Op::ADD, d.f, extra[i]);
  EXPECT_TRUE(isValid(verdict(log)));
  EXPECT_EQ(verdict(entry(log, Op::ADD, d.f, extra[63])),
            MembershipVerification(Invalid{"A context holds at most 64 active members", 64}));
  std::vector<DeviceIdentity> remaining;
  remaining.push_back(d.f.identity());
  for (int i = 1; i < 63; ++i) remaining.push_back(extra[i].identity());
  const Bytes keys = WrappedKeys::wrapFor(provider(), suite::Suite1::instance(), remaining, Bytes(32, 1));
  const MembershipLog afterRevoke = entry(log, Op::REVOKE, d.f, extra[0], keys);
  EXPECT_TRUE(isValid(verdict(entry(afterRevoke, Op::ADD, d.f, extra[63]))));
}

TEST(MembershipWalkTest, TheCacheResumesFromTheLongestVerifiedPrefix) {
  VerifiedPrefixes::instance().clear();
  CountingProvider counting;
  const auto& ns = ProtocolNamespace::defaultNamespace();
  const MembershipLog log = base();
  const auto cold = log.strictWalk(counting, ns, registry());
  EXPECT_EQ(counting.verifications.load(), 6);  // binding and signature of three entries

  counting.verifications = 0;
  const auto warm = log.strictWalk(counting, ns, registry());
  EXPECT_EQ(warm.verification, cold.verification);
  EXPECT_EQ(counting.verifications.load(), 0);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->size(), 1u);

  const MembershipLog longer =
      entry(log, Op::ROTATE, devices().a, devices().a, wrap({&devices().f, &devices().a, &devices().b}));
  counting.verifications = 0;
  EXPECT_TRUE(isValid(longer.strictWalk(counting, ns, registry()).verification));
  EXPECT_EQ(counting.verifications.load(), 2);  // only the new entry

  // Another resolver object or another namespace never uses these states.
  testing::TwoSuiteResolver other;
  counting.verifications = 0;
  EXPECT_TRUE(isValid(longer.strictWalk(counting, ns, other).verification));
  EXPECT_EQ(counting.verifications.load(), 8);
  EXPECT_EQ(longer.strictWalk(provider(), ProtocolNamespace("other"), registry()).verification,
            MembershipVerification(Invalid{"Invalid device-identity binding", 0}));
}

TEST(MembershipWalkTest, ATruncatedBatchIsRememberedAndResumedByItsRotation) {
  VerifiedPrefixes::instance().clear();
  const Devices& d = devices();
  const MembershipLog open = entry(base(), Op::REVOKE, d.f, d.b);
  const auto walked = open.strictWalk(provider());
  ASSERT_NE(walked.state, nullptr);
  EXPECT_TRUE(walked.state->revocationPending);
  CountingProvider counting;
  const MembershipLog closed = entry(open, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a}));
  const auto resumed = closed.strictWalk(counting, ProtocolNamespace::defaultNamespace(), registry());
  EXPECT_EQ(resumed.verification, MembershipVerification(Valid{{id(d.f), id(d.a)}}));
  EXPECT_EQ(counting.verifications.load(), 2);
  EXPECT_EQ(resumed.state->epoch, 1);
}

// The presence flag of a payload is covered by neither the signature nor the chain hash, yet a
// revocation with an empty payload re-keys (for nobody) while one without opens a batch. The
// cache must tell the two apart, or a cached verdict would differ from a cold one.
TEST(MembershipWalkTest, CachedVerdictsEqualColdOnesForAbsentAndEmptyPayloads) {
  const Devices& d = devices();
  const MembershipLog genesis = testing::genesisLog(provider(), d.f);
  const MembershipLog absent = entry(genesis, Op::REVOKE, d.f, d.f);
  const auto& revoke = absent.entries().back();
  const MembershipLog empty =
      withEntry(genesis, MembershipEntry(revoke.previousHash(), revoke.op(), revoke.subject(), Bytes{},
                                         revoke.signerKey(), revoke.signature()));
  ASSERT_EQ(revoke.chainHash(provider(), ProtocolNamespace::defaultNamespace()),
            empty.entries().back().chainHash(provider(), ProtocolNamespace::defaultNamespace()));

  VerifiedPrefixes::instance().clear();
  const MembershipVerification coldAbsent = verdict(absent);
  VerifiedPrefixes::instance().clear();
  const MembershipVerification coldEmpty = verdict(empty);
  EXPECT_EQ(
      coldAbsent,
      MembershipVerification(Invalid{
          "Log ends in an unterminated keyless revocation \xE2\x80\x94 truncated before its rotation", 1}));
  EXPECT_EQ(coldEmpty, MembershipVerification(Valid{}));

  VerifiedPrefixes::instance().clear();
  EXPECT_EQ(verdict(absent), coldAbsent);
  EXPECT_EQ(verdict(empty), coldEmpty);
  EXPECT_EQ(verdict(absent), coldAbsent);
  EXPECT_EQ(verdict(empty), coldEmpty);
}

TEST(MembershipWalkTest, WarmVerdictsEqualColdVerdictsAcrossRelatedLogs) {
  const Devices& d = devices();
  const MembershipLog rotated = entry(base(), Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b}));
  const MembershipLog open = entry(rotated, Op::REVOKE, d.f, d.b);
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
    cold.push_back(verdict(log));
  }
  VerifiedPrefixes::instance().clear();
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(verdict(logs[i]), cold[i]) << i;
    for (std::size_t i = logs.size(); i-- > 0;) EXPECT_EQ(verdict(logs[i]), cold[i]) << i;
  }
}

TEST(MembershipWalkTest, RuleViolationsAreLoggedOnlyWhereTheyShouldBe) {
  const Devices& d = devices();
  testing::SinkScope scope;
  VerifiedPrefixes::instance().clear();
  verdict(entry(base(), Op::ADD, d.a, d.c));  // a rights violation: logged
  verdict(withEntry(base(), testing::signedEntry(provider(), MembershipEntry::genesisPreviousHash(), Op::ADD,
                                                 d.c.identity(), {}, d.f)));  // a broken chain: not logged
  verdict(
      entry(anyMember(), Op::CHECKPOINT, d.a, d.a, checkpointFor(anyMember(), 4, 7, 2, {&d.f, &d.a, &d.b})));
  EXPECT_EQ(scope.sink->messages(),
            (std::vector<std::string>{
                "KivMembership log invalid at entry 3: Only the founding device may add members",
                "KivMembership log invalid at entry 4: checkpoint disagrees with the history before it"}));
}

TEST(MembershipWalkTest, TheCacheKeepsTheNewestSixtyFourStates) {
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
  EXPECT_EQ(remembered->front().state->head, head(logs.back()));
  EXPECT_EQ(remembered->back().state->head, head(logs[2]));
  // Walking an old one again moves its state to the front without a second copy.
  verdict(logs[10]);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->size(), 64u);
  EXPECT_EQ(VerifiedPrefixes::instance().remembered()->front().state->head, head(logs[10]));
}

TEST(MembershipWalkTest, ConcurrentWalksShareTheCacheSafely) {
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
        const std::size_t i = static_cast<std::size_t>(t + round) % logs.size();
        if (round == 3 && t == 0) VerifiedPrefixes::instance().clear();
        if (!(verdict(logs[i]) == expected[i])) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(VerifiedPrefixes::instance().remembered()->size(), VerifiedPrefixes::kCapacity);
}

TEST(MembershipWalkTest, VerdictsHaveValueSemanticsAndTextForms) {
  const Invalid invalid{"Broken hash chain", 3};
  EXPECT_EQ(invalid.toString(), "Invalid(reason=Broken hash chain, entryIndex=3)");
  EXPECT_EQ(std::hash<Invalid>{}(invalid), std::hash<Invalid>{}(Invalid{"Broken hash chain", 3}));
  EXPECT_NE(MembershipVerification(invalid), MembershipVerification(Invalid{"Broken hash chain", 2}));
  EXPECT_EQ(Valid({{"b", "a"}}).toString(), "Valid(activeMembers=[a, b])");
  EXPECT_EQ(std::hash<Valid>{}(Valid{{"a", "b"}}), std::hash<Valid>{}(Valid{{"b", "a"}}));
}

}  // namespace
}  // namespace vostrelle::kiv::membership
