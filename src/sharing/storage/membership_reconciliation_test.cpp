// Adopting the relay's membership log: every way two logs can relate, and what a resolved fork
// writes besides the log.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/test_support.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/membership/membership_test_logs.h"
#include "sharing/relay/relay_records.h"
#include "sharing/storage/shared_calendar_store.h"

namespace vostrelle::sharing::storage {
namespace {

using kiv::identity::DeviceKeys;
using kiv::membership::MembershipLog;
using kiv::membership::test_logs::base;
using kiv::membership::test_logs::devices;
using kiv::membership::test_logs::entry;
using kiv::membership::test_logs::id;
using kiv::membership::test_logs::wrap;
using Op = kiv::membership::MembershipOp;

// A store in memory whose device is `self`, holding `local` as its log.
struct Store {
  // Seeds the stores with self's signing, X25519 and KEM secrets and its identity. It also stores
  // `local` when given, and master keys for epoch 0 (32 bytes of 0x77) unless withKeys is false.
  Store(const DeviceKeys& self, const std::optional<MembershipLog>& local, bool withKeys = true) {
    secrets->put(std::string(SharedCalendarStore::kDeviceSigning), self.signingSecretKey());
    secrets->put(std::string(SharedCalendarStore::kDeviceX25519), self.x25519SecretKey());
    secrets->put(std::string(SharedCalendarStore::kDeviceXWing), self.kemSecretKey());
    preferences->setDeviceIdentity(self.identity().serialise());
    if (local) preferences->setMembershipLog(local->serialise());
    if (withKeys) {
      secrets->put(std::string(SharedCalendarStore::kMasterKeys),
                   kiv::envelope::EpochKeys({{0, SecretBytes(32, 0x77)}}).serialise());
    }
    // The names cover device b and an unrelated "x", so a test can see b's entry dropped while "x"
    // stays.
    preferences->setMemberNames(R"({")" + id(devices().b) + R"(":"Phone","x":"Tablet"})");
    preferences->setMemberLastSeen(R"({")" + id(devices().b) + R"(":5})");
  }
  std::shared_ptr<securestorage::InMemorySecretStore> secrets =
      std::make_shared<securestorage::InMemorySecretStore>();
  std::shared_ptr<InMemorySharingPreferences> preferences = std::make_shared<InMemorySharingPreferences>();
  // A fixed clock of 1234, which shows up as the retirement time of a slot.
  SharedCalendarStore store{kiv::provider(), secrets, preferences, [] { return std::int64_t{1234}; }};
};

TEST(ReconcileMembership, LogsThatHaveNotForkedAreAdoptedOnlyWhenTheyExtendOurs) {
  const auto& d = devices();
  // The base log extended by F adding C; it is the peer that extends base, and it is the source of
  // the forged log.
  const MembershipLog longer = entry(base(), Op::ADD, d.f, d.c);
  const MembershipLog otherGenesis = kiv::testing::genesisLog(kiv::provider(), d.a);
  auto entries = longer.entries();
  // Flipping one bit of the last entry's signature leaves the entries linked to base, but that
  // entry fails verification, which gives InvalidBranch.
  Bytes signature = entries.back().signature();
  signature[100] ^= 1;
  const auto& last = entries.back();
  entries.back() = kiv::membership::MembershipEntry(last.previousHash(), last.op(), last.subject(),
                                                    last.wrappedKeys(), last.signerKey(), signature);
  const MembershipLog forged(entries);

  struct Case {
    const char* name;
    std::optional<MembershipLog> local;
    MembershipLog peer;
    bool adopted;
    std::vector<std::string> warnings;
  };
  // Only "they extend us" is adopted. "Same" and "we extend them" are quiet no-ops, and only the
  // refused relations warn.
  const Case cases[] = {
      {"no local log", std::nullopt, longer, false, {}},
      {"same", base(), base(), false, {}},
      {"they extend us", base(), longer, true, {}},
      {"we extend them", longer, base(), false, {}},
      {"unrelated", base(), otherGenesis, false, {"Membership: refused a log (Unrelated)"}},
      {"broken signature", base(), forged, false, {"Membership: refused a log (InvalidBranch)"}},
  };
  for (const Case& c : cases) {
    Store s(d.a, c.local);
    test::RecordedLog log;
    EXPECT_EQ(s.store.reconcileMembership(c.peer),
              (MembershipReconciliation{c.adopted, false, false, {}, {}}))
        << c.name;
    EXPECT_EQ(log.messages(diagnostics::LogLevel::WARNING), c.warnings) << c.name;
    // After each case the stored log is the peer's when adopted, the unchanged local log when
    // there was one, and absent otherwise.
    const auto stored = s.preferences->membershipLog();
    if (c.adopted) {
      EXPECT_EQ(stored, c.peer.serialise()) << c.name;
    } else if (c.local) {
      EXPECT_EQ(stored, c.local->serialise()) << c.name;
    } else {
      EXPECT_FALSE(stored) << c.name;
    }
  }
}

TEST(ReconcileMembership, AResolvedForkRetiresTheOldSlotAndForgetsTheRevoked) {
  const auto& d = devices();
  // Any-member rules; F adds C and D. The winner: A revokes D, then B adds E. The loser, ours:
  // F revokes B. The resolution carries B's revocation into the winner, and E (added by B) goes too.
  MembershipLog common = entry(base(), Op::RULES, d.f, d.f, Bytes{2});
  common = entry(entry(common, Op::ADD, d.f, d.c), Op::ADD, d.f, d.d);
  const DeviceKeys e = kiv::testing::makeDevice(kiv::provider());
  // Their branch: A revokes D and rewraps for F, A, B and C, then B adds E.
  const MembershipLog theirs =
      entry(entry(common, Op::REVOKE, d.a, d.d, wrap({&d.f, &d.a, &d.b, &d.c})), Op::ADD, d.b, e);
  // Our branch: F revokes B and rewraps for F, A, C and D. The store below is device A, which both
  // branches keep.
  const MembershipLog ours = entry(common, Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a, &d.c, &d.d}));
  Store s(d.a, ours);
  const auto outcome = s.store.reconcileMembership(theirs);
  EXPECT_TRUE(outcome.adopted && outcome.forked && !outcome.excluded);
  // B and E are expected revoked; the outcome's ids come sorted ascending, so the expectation is
  // sorted too.
  std::vector<std::string> revoked{id(d.b), id(e)};
  std::sort(revoked.begin(), revoked.end());
  EXPECT_EQ(outcome.revoked, revoked);
  EXPECT_TRUE(outcome.additionsLost.empty());
  // The retired slot is the one derived from the epoch-0 key of 0x77 bytes, stamped with the fixed
  // clock 1234.
  EXPECT_EQ(s.preferences->retiredRelaySlots(),
            R"({")" + relay::RelaySlot::slotId(kiv::provider(), Bytes(32, 0x77)) + R"(":1234})");
  // b's name and last-seen entries go, "x" stays, and the last-seen map is left empty as "{}".
  EXPECT_EQ(s.preferences->memberNames(), R"({"x":"Tablet"})");
  EXPECT_EQ(s.preferences->memberLastSeen(), "{}");
  EXPECT_NE(s.preferences->membershipLog(), ours.serialise());

