#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/test_support.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/test_support.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/membership_test_logs.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership {
namespace {

using identity::DeviceIdentity;
using identity::DeviceKeys;
using Op = MembershipOp;
using namespace test_logs;

// The same log with the payload-presence flag of one entry flipped (absent <-> present but empty);
// neither the signature nor the chain hash covers it, so both logs verify.
MembershipLog withFlagFlipped(const MembershipLog& log, std::size_t index) {
  std::vector<MembershipEntry> entries = log.entries();
  const MembershipEntry& e = entries[index];
  std::optional<Bytes> flipped = e.wrappedKeys() ? std::nullopt : std::optional<Bytes>(Bytes{});
  entries[index] = MembershipEntry(e.previousHash(), e.op(), e.subject(), std::move(flipped), e.signerKey(),
                                   e.signature());
  return MembershipLog(std::move(entries));
}

const Reconciliation& reconciliationOf(const ForkResolution& r) {
  return std::get<NotForked>(r.value).reconciliation;
}

TEST(MembershipChangesTest, AppendChainsAndSignsUnderTheCurrentSuite) {
  const Devices& d = devices();
  const MembershipLog log = entry(base(), Op::ADD, d.f, d.c);
  ASSERT_EQ(log.entries().size(), 4u);
  EXPECT_EQ(base().entries().size(), 3u);  // the original is unchanged
  EXPECT_EQ(log.entries()[3].previousHash(),
            base().entries()[2].chainHash(provider(), ProtocolNamespace::defaultNamespace()));
  EXPECT_EQ(log.entries()[3].signerKey(), d.f.identity().signingKey());
  EXPECT_TRUE(isValid(log.strictWalk(provider()).verification));
  EXPECT_THROW(
      MembershipLog().append(provider(), Op::ADD, d.f.identity(), std::nullopt, d.f.signingKeyPair()),
      StateError);
}

TEST(MembershipChangesTest, ActiveIdentitiesReplayAdditionsAndRevocations) {
  const Devices& d = devices();
  MembershipLog log = entry(base(), Op::REVOKE, d.f, d.a, wrap({&d.f, &d.b}));
  log = entry(log, Op::ADD, d.f, d.a);
  const auto active = log.activeIdentities(provider());
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].signingKey(), d.f.identity().signingKey());
  EXPECT_EQ(active[1].signingKey(), d.b.identity().signingKey());
  EXPECT_EQ(active[2].signingKey(), d.a.identity().signingKey());  // re-added, so last
}

TEST(MembershipChangesTest, RotateWrapsForTheVerifiedMembersOnly) {
  const Devices& d = devices();
  const MembershipLog rotated = base().rotate(provider(), Bytes(32, 0x31), d.a);
  EXPECT_TRUE(isValid(rotated.strictWalk(provider()).verification));
  const auto& blob = rotated.entries().back().wrappedKeys();
  ASSERT_TRUE(blob.has_value());
  for (const DeviceKeys* member : {&d.f, &d.a, &d.b}) {
    EXPECT_EQ(WrappedKeys::unwrapFor(provider(), suite::Suite1::instance(), *blob, *member),
              SecretBytes(32, 0x31));
  }
  EXPECT_FALSE(WrappedKeys::unwrapFor(provider(), suite::Suite1::instance(), *blob, d.c).has_value());

  const MembershipLog broken = entry(base(), Op::ADD, d.a, d.c);  // founder rules: refused
  EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { broken.rotate(provider(), Bytes(32, 1), d.f); }),
            "Refusing to wrap a context key for an unverified membership log: "
            "Invalid(reason=Only the founding device may add members, entryIndex=3)");
  // A log that fork resolution marked as verified is wrapped for its replayed members unwalked.
  const MembershipLog marked(broken.entries(), true);
  const MembershipLog forced = marked.rotate(provider(), Bytes(32, 1), d.f);
  const auto recipients =
      WrappedKeys::recipientsOrNull(suite::Suite1::instance(), *forced.entries().back().wrappedKeys());
  EXPECT_EQ(recipients, (std::vector<std::string>{id(d.f), id(d.a), id(d.b), id(d.c)}));
  EXPECT_TRUE(forced.forkResolved());
}

