/*
 * Tests the strict walk over a membership log. A walk either accepts the log, reporting the active
 * member set and a walk state (epoch, rules version, suite, pending-revocation flag), or refuses
 * it with an Invalid verdict that names a reason and the index of the first offending entry.
 * Table-driven tests build logs from shared fixtures such as base(), anyMember(), entry() and
 * wrap(), walk them, and compare the verdicts. Further tests cover suite upgrades under a resolver
 * that knows two suites, the 64-member cap, which refusals are written to the debug log, and the
 * value and text forms of verdicts.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"
#include "diagnostics/test_support.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/membership/membership_test_logs.h"
#include "kiv/membership/verified_prefixes.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using identity::DeviceIdentity;
using identity::DeviceKeys;
using suite::SuiteId;
using Op = MembershipOp;
using namespace test_logs;

// A single static instance shared by the whole process. Walks that reuse the same object can
// resume from cached prefix states, because the cache ties each state to the resolver object of
// its walk.
const testing::TwoSuiteResolver& twoSuites() {
  static const testing::TwoSuiteResolver instance;
  return instance;
}

// Builds a serialised checkpoint payload that claims the given entry index, epoch, rules version
// and member set. It is anchored to the genesis entry's chain hash and the founder's signing key,
// and the walk compares its claims with the history before the checkpoint entry.
Bytes checkpointFor(const MembershipLog& log, std::int32_t index, std::int32_t epoch, std::int32_t rules,
                    const std::vector<const DeviceKeys*>& members) {
  std::map<std::string, Bytes> identities;
  // Keyed by device id, so the order of members does not matter and listing the same device twice
  // yields one identity.
  for (const auto* m : members) identities[id(*m)] = m->identity().serialise();
  // front() needs a non-empty log; every caller here passes base() or anyMember().
  const auto& genesis = log.entries().front();
  return CheckpointPayload::of(genesis.chainHash(provider(), ProtocolNamespace::defaultNamespace()),
                               genesis.subject().signingKey(), identities, index, epoch, rules, 1)
      .serialise();
}

// A lone genesis entry makes the founder the only member, at epoch 0, rules version 1 and suite 1,
// with no revocation pending.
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

// Each case must pass the walk; the test then checks the active set and the epoch. Epochs count
// re-keyings: a rotation or a revocation that carries keys moves 0 to 1, while an ADD leaves the
// epoch where it was.
TEST(MembershipWalkTest, AcceptsLogsThatKeepEveryRule) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& c = d.c;
  struct Case {
    const char* name;
    // The builder runs inside the loop, so each case gets a fresh log.
    std::function<MembershipLog()> build;
    std::set<std::string> members;
    std::int32_t epoch;
  };
  const Case cases[] = {
      {"base", [] { return base(); }, {id(f), id(a), id(b)}, 0},
      {"rotation by a member",
       [&] {
         // The rotation is signed by its own subject a and wraps the new key for all three active
         // members; the epoch goes from 0 to 1.
         return entry(base(), Op::ROTATE, a, a, wrap({&f, &a, &b}));
       },
       {id(f), id(a), id(b)},
       1},
      {"revocation that re-keys",
       [&] {
         // Revoking b wraps the new key for exactly the two members left, f and a.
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
         // Under founder rules the founder may revoke itself, as long as the key is re-wrapped for
         // the members who remain.
         return entry(base(), Op::REVOKE, f, f, wrap({&a, &b}));
       },
       {id(a), id(b)},
       1},
      {"two keyless revocations then one rotation",
       [&] {
         // Two revocations without keys open a batch, and the rotation that closes it wraps for f
         // alone. The epoch advances once, to 1, not once per entry.
         auto log = entry(entry(base(), Op::REVOKE, f, a), Op::REVOKE, f, b);
         return entry(log, Op::ROTATE, f, f, wrap({&f}));
       },
       {id(f)},
       1},
      {"re-adding a revoked device",
       [&] {
         // The ADD carries no keys and leaves the epoch at 1, the value set by the revocation.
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
         // The checkpoint claims entry index 4, epoch 0, rules version 2 and members f, a and b,
         // which matches what the walk has seen. It is accepted and the epoch stays at 0.
         return entry(anyMember(), Op::CHECKPOINT, a, a, checkpointFor(anyMember(), 4, 0, 2, {&f, &a, &b}));
       },
       {id(f), id(a), id(b)},
       0},
      {"founder revokes itself under any-member rules by another",
       [&] {
         // Under any-member rules a member other than the founder may revoke it; the same entry
         // under founder rules is refused in the next test.
         return entry(anyMember(), Op::REVOKE, a, f, wrap({&a, &b}));
       },
       {id(a), id(b)},
       1},
  };
  for (const auto& kase : cases) {
    const MembershipLog log = kase.build();
    const auto walked = log.strictWalk(provider());
    // The case name and the verdict text are streamed so a failing case can be identified.
    EXPECT_EQ(walked.verification, MembershipVerification(Valid{kase.members}))
        << kase.name << ": " << toString(walked.verification);
    // ASSERT ends the test here, so a null state is never dereferenced on the next line.
    ASSERT_NE(walked.state, nullptr) << kase.name;
    EXPECT_EQ(walked.state->epoch, kase.epoch) << kase.name;
  }
}

// Each case breaks exactly one rule. The verdict must give that rule's reason and the index of the
// first bad entry; base() holds three entries, so a single appended entry lands at index 3.
TEST(MembershipWalkTest, RefusesLogsBrokenAtEachRule) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& c = d.c;
  const auto zero = MembershipEntry::genesisPreviousHash();
  // Puts a one-recipient blob for f in front of a blob for f, a and b, so f is listed twice. The
  // walk reports this as malformed rather than as a wrong recipient set.
  const auto duplicateBlob = [&] {
    const Bytes blob = wrap({&f, &a, &b});
    Bytes twice = wrap({&f});
    twice.insert(twice.end(), blob.begin(), blob.end());
    return twice;  // F appears twice
  };
  // Reuses a's keys and binding signature but claims suite 2, which the default resolver does not
  // know.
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
         // A genesis entry whose previous hash is not the genesis value breaks the chain at index
         // 0.
         return MembershipLog({testing::signedEntry(provider(), Bytes(32, 1), Op::ADD, f.identity(), {}, f)});
       },
       "Broken hash chain", 0},
      {"later entry off the chain",
       [&] {
         // This entry links to the genesis previous hash instead of base()'s head, so the chain
         // breaks at index 3.
         return withEntry(base(), testing::signedEntry(provider(), zero, Op::ADD, c.identity(), {}, f));
       },
       "Broken hash chain", 3},
      {"forged signature",
       [&] {
         const MembershipLog original = base();
         const auto& last = original.entries().back();
         Bytes signature = last.signature();
         // Flips one bit of the last entry's signature. The rebuilt entry keeps every other field,
         // so only the signature check fails, at index 2.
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
         // append signs with f, so the entry signature is good and only the subject's binding
         // check fails.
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
         // A genesis entry must be an ADD, whatever its signature.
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
         // Under founder rules only f may revoke f.
         return entry(base(), Op::REVOKE, a, f, wrap({&a, &b}));
       },
       "Only the founding device may revoke itself", 3},
      {"revoking a non-member",
       [&] {
         // c was never added, so there is nothing to revoke.
         return entry(base(), Op::REVOKE, f, c, wrap({&f, &a, &b}));
       },
       "Revoking a non-member", 3},
      {"revocation still wrapping for the revoked",
       [&] {
         // The revoked b is still among the recipients of the new key.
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
         // The keyless revocation at index 3 opens a batch; the rotation at index 4 still wraps
         // for b, so it fails at 4.
         auto log = entry(base(), Op::REVOKE, f, b);
         return entry(log, Op::ROTATE, f, f, wrap({&f, &a, &b}));
       },
       "Rotation must wrap the key for exactly the active members it leaves behind", 4},
      {"rotation with a duplicate recipient",
       [&] { return entry(base(), Op::ROTATE, a, a, duplicateBlob()); },
       "Rotation carries malformed wrapped keys", 3},
      {"rotation with a malformed blob",
       [&] {
         // Three bytes do not parse as a wrapped-key blob.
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
         // A RULES payload must be exactly one byte. Both two bytes and a missing payload (the
         // next case) fail with the same reason.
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
         // base() runs under rules version 1, so the checkpoint is refused before its payload
         // matters.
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
         // The claimed epoch 1 differs from the chain's epoch 0. In the next case the member set
         // lacks b.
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
         // One trailing byte is enough to make the payload fail to parse.
         Bytes payload = checkpointFor(anyMember(), 4, 0, 2, {&f, &a, &b});
         payload.push_back(0);
         return entry(anyMember(), Op::CHECKPOINT, a, a, payload);
       },
       "Checkpoint payload does not parse", 4},
      {"checkpoint without payload", [&] { return entry(anyMember(), Op::CHECKPOINT, a, a); },
       "Checkpoint payload does not parse", 4},
      {"upgrade to the same suite",
       [&] {
         // Going from suite 1 to suite 1 is not a forward move and is refused as non-monotonic.
         return entry(base(), Op::SUITE_UPGRADE, a, a,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(1)}.serialise());
       },
       "Suite transitions are monotonic \xE2\x80\x94 downgrade or same-suite upgrade rejected", 3},
      {"upgrade to an unregistered suite",
       [&] {
         // Suite 2 is unknown to the default resolver.
         return entry(base(), Op::SUITE_UPGRADE, a, a,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(2)}.serialise());
       },
       "Suite upgrade targets an unknown suite", 3},
      {"upgrade payload of version 2",
       [&] {
         Bytes payload = SuiteUpgradePayload{{}, 1, SuiteId(1), SuiteId(1)}.serialise();
         // Rewrites byte 4 of the serialised payload to 2, which the parser refuses as malformed.
         payload[4] = 2;
         return entry(base(), Op::SUITE_UPGRADE, a, a, payload);
       },
       "Suite upgrade carries a malformed payload", 3},
      {"upgrade without payload", [&] { return entry(base(), Op::SUITE_UPGRADE, a, a); },
       "Suite upgrade is missing its payload", 3},
      {"upgrade for another subject",
       [&] {
         // The subject is b but the signer is a.
         return entry(base(), Op::SUITE_UPGRADE, a, b,
                      SuiteUpgradePayload{wrap({&f, &a, &b}), 1, SuiteId(1), SuiteId(1)}.serialise());
       },
       "Suite upgrade subject must be its signer", 3},
  };
  for (const auto& kase : cases) {
    const MembershipVerification v = verdict(kase.build());
    EXPECT_EQ(v, MembershipVerification(Invalid{kase.reason, kase.index}))
        << kase.name << ": " << toString(v);
  }
  // An empty log has no genesis entry and is refused at index 0.
  EXPECT_EQ(verdict(MembershipLog()), MembershipVerification(Invalid{"Empty log has no genesis entry", 0}));
  // This genesis has zero-filled signer key and signature bytes, yet the expected verdict is the
  // unknown founding suite rather than a signature failure.
  const MembershipLog suite2Genesis(
      {MembershipEntry(zero, Op::ADD, fakeSuite2Identity(), std::nullopt, Bytes(1984, 0), Bytes(3373, 0))});
  EXPECT_EQ(verdict(suite2Genesis), MembershipVerification(Invalid{"Unknown founding suite 2", 0}));
}

// Entries are built and walked with the two-suite resolver r, in which suite 2 is registered.
TEST(MembershipWalkTest, SuiteUpgradesFollowTheirRules) {
  const Devices& d = devices();
  const auto& f = d.f;
  const auto& a = d.a;
  const auto& b = d.b;
  const auto& r = twoSuites();
  const suite::ProtocolSuite& s2 = r.require(SuiteId(2));
  // Appends a SUITE_UPGRADE by a to base(), carrying wrapped keys, the transition epoch and the
  // from and to suites.
  const auto upgrade = [&](SuiteId from, SuiteId to, std::int32_t epoch, Bytes keys) {
    return entry(base(), Op::SUITE_UPGRADE, a, a,
                 SuiteUpgradePayload{std::move(keys), epoch, from, to}.serialise(), r);
  };
  // A correct upgrade: from suite 1 to 2 at epoch 1, with keys wrapped under suite 2 for all three
  // members. The epoch goes from 0 to 1.
  const MembershipLog upgraded = upgrade(SuiteId(1), SuiteId(2), 1, wrap({&f, &a, &b}, s2));
  const auto walked = upgraded.strictWalk(provider(), ProtocolNamespace::defaultNamespace(), r);
  EXPECT_TRUE(isValid(walked.verification)) << toString(walked.verification);
  ASSERT_NE(walked.state, nullptr);
  EXPECT_EQ(walked.state->suite, SuiteId(2));
  EXPECT_EQ(walked.state->epoch, 1);
  // currentEraSuite reads the era from the log itself: the upgraded log is in suite 2 and base()
  // is still in suite 1.
  EXPECT_EQ(upgraded.currentEraSuite(r).id(), SuiteId(2));
  EXPECT_EQ(base().currentEraSuite(r).id(), SuiteId(1));
  // Later entries are signed in the new era and still verify; the log reads back the same.
  const MembershipLog after = entry(upgraded, Op::ROTATE, b, b, wrap({&f, &a, &b}, s2), r);
  EXPECT_TRUE(isValid(verdict(after, r))) << toString(verdict(after, r));
  // Deserialising with r and serialising again must give back the same bytes.
  EXPECT_EQ(MembershipLog::deserialise(after.serialise(), r).serialise(), after.serialise());

  // Each case breaks one upgrade rule at index 3. The from suite must be the current one (1), the
  // target must be registered (3 is not), the epoch must be the next one (1, not 2), and the keys
  // must parse and cover f, a and b.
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
  // Going from suite 2 back to 1 at index 4 is refused even though suite 1 is known.
  EXPECT_EQ(verdict(down, r),
            MembershipVerification(Invalid{
                "Suite transitions are monotonic \xE2\x80\x94 downgrade or same-suite upgrade rejected", 4}));
}

// The genesis entry plus 63 ADDs gives exactly 64 active members, at indexes 0 to 63. The next
// ADD, at index 64, is refused.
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
  // The remaining set is f plus extra[1] to extra[62], the 63 members left after extra[0] is
  // revoked.
  for (int i = 1; i < 63; ++i) remaining.push_back(extra[i].identity());
  // Wraps a fixed 32-byte key for exactly those 63 members, so the revocation is valid. That frees
  // a seat for extra[63].
  const Bytes keys = WrappedKeys::wrapFor(provider(), suite::Suite1::instance(), remaining, Bytes(32, 1));
  const MembershipLog afterRevoke = entry(log, Op::REVOKE, d.f, extra[0], keys);
  EXPECT_TRUE(isValid(verdict(entry(afterRevoke, Op::ADD, d.f, extra[63]))));
}

TEST(MembershipWalkTest, RuleViolationsAreLoggedOnlyWhereTheyShouldBe) {
  const Devices& d = devices();
  test::RecordedLog recorded;
  // Clearing the cache makes each walk run in full, so every refusal is reached and can be logged.
  VerifiedPrefixes::instance().clear();
  verdict(entry(base(), Op::ADD, d.a, d.c));  // a rights violation: logged
  verdict(withEntry(base(), testing::signedEntry(provider(), MembershipEntry::genesisPreviousHash(), Op::ADD,
                                                 d.c.identity(), {}, d.f)));  // a broken chain: not logged
  // The checkpoint claims epoch 7 at index 4 and disagrees with the history. The expected log line
  // shows that this logged text differs from the verdict reason in case.
  verdict(
      entry(anyMember(), Op::CHECKPOINT, d.a, d.a, checkpointFor(anyMember(), 4, 7, 2, {&d.f, &d.a, &d.b})));
  EXPECT_EQ(
      recorded.lines(),
      (std::vector<std::string>{
          "DEBUG KivMembership log invalid at entry 3: Only the founding device may add members",
          "DEBUG KivMembership log invalid at entry 4: checkpoint disagrees with the history before it"}));
}

// Equal content gives equal verdicts and equal hashes. The entry index takes part in equality, and
// a Valid member set prints and hashes the same whatever order it was given in.
TEST(MembershipWalkTest, VerdictsHaveValueSemanticsAndTextForms) {
  const Invalid invalid{"Broken hash chain", 3};
  EXPECT_EQ(invalid.toString(), "Invalid(reason=Broken hash chain, entryIndex=3)");
  EXPECT_EQ(std::hash<Invalid>{}(invalid), std::hash<Invalid>{}(Invalid{"Broken hash chain", 3}));
  EXPECT_NE(MembershipVerification(invalid), MembershipVerification(Invalid{"Broken hash chain", 2}));
  // Members given as b, a print in sorted order as a, b.
  EXPECT_EQ(Valid({{"b", "a"}}).toString(), "Valid(activeMembers=[a, b])");
  EXPECT_EQ(std::hash<Valid>{}(Valid{{"a", "b"}}), std::hash<Valid>{}(Valid{{"b", "a"}}));
}

}  // namespace
}  // namespace vostrelle::kiv::membership