  // Without calendar keys there is no slot to retire.
  Store keyless(d.a, ours, false);
  // With no calendar key there is no old key, so the fork is still adopted but no slot is retired.
  EXPECT_TRUE(keyless.store.reconcileMembership(theirs).adopted);
  EXPECT_FALSE(keyless.preferences->retiredRelaySlots());
}

TEST(ReconcileMembership, ADeviceTheWinnerRevokedChangesNothing) {
  const auto& d = devices();
  const MembershipLog ours = entry(base(), Op::ADD, d.f, d.c);
  const MembershipLog theirs = entry(base(), Op::REVOKE, d.f, d.b, wrap({&d.f, &d.a}));
  // The store is device B, which their branch revokes. Resolution gives ResolverExcluded, which
  // leaves the log and the retired slots as they were.
  Store s(d.b, ours);
  EXPECT_EQ(s.store.reconcileMembership(theirs), (MembershipReconciliation{false, true, true, {}, {}}));
  EXPECT_EQ(s.preferences->membershipLog(), ours.serialise());
  EXPECT_FALSE(s.preferences->retiredRelaySlots());
}

TEST(ReconcileMembership, AResolutionThatFailsKeepsOurBranch) {
  const auto& d = devices();
  Store s(d.a, base());
  // Device keys fail to load, so resolveFork is never reached and the catch path is taken.
  s.secrets->remove(std::string(SharedCalendarStore::kDeviceXWing));  // device keys do not load
  test::RecordedLog log;
  EXPECT_EQ(s.store.reconcileMembership(entry(base(), Op::ADD, d.f, d.c)),
            (MembershipReconciliation{false, true, false, {}, {}}));
  EXPECT_EQ(log.messages(diagnostics::LogLevel::ERROR),
            std::vector<std::string>{"Membership: fork resolution failed; keeping our branch"});
  EXPECT_EQ(s.preferences->membershipLog(), base().serialise());
}

}  // namespace
}  // namespace vostrelle::sharing::storage