TEST(ForkResolutionTest, LogsThatHaveNotForkedAreReported) {
  const Devices& d = devices();
  const MembershipLog longer = entry(base(), Op::ADD, d.f, d.c);
  const MembershipLog otherGenesis = testing::genesisLog(provider(), d.a);
  const MembershipLog original = base();
  std::vector<MembershipEntry> entries = longer.entries();
  const auto& last = longer.entries().back();
  Bytes signature = last.signature();
  signature[100] ^= 1;
  entries.back() = MembershipEntry(last.previousHash(), last.op(), last.subject(), last.wrappedKeys(),
                                   last.signerKey(), signature);
  const MembershipLog forged(entries);
  const MembershipLog flippedGenesis = withFlagFlipped(original, 0);

  const struct {
    const char* name;
    const MembershipLog& ours;
    const MembershipLog& theirs;
    Reconciliation expected;
  } cases[] = {
      {"same", original, original, Same{}},
      {"they extend us", original, longer, TheyExtendUs{}},
      {"we extend them", longer, original, WeExtendThem{}},
      {"unrelated", original, otherGenesis, Unrelated{}},
      {"payload flag flipped on the genesis entry", original, flippedGenesis, Unrelated{}},
      {"broken signature on their side", original, forged, InvalidBranch{}},
      {"broken signature on our side", forged, original, InvalidBranch{}},
  };
  for (const auto& c : cases) {
    const ForkResolution r = c.ours.resolveFork(provider(), c.theirs, d.f);
    ASSERT_TRUE(std::holds_alternative<NotForked>(r.value)) << c.name;
    EXPECT_EQ(reconciliationOf(r), c.expected) << c.name << ": " << toString(reconciliationOf(r));
  }
  EXPECT_EQ(toString(Reconciliation(TheyExtendUs{})), "TheyExtendUs");
  EXPECT_EQ(toString(Reconciliation(Forked{3, true, {"b", "a"}})),
            "Forked(sharedPrefix=3, theirsWins=true, revokedMembers=[a, b])");
  EXPECT_EQ(Forked({3, true, {"b", "a"}}), Forked({3, true, {"a", "b"}}));
  EXPECT_EQ(std::hash<Forked>{}(Forked{3, true, {"b", "a"}}),
            std::hash<Forked>{}(Forked{3, true, {"a", "b"}}));
}

// Every fork is resolved from both sides; both must pick the same winning branch.
TEST(ForkResolutionTest, BothSidesOfEveryForkPickTheSameWinner) {
  const Devices& d = devices();
  const MembershipLog& b0 = base();
  const struct {
    const char* name;
    MembershipLog left;
    MembershipLog right;
    bool leftWins;  // when known from the rules alone; otherwise decided by the heads
    bool byHead;
  } forks[] = {
      {"more revocations beat a longer branch", entry(b0, Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a})),
       entry(entry(b0, Op::ADD, d.f, d.c), Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b, &d.c})), true,
       false},
      {"equal revocations, the longer wins", entry(entry(b0, Op::ADD, d.f, d.c), Op::ADD, d.f, d.d),
       entry(b0, Op::ADD, d.f, d.d), true, false},
      {"two concurrent rotations", entry(b0, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b})),
       entry(b0, Op::ROTATE, d.b, d.b, wrap({&d.f, &d.a, &d.b})), false, true},
      {"addition against rotation", entry(b0, Op::ADD, d.f, d.c),
       entry(b0, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b})), false, true},
      {"a revocation each", entry(b0, Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a})),
       entry(b0, Op::REVOKE, d.f, d.a, wrap({&d.f, &d.b})), false, true},
  };
  for (const auto& fork : forks) {
    const bool rightWinsFromLeft = MembershipLog::theirsWins(fork.left, provider(), fork.right, 3,
                                                             ProtocolNamespace::defaultNamespace());
    const bool leftWinsFromRight = MembershipLog::theirsWins(fork.right, provider(), fork.left, 3,
                                                             ProtocolNamespace::defaultNamespace());
    EXPECT_NE(rightWinsFromLeft, leftWinsFromRight) << fork.name;
    if (!fork.byHead) {
      EXPECT_EQ(leftWinsFromRight, fork.leftWins) << fork.name;
    }
    const MembershipLog& winner = leftWinsFromRight ? fork.left : fork.right;

    const ForkResolution fromLeft = fork.left.resolveFork(provider(), fork.right, d.f);
    const ForkResolution fromRight = fork.right.resolveFork(provider(), fork.left, d.f);
    for (const ForkResolution* r : {&fromLeft, &fromRight}) {
      ASSERT_TRUE(std::holds_alternative<Resolved>(r->value)) << fork.name;
      const Resolved& resolved = std::get<Resolved>(r->value);
      ASSERT_GE(resolved.log.entries().size(), winner.entries().size()) << fork.name;
      for (std::size_t i = 0; i < winner.entries().size(); ++i) {
        EXPECT_EQ(resolved.log.entries()[i].serialise(), winner.entries()[i].serialise())
            << fork.name << " " << i;
      }
      EXPECT_TRUE(resolved.log.forkResolved());
      EXPECT_TRUE(isValid(resolved.log.strictWalk(provider()).verification))
          << fork.name << ": " << toString(resolved.log.strictWalk(provider()).verification);
    }
  }
}

