// The signed, hash-chained log of the members of a shared calendar: its byte form and bounded
// reader, the verification walk (with the verified-prefix cache), the writing of new entries,
// and deterministic fork resolution.
//
// Serialised log: one frame per serialised entry, oldest first, nothing else; at most 4 MiB
// and 10,000 entries. The reader checks structure and sizes only; strictWalk decides validity.
//
// Immutable value; shared freely. Changes build new logs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_identity.h"
#include "kiv/identity/device_keys.h"
#include "kiv/membership/membership_entry.h"
#include "kiv/membership/membership_verification.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/protocol_suite.h"
#include "kiv/suite/suite_registry.h"

namespace vostrelle::kiv::membership {

struct ForkResolution;

class MembershipLog {
 public:
  static constexpr std::size_t kMaxSize = 4'194'304;
  static constexpr std::size_t kMaxEntries = 10'000;
  static constexpr std::int32_t kMaxIdentitySize = 65'536;
  static constexpr std::int32_t kMaxPayloadSize = 1'048'576;
  static constexpr std::size_t kMaxActiveMembers = 64;

  struct Walked {
    MembershipVerification verification;
    std::shared_ptr<const WalkState> state;  // null unless every entry passed
  };

  struct UpgradeCheck {
    const suite::ProtocolSuite* suite = nullptr;
    std::optional<std::string> failure;
  };

  explicit MembershipLog(std::vector<MembershipEntry> entries = {}, bool forkResolved = false)
      : entries_(std::move(entries)), forkResolved_(forkResolved) {}

  const std::vector<MembershipEntry>& entries() const { return entries_; }
  bool forkResolved() const { return forkResolved_; }

  Bytes serialise() const;
  // ArgumentError for any malformed log.
  static MembershipLog deserialise(ByteView bytes,
                                   const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance());

  // Verification.
  Walked strictWalk(const CryptoProvider& provider,
                    const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace(),
                    const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;
  Walked walk(std::size_t startIndex, const WalkState& state, const CryptoProvider& provider,
              const ProtocolNamespace& ns, const suite::SuiteResolver& resolver) const;
  static std::optional<std::string> checkRecipients(const MembershipEntry& entry,
                                                    const std::set<std::string>& expected,
                                                    std::string_view word, const suite::ProtocolSuite& suite);
  static UpgradeCheck checkSuiteUpgrade(const MembershipEntry& entry, const suite::ProtocolSuite& current,
                                        std::int32_t epoch, const std::set<std::string>& members,
                                        const suite::SuiteResolver& resolver);
  // The suite of new entries. Does not verify the log.
  const suite::ProtocolSuite& currentEraSuite(
      const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;

  // Changes.
  MembershipLog append(const CryptoProvider& provider, MembershipOp op,
                       const identity::DeviceIdentity& subject, std::optional<Bytes> wrappedKeys,
                       const KeyPair& signer,
                       const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace(),
                       const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;
  MembershipLog rotate(const CryptoProvider& provider, ByteView newContextKey,
                       const identity::DeviceKeys& ownKeys,
                       const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace(),
                       const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;
  std::vector<identity::DeviceIdentity> activeIdentities(const CryptoProvider& provider) const;
  ForkResolution resolveFork(const CryptoProvider& provider, const MembershipLog& theirs,
                             const identity::DeviceKeys& ownKeys,
                             const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace(),
                             const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;

  static bool theirsWins(const MembershipLog& ours, const CryptoProvider& provider,
                         const MembershipLog& theirs, std::size_t sharedPrefix, const ProtocolNamespace& ns);
  static std::set<std::string> revokedInTail(const MembershipLog& log, std::size_t sharedPrefix);

 private:
  std::vector<MembershipEntry> entries_;
  bool forkResolved_ = false;
};

// How two logs relate.
struct Unrelated {
  bool operator==(const Unrelated&) const = default;
};
struct InvalidBranch {
  bool operator==(const InvalidBranch&) const = default;
};
struct Same {
  bool operator==(const Same&) const = default;
};
struct TheyExtendUs {
  bool operator==(const TheyExtendUs&) const = default;
};
struct WeExtendThem {
  bool operator==(const WeExtendThem&) const = default;
};
struct Forked {
  std::int32_t sharedPrefix;
  bool theirsWins;
  std::set<std::string> revokedMembers;
  bool operator==(const Forked&) const = default;
};
using Reconciliation = std::variant<Unrelated, InvalidBranch, Same, TheyExtendUs, WeExtendThem, Forked>;
std::string toString(const Reconciliation& reconciliation);

// What resolveFork did.
struct Resolved {
  MembershipLog log;
  std::optional<SecretBytes> newContextKey;
  std::set<std::string> revoked;
  std::set<std::string> additionsLost;
  // Members whose revocation the walk would refuse from this device (the founder, under the
  // founder rules): they stay members.
  std::set<std::string> revocationsLost;
};
struct NotForked {
  Reconciliation reconciliation;
};
struct ResolverExcluded {
  bool operator==(const ResolverExcluded&) const = default;
};
struct ForkResolution {
  std::variant<Resolved, NotForked, ResolverExcluded> value;
};

}  // namespace vostrelle::kiv::membership

template <>
struct std::hash<vostrelle::kiv::membership::Forked> {
  std::size_t operator()(const vostrelle::kiv::membership::Forked& f) const noexcept {
    std::size_t members = 0;  // a sum, so the order of the set does not matter
    for (const auto& id : f.revokedMembers) members += std::hash<std::string>{}(id);
    return (static_cast<std::size_t>(f.sharedPrefix) * 31 + (f.theirsWins ? 1 : 0)) * 31 + members;
  }
};
