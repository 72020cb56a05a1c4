// Writing new entries into a membership log, and resolving a fork between two logs so that
// both sides of the fork pick the same winner.
#include <algorithm>
#include <map>

#include "base/errors.h"
#include "diagnostics/diagnostics.h"
#include "kiv/frame.h"
#include "kiv/kiv_tag.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/wrapped_keys.h"

namespace vostrelle::kiv::membership {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

namespace {

struct ReconciliationText {
  std::string operator()(const Unrelated&) const { return "Unrelated"; }
  std::string operator()(const InvalidBranch&) const { return "InvalidBranch"; }
  std::string operator()(const Same&) const { return "Same"; }
  std::string operator()(const TheyExtendUs&) const { return "TheyExtendUs"; }
  std::string operator()(const WeExtendThem&) const { return "WeExtendThem"; }
  std::string operator()(const Forked& f) const {
    return "Forked(sharedPrefix=" + std::to_string(f.sharedPrefix) +
           ", theirsWins=" + (f.theirsWins ? "true" : "false") +
           ", revokedMembers=" + formatIds(f.revokedMembers) + ")";
  }
};

}  // namespace

std::string toString(const Reconciliation& reconciliation) {
  return std::visit(ReconciliationText{}, reconciliation);
}

MembershipLog MembershipLog::append(const CryptoProvider& provider, MembershipOp op,
                                    const identity::DeviceIdentity& subject, std::optional<Bytes> wrappedKeys,
                                    const KeyPair& signer, const ProtocolNamespace& ns,
                                    const suite::SuiteResolver& resolver) const {
  if (entries_.empty()) throw StateError("Cannot append to a membership log without entries");
  const Bytes previousHash = entries_.back().chainHash(provider, ns);
  const suite::ProtocolSuite& suite = currentEraSuite(resolver);
  const Bytes message =
      MembershipEntry::unsignedBytes(previousHash, op, subject, wrappedKeys, signer.publicKey, ns);
  const Bytes signature = suite.signature().sign(provider, signer.secretKey, message);
  std::vector<MembershipEntry> entries = entries_;
  entries.emplace_back(previousHash, op, subject, std::move(wrappedKeys), signer.publicKey, signature);
  return MembershipLog(std::move(entries), forkResolved_);
}

std::vector<identity::DeviceIdentity> MembershipLog::activeIdentities(const CryptoProvider&) const {
  std::vector<std::pair<std::string, const identity::DeviceIdentity*>> active;
  for (const auto& entry : entries_) {
    if (entry.op() != MembershipOp::ADD && entry.op() != MembershipOp::REVOKE) continue;
    const std::string id = memberId(entry.subject().signingKey());
    std::erase_if(active, [&](const auto& pair) { return pair.first == id; });
    if (entry.op() == MembershipOp::ADD) active.emplace_back(id, &entry.subject());
  }
  std::vector<identity::DeviceIdentity> out;
  out.reserve(active.size());
  for (const auto& pair : active) out.push_back(*pair.second);
  return out;
}

MembershipLog MembershipLog::rotate(const CryptoProvider& provider, ByteView newContextKey,
                                    const identity::DeviceKeys& ownKeys, const ProtocolNamespace& ns,
                                    const suite::SuiteResolver& resolver) const {
  std::vector<identity::DeviceIdentity> recipients;
  if (forkResolved_) {
    recipients = activeIdentities(provider);
  } else {
    const Walked walked = strictWalk(provider, ns, resolver);
    const auto* valid = std::get_if<Valid>(&walked.verification);
    if (valid == nullptr) {
      throw ArgumentError("Refusing to wrap a context key for an unverified membership log: " +
                          toString(walked.verification));
    }
    for (auto& identity : activeIdentities(provider)) {
      if (valid->activeMembers.count(memberId(identity.signingKey())) != 0)
        recipients.push_back(std::move(identity));
    }
  }
  const Bytes blob = WrappedKeys::wrapFor(provider, currentEraSuite(resolver), recipients, newContextKey, ns);
  return append(provider, MembershipOp::ROTATE, ownKeys.identity(), blob, ownKeys.signingKeyPair(), ns,
                resolver);
}

std::set<std::string> MembershipLog::revokedInTail(const MembershipLog& log, std::size_t sharedPrefix) {
  std::set<std::string> revoked;
  for (std::size_t i = sharedPrefix; i < log.entries_.size(); ++i) {
    const auto& entry = log.entries_[i];
    if (entry.op() == MembershipOp::REVOKE) revoked.insert(memberId(entry.subject().signingKey()));
  }
  return revoked;
}

bool MembershipLog::theirsWins(const MembershipLog& ours, const CryptoProvider& provider,
                               const MembershipLog& theirs, std::size_t sharedPrefix,
                               const ProtocolNamespace& ns) {
  const std::size_t ourRevoked = revokedInTail(ours, sharedPrefix).size();
  const std::size_t theirRevoked = revokedInTail(theirs, sharedPrefix).size();
  if (ourRevoked != theirRevoked) return theirRevoked > ourRevoked;
  if (ours.entries_.size() != theirs.entries_.size()) return theirs.entries_.size() > ours.entries_.size();
  // Lowercase hex of equal length orders as the hashes do as big-endian numbers.
  const std::string ourHead = toHexString(ours.entries_.back().chainHash(provider, ns));
  const std::string theirHead = toHexString(theirs.entries_.back().chainHash(provider, ns));
  if (ourHead != theirHead) return theirHead < ourHead;
  // Equal heads: the branches differ only in bytes no hash covers (a payload-presence flag).
  // Keeping our own branch would leave each side with its own log for ever, so the lower
  // serialised branch wins on both sides.
  const auto branchBytes = [sharedPrefix](const MembershipLog& log) {
    Bytes out;
    for (std::size_t i = sharedPrefix; i < log.entries_.size(); ++i) {
      const Bytes entry = log.entries_[i].serialise();
      out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
  };
  return branchBytes(theirs) < branchBytes(ours);
}

ForkResolution MembershipLog::resolveFork(const CryptoProvider& provider, const MembershipLog& theirs,
                                          const identity::DeviceKeys& ownKeys, const ProtocolNamespace& ns,
                                          const suite::SuiteResolver& resolver) const {
  if (!isValid(strictWalk(provider, ns, resolver).verification) ||
      !isValid(theirs.strictWalk(provider, ns, resolver).verification)) {
    return {NotForked{InvalidBranch{}}};
  }
  const std::size_t shorter = std::min(entries_.size(), theirs.entries_.size());
  std::size_t n = 0;
  while (n < shorter && entries_[n].serialise() == theirs.entries_[n].serialise()) ++n;

  const std::size_t ourLength = entries_.size();
  const std::size_t theirLength = theirs.entries_.size();
  if (n == 0) return {NotForked{Unrelated{}}};
  if (n == ourLength && n == theirLength) return {NotForked{Same{}}};
  if (n == ourLength) return {NotForked{TheyExtendUs{}}};
  if (n == theirLength) return {NotForked{WeExtendThem{}}};

  std::set<std::string> revokedMembers = revokedInTail(*this, n);
  revokedMembers.merge(revokedInTail(theirs, n));
  const bool theyWin = theirsWins(*this, provider, theirs, n, ns);
  if (Diagnostics::isEnabled(LogLevel::DEBUG)) {
    Diagnostics::emit(LogLevel::DEBUG, KivTag::MEMBERSHIP,
                      "fork: shared prefix " + std::to_string(n) + ", " + std::to_string(ourLength - n) +
                          " ours vs " + std::to_string(theirLength - n) + " theirs, union of " +
                          std::to_string(revokedMembers.size()) + " revocation(s)");
  }

  const MembershipLog& loser = theyWin ? *this : theirs;
  MembershipLog winner((theyWin ? theirs : *this).entries_, true);

  std::set<std::string> revokedIds = revokedMembers;
  for (std::size_t i = n; i < winner.entries_.size(); ++i) {
    const auto& entry = winner.entries_[i];
    if (entry.op() == MembershipOp::ADD && revokedIds.count(memberId(entry.signerKey())) != 0) {
      revokedIds.insert(memberId(entry.subject().signingKey()));
    }
  }

  const Walked walkedWinner = winner.strictWalk(provider, ns, resolver);
  const auto* valid = std::get_if<Valid>(&walkedWinner.verification);
  if (valid == nullptr)
    throw StateError("The winning branch no longer verifies: " + toString(walkedWinner.verification));
  const std::set<std::string>& activeIds = valid->activeMembers;

  const std::string ownId = memberId(ownKeys.identity().signingKey());
  if (revokedIds.count(ownId) != 0 || activeIds.count(ownId) == 0) {
    if (Diagnostics::isEnabled(LogLevel::WARNING)) {
      Diagnostics::emit(LogLevel::WARNING, KivTag::MEMBERSHIP,
                        "fork resolution: this device is condemned or absent from the winner \xE2\x80\x94 no "
                        "authority, re-pairing required");
    }
    return {ResolverExcluded{}};
  }

  std::set<std::string> toRevoke;
  for (const auto& id : revokedIds) {
    if (activeIds.count(id) != 0) toRevoke.insert(id);
  }
  std::map<std::string, identity::DeviceIdentity> activeById;
  for (auto& identity : winner.activeIdentities(provider)) {
    activeById.emplace(memberId(identity.signingKey()), std::move(identity));
  }
  // Each revocation is walked from the state before it, and one the walk refuses (under the
  // founder rules only the founder may revoke itself) is left out: the member stays, and the
  // resolved log still verifies on every device.
  MembershipLog log = winner;
  std::shared_ptr<const WalkState> state = walkedWinner.state;
  std::set<std::string> revoked;
  std::set<std::string> revocationsLost;
  const KeyPair signer = ownKeys.signingKeyPair();
  for (const auto& id : toRevoke) {
    MembershipLog next =
        log.append(provider, MembershipOp::REVOKE, activeById.at(id), std::nullopt, signer, ns, resolver);
    Walked walked = next.walk(log.entries_.size(), *state, provider, ns, resolver);
    if (walked.state == nullptr) {
      revocationsLost.insert(id);
      continue;
    }
    log = std::move(next);
    state = std::move(walked.state);
    revoked.insert(id);
  }

  std::set<std::string> surviving;
  for (const auto& id : activeIds) {
    if (revoked.count(id) == 0) surviving.insert(id);
  }
  bool allAdditionsSurvive = true;
  std::set<std::string> additionsLost;
  for (std::size_t i = n; i < loser.entries_.size(); ++i) {
    const auto& entry = loser.entries_[i];
    if (entry.op() != MembershipOp::ADD) continue;
    const std::string id = memberId(entry.subject().signingKey());
    if (surviving.count(id) == 0) {
      allAdditionsSurvive = false;
      if (revokedMembers.count(id) == 0) additionsLost.insert(id);
    }
  }

  std::optional<SecretBytes> newContextKey;
  if (!revoked.empty() || !allAdditionsSurvive) {
    newContextKey = provider.randomBytes(32);
    log = log.rotate(provider, *newContextKey, ownKeys, ns, resolver);
  }
  if (Diagnostics::isEnabled(LogLevel::DEBUG)) {
    Diagnostics::emit(LogLevel::DEBUG, KivTag::MEMBERSHIP,
                      "fork resolved: " + std::to_string(revoked.size()) + " revoked, " +
                          std::to_string(additionsLost.size()) + " addition(s) lost, " +
                          (newContextKey ? "rotated one epoch" : "no rotation needed") +
                          (revocationsLost.empty()
                               ? ""
                               : ", " + std::to_string(revocationsLost.size()) + " revocation(s) lost"));
  }
  return {Resolved{std::move(log), std::move(newContextKey), std::move(revoked), std::move(additionsLost),
                   std::move(revocationsLost)}};
}

}  // namespace vostrelle::kiv::membership