// Logs that differ only in a payload-presence flag have equal heads; each side keeping its own
// branch would never converge.
TEST(ForkResolutionTest, ForksWithEqualHeadsConvergeAfterOneResolutionEach) {
  const Devices& d = devices();
  const MembershipLog left =
      entry(entry(base(), Op::ADD, d.f, d.c), Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b, &d.c}));
  const MembershipLog right = withFlagFlipped(left, 3);
  ASSERT_TRUE(isValid(right.strictWalk(provider()).verification));
  ASSERT_NE(left.serialise(), right.serialise());
  const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace();
  EXPECT_NE(MembershipLog::theirsWins(left, provider(), right, 3, ns),
            MembershipLog::theirsWins(right, provider(), left, 3, ns));

  const ForkResolution fromLeft = left.resolveFork(provider(), right, d.a);
  const ForkResolution fromRight = right.resolveFork(provider(), left, d.b);
  ASSERT_TRUE(std::holds_alternative<Resolved>(fromLeft.value));
  ASSERT_TRUE(std::holds_alternative<Resolved>(fromRight.value));
  const Resolved& l = std::get<Resolved>(fromLeft.value);
  const Resolved& r = std::get<Resolved>(fromRight.value);
  EXPECT_EQ(l.log.serialise(), r.log.serialise());
  EXPECT_TRUE(l.log.serialise() == left.serialise() || l.log.serialise() == right.serialise());
  EXPECT_FALSE(l.newContextKey.has_value());
  EXPECT_FALSE(r.newContextKey.has_value());
  // A second round changes nothing.
  EXPECT_EQ(reconciliationOf(l.log.resolveFork(provider(), r.log, d.a)), Reconciliation(Same{}));
}

// Founder rules: F founds and adds A and B; one branch has F revoke itself, the other has F revoke
// B and then A rotate. Only F may sign F's revocation, so the resolver A leaves it out.
TEST(ForkResolutionTest, ARevocationTheWalkWouldRefuseIsLeftOut) {
  const Devices& d = devices();
  const MembershipLog selfRevoked = entry(base(), Op::REVOKE, d.f, d.f, wrap({&d.a, &d.b}));
  const MembershipLog bRevoked = entry(base(), Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a}));
  const MembershipLog plain = entry(bRevoked, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a}));
  // F also added C there: C's revocation (an addition by a revoked member) is A's to make.
  MembershipLog withC = entry(base(), Op::ADD, d.f, d.c);
  withC = entry(withC, Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a, &d.c}));
  withC = entry(withC, Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.c}));

  const struct {
    const char* name;
    const MembershipLog& winner;
    std::set<std::string> revoked;
    const char* line;
  } cases[] = {
      {"only the founder's revocation",
       plain,
       {},
       "DEBUG KivMembership fork resolved: 0 revoked, 0 addition(s) lost, no rotation needed, 1 "
       "revocation(s) lost"},
      {"with a revocation A may sign",
       withC,
       {id(d.c)},
       "DEBUG KivMembership fork resolved: 1 revoked, 0 addition(s) lost, rotated one epoch, 1 revocation(s) "
       "lost"},
  };
  for (const auto& c : cases) {
    for (const bool fromWinner : {true, false}) {
      test::RecordedLog recorded;
      const ForkResolution r = fromWinner ? c.winner.resolveFork(provider(), selfRevoked, d.a)
                                          : selfRevoked.resolveFork(provider(), c.winner, d.a);
      ASSERT_TRUE(std::holds_alternative<Resolved>(r.value)) << c.name;
      const Resolved& resolved = std::get<Resolved>(r.value);
      EXPECT_EQ(resolved.revoked, c.revoked) << c.name;
      EXPECT_EQ(resolved.revocationsLost, std::set<std::string>{id(d.f)}) << c.name;
      EXPECT_TRUE(resolved.additionsLost.empty()) << c.name;
      EXPECT_EQ(resolved.newContextKey.has_value(), !c.revoked.empty()) << c.name;
      const auto walked = resolved.log.strictWalk(provider());
      EXPECT_EQ(walked.verification, MembershipVerification(Valid{{id(d.f), id(d.a)}}))
          << c.name << ": " << toString(walked.verification);
      EXPECT_EQ(recorded.lines().back(), c.line) << c.name;
      if (c.revoked.empty()) {
        EXPECT_EQ(resolved.log.serialise(), c.winner.serialise()) << c.name;  // nothing appended
      }
    }
  }
}

TEST(ForkResolutionTest, TheLoserRevocationsAreCarriedIntoTheWinner) {
  const Devices& d = devices();
  test::RecordedLog recorded;
  // Any-member rules; F adds C and D.
  MembershipLog common = entry(base(), Op::RULES, d.f, d.f, Bytes{2});
  common = entry(entry(common, Op::ADD, d.f, d.c), Op::ADD, d.f, d.d);
  // Winner: A revokes D (re-keying), then B adds E... here C was added by B after D was revoked.
  const DeviceKeys e = testing::makeDevice(provider());
  MembershipLog winner = entry(common, Op::REVOKE, d.a, d.d, wrap({&d.f, &d.a, &d.b, &d.c}));
  winner = entry(winner, Op::ADD, d.b, e);
  // Loser (shorter): F revokes B.
  const MembershipLog loser = entry(common, Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a, &d.c, &d.d}));

  const ForkResolution r = loser.resolveFork(provider(), winner, d.f);
  ASSERT_TRUE(std::holds_alternative<Resolved>(r.value));
  const Resolved& resolved = std::get<Resolved>(r.value);
  std::set<std::string> expectedRevoked{id(d.b), memberId(e.identity().signingKey())};
  EXPECT_EQ(resolved.revoked, expectedRevoked);
  EXPECT_TRUE(resolved.additionsLost.empty());
  ASSERT_TRUE(resolved.newContextKey.has_value());
  EXPECT_EQ(resolved.newContextKey->size(), 32u);
  const auto& entries = resolved.log.entries();
  ASSERT_EQ(entries.size(), winner.entries().size() + 3);
  const std::size_t n = winner.entries().size();
  const std::string first = memberId(entries[n].subject().signingKey());
  const std::string second = memberId(entries[n + 1].subject().signingKey());
  EXPECT_EQ(entries[n].op(), Op::REVOKE);
  EXPECT_EQ(entries[n + 1].op(), Op::REVOKE);
  EXPECT_LT(first, second);  // ascending member id
  EXPECT_EQ(entries[n + 2].op(), Op::ROTATE);
  const auto walked = resolved.log.strictWalk(provider());
  EXPECT_EQ(walked.verification, MembershipVerification(Valid{{id(d.f), id(d.a), id(d.c)}}));
  // The rotated key reaches every remaining member.
  for (const DeviceKeys* member : {&d.f, &d.a, &d.c}) {
    EXPECT_EQ(
        WrappedKeys::unwrapFor(provider(), suite::Suite1::instance(), *entries.back().wrappedKeys(), *member),
        resolved.newContextKey);
  }
  const auto messages = recorded.lines();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "DEBUG KivMembership fork resolved: 2 revoked, 0 addition(s) lost, rotated one epoch");
  EXPECT_NE(
      std::find(messages.begin(), messages.end(),
                "DEBUG KivMembership fork: shared prefix 6, 1 ours vs 2 theirs, union of 2 revocation(s)"),
      messages.end());
}

TEST(ForkResolutionTest, AdditionsOnTheLosingBranchForceARotation) {
  const Devices& d = devices();
  test::RecordedLog recorded;
  // Ours adds C; theirs revokes B and rotates, so theirs wins.
  const MembershipLog ours = entry(base(), Op::ADD, d.f, d.c);
  MembershipLog theirs = entry(base(), Op::REVOKE, d.f, d.b);
  theirs = entry(theirs, Op::ROTATE, d.f, d.f, wrap({&d.f, &d.a}));
  const ForkResolution r = ours.resolveFork(provider(), theirs, d.a);
  ASSERT_TRUE(std::holds_alternative<Resolved>(r.value));
  const Resolved& resolved = std::get<Resolved>(r.value);
  EXPECT_TRUE(resolved.revoked.empty());
  EXPECT_EQ(resolved.additionsLost, std::set<std::string>{id(d.c)});
  ASSERT_TRUE(resolved.newContextKey.has_value());
  EXPECT_EQ(resolved.log.entries().size(), theirs.entries().size() + 1);
  EXPECT_EQ(resolved.log.entries().back().op(), Op::ROTATE);
  EXPECT_EQ(resolved.log.entries().back().signerKey(), d.a.identity().signingKey());
  EXPECT_EQ(recorded.lines().back(),
            "DEBUG KivMembership fork resolved: 0 revoked, 1 addition(s) lost, rotated one epoch");
}

TEST(ForkResolutionTest, ConcurrentRotationsNeedNoNewKey) {
  const Devices& d = devices();
  test::RecordedLog recorded;
  const MembershipLog left = entry(base(), Op::ROTATE, d.a, d.a, wrap({&d.f, &d.a, &d.b}));
  const MembershipLog right = entry(base(), Op::ROTATE, d.b, d.b, wrap({&d.f, &d.a, &d.b}));
  const ForkResolution r = left.resolveFork(provider(), right, d.f);
  ASSERT_TRUE(std::holds_alternative<Resolved>(r.value));
  const Resolved& resolved = std::get<Resolved>(r.value);
  EXPECT_FALSE(resolved.newContextKey.has_value());
  EXPECT_EQ(resolved.log.entries().size(), 4u);
  EXPECT_EQ(recorded.lines().back(),
            "DEBUG KivMembership fork resolved: 0 revoked, 0 addition(s) lost, no rotation needed");
}

TEST(ForkResolutionTest, ADeviceTheWinnerRevokedHasNoAuthority) {
  const Devices& d = devices();
  test::RecordedLog recorded;
  const MembershipLog ours = entry(base(), Op::ADD, d.f, d.c);
  const MembershipLog theirs = entry(base(), Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a}));
  for (const DeviceKeys* excluded : {&d.b, &d.d}) {  // revoked by the winner, never a member
    const ForkResolution r = ours.resolveFork(provider(), theirs, *excluded);
    EXPECT_TRUE(std::holds_alternative<ResolverExcluded>(r.value));
  }
  EXPECT_EQ(recorded.lines().back(),
            "WARNING KivMembership fork resolution: this device is condemned or absent from the winner "
            "\xE2\x80\x94 no authority, re-pairing required");
}

}  // namespace
}  // namespace vostrelle::kiv::membership
