// Verification of a membership log: the walk that replays every entry against the state the
// entries before it built, and strictWalk, which resumes from the longest verified prefix.
#include <algorithm>

#include "base/errors.h"
#include "diagnostics/diagnostics.h"
#include "kiv/kiv_tag.h"
#include "kiv/membership/membership_log.h"
#include "kiv/membership/membership_payloads.h"
#include "kiv/membership/verified_prefixes.h"
#include "kiv/membership/wrapped_keys.h"

namespace vostrelle::kiv::membership {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

namespace {

// A verdict that the table of reasons marks as logged.
void logInvalid(std::int32_t index, const std::string& reason) {
  if (!Diagnostics::isEnabled(LogLevel::DEBUG)) return;
  Diagnostics::emit(LogLevel::DEBUG, KivTag::MEMBERSHIP,
                    "log invalid at entry " + std::to_string(index) + ": " + reason);
}

MembershipLog::Walked invalid(std::string reason, std::size_t index, bool logged) {
  if (logged) logInvalid(static_cast<std::int32_t>(index), reason);
  return {Invalid{std::move(reason), static_cast<std::int32_t>(index)}, nullptr};
}

// Running digest over the prefix: SHA-256(previous key || chain hash || presence flag). The
// chain hash commits to the signed bytes and the signature; the flag is the one byte of an
// entry that neither covers, and it changes verdicts (a keyless revocation versus one that
// re-keys for nobody), so a cache keyed by the chain hash alone could change a verdict.
Bytes nextPrefixKey(const CryptoProvider& provider, ByteView previousKey, ByteView chainHash,
                    const MembershipEntry& entry) {
  Bytes data(previousKey.begin(), previousKey.end());
  data.insert(data.end(), chainHash.begin(), chainHash.end());
  data.push_back(entry.wrappedKeys() ? 1 : 0);
  return provider.sha256(data);
}

}  // namespace

std::string formatIds(const std::set<std::string>& ids) {
  std::string out = "[";
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (it != ids.begin()) out += ", ";
    out += *it;
  }
  return out + "]";
}

std::string Valid::toString() const {
  return "Valid(activeMembers=" + formatIds(activeMembers) + ")";
}

std::string Invalid::toString() const {
  return "Invalid(reason=" + reason + ", entryIndex=" + std::to_string(entryIndex) + ")";
}

std::string toString(const MembershipVerification& verification) {
  return std::visit([](const auto& v) { return v.toString(); }, verification);
}

std::optional<std::string> MembershipLog::checkRecipients(const MembershipEntry& entry,
                                                          const std::set<std::string>& expected,
                                                          std::string_view word,
                                                          const suite::ProtocolSuite& suite) {
  const std::string prefix(word);
  if (!entry.wrappedKeys()) return prefix + " is missing its wrapped keys";
  const auto recipients = WrappedKeys::recipientsOrNull(suite, *entry.wrappedKeys());
  if (!recipients) return prefix + " carries malformed wrapped keys";
  const std::set<std::string> unique(recipients->begin(), recipients->end());
  if (unique.size() != recipients->size()) return prefix + " wraps a duplicate recipient";
  if (unique != expected)
    return prefix + " must wrap the key for exactly the active members it leaves behind";
  return std::nullopt;
}

MembershipLog::UpgradeCheck MembershipLog::checkSuiteUpgrade(const MembershipEntry& entry,
                                                             const suite::ProtocolSuite& current,
                                                             std::int32_t epoch,
                                                             const std::set<std::string>& members,
                                                             const suite::SuiteResolver& resolver) {
  const auto fail = [](std::string reason) { return UpgradeCheck{nullptr, std::move(reason)}; };
  if (!entry.wrappedKeys()) return fail("Suite upgrade is missing its payload");
  const auto payload = SuiteUpgradePayload::parse(*entry.wrappedKeys());
  if (!payload) return fail("Suite upgrade carries a malformed payload");
  if (payload->fromSuite != current.id()) return fail("Suite upgrade names the wrong current suite");
  if (!resolver.contains(payload->toSuite)) return fail("Suite upgrade targets an unknown suite");
  if (payload->toSuite.value() <= payload->fromSuite.value()) {
    return fail("Suite transitions are monotonic \xE2\x80\x94 downgrade or same-suite upgrade rejected");
  }
  if (static_cast<std::int64_t>(payload->transitionEpoch) != static_cast<std::int64_t>(epoch) + 1) {
    return fail("Suite upgrade transition epoch does not match the chain");
  }
  const suite::ProtocolSuite& target = resolver.require(payload->toSuite);
  const auto recipients = WrappedKeys::recipientsOrNull(target, payload->wrappedKeys);
  if (!recipients) return fail("Suite upgrade carries malformed wrapped keys");
  const std::set<std::string> unique(recipients->begin(), recipients->end());
  if (unique.size() != recipients->size()) return fail("Suite upgrade wraps a duplicate recipient");
  if (unique != members) return fail("Suite upgrade must wrap the key for exactly the active members");
  return UpgradeCheck{&target, std::nullopt};
}

MembershipLog::Walked MembershipLog::walk(std::size_t startIndex, const WalkState& state,
                                          const CryptoProvider& provider, const ProtocolNamespace& ns,
                                          const suite::SuiteResolver& resolver) const {
  std::set<std::string> members = state.members;
  std::map<std::string, Bytes> identities = state.identities;
  Bytes head = state.head;
  std::int32_t epoch = state.epoch;
  std::int32_t rulesVersion = state.rulesVersion;
  bool revocationPending = state.revocationPending;
  const suite::ProtocolSuite* current = &resolver.require(state.suite);
  const std::string founderId = entries_.empty() ? "" : memberId(entries_.front().subject().signingKey());

  for (std::size_t i = startIndex; i < entries_.size(); ++i) {
    const MembershipEntry& e = entries_[i];
    if (!constantTimeEquals(e.previousHash(), head)) return invalid("Broken hash chain", i, false);

    const identity::DeviceIdentity& subject = e.subject();
    if (!resolver.contains(subject.suite())) {
      return invalid("Unknown identity suite " + std::to_string(subject.suite().value()), i, false);
    }
    const suite::ProtocolSuite& subjectSuite = resolver.require(subject.suite());
    const Bytes binding = identity::DeviceIdentity::bindingMessage(subject.suite(), subject.signingKey(),
                                                                   subject.x25519Key(), subject.kemKey(), ns);
    if (!subjectSuite.signature().verify(provider, subject.signingKey(), binding,
                                         subject.bindingSignature())) {
      return invalid("Invalid device-identity binding", i, false);
    }
    const Bytes unsignedBytes = e.unsignedBytes(ns);
    if (!current->signature().verify(provider, e.signerKey(), unsignedBytes, e.signature())) {
      return invalid("Invalid signature", i, false);
    }
    const MembershipOp op = e.op();
    const bool keyless = !e.wrappedKeys().has_value();
    if (revocationPending && !(op == MembershipOp::REVOKE && keyless) && op != MembershipOp::ROTATE &&
        op != MembershipOp::SUITE_UPGRADE) {
      return invalid("A keyless revocation batch must terminate in its rotation", i, false);
    }

    const std::string subjectId = memberId(subject.signingKey());
    const std::string signerId = memberId(e.signerKey());
    std::int32_t newRules = rulesVersion;
    if (i == 0) {
      if (op != MembershipOp::ADD) return invalid("Genesis entry must be ADD", i, true);
      if (e.signerKey() != subject.signingKey())
        return invalid("Genesis entry must self-sign the founder", i, true);
    } else {
      if (members.count(signerId) == 0) return invalid("Signer is not an active member", i, true);
      switch (op) {
        case MembershipOp::ADD:
          if (rulesVersion == 1 && signerId != founderId) {
            return invalid("Only the founding device may add members", i, true);
          }
          if (members.count(subjectId) != 0) return invalid("Re-adding an active member", i, true);
          if (members.size() >= kMaxActiveMembers)
            return invalid("A context holds at most 64 active members", i, true);
          break;
        case MembershipOp::REVOKE: {
          if (subjectId == founderId && signerId != subjectId && rulesVersion < 2) {
            return invalid("Only the founding device may revoke itself", i, true);
          }
          if (members.count(subjectId) == 0) return invalid("Revoking a non-member", i, true);
          if (!keyless) {
            std::set<std::string> remaining = members;
            remaining.erase(subjectId);
            if (auto reason = checkRecipients(e, remaining, "Revocation", *current)) {
              return invalid(*reason, i, true);
            }
          }
          break;
        }
        case MembershipOp::ROTATE:
          if (subjectId != signerId) return invalid("Rotation subject must be its signer", i, true);
          if (keyless) return invalid("Rotation must carry wrapped keys", i, true);
          if (auto reason = checkRecipients(e, members, "Rotation", *current))
            return invalid(*reason, i, true);
          break;
        case MembershipOp::SUITE_UPGRADE:
          if (subjectId != signerId) return invalid("Suite upgrade subject must be its signer", i, true);
          break;
        case MembershipOp::RULES: {
          if (subjectId != signerId) return invalid("Rules subject must be its signer", i, true);
          if (signerId != founderId) return invalid("Only the founding device may change the rules", i, true);
          if (keyless || e.wrappedKeys()->size() != 1)
            return invalid("Rules entry must name one version", i, true);
          const int v = (*e.wrappedKeys())[0];
          if (v <= rulesVersion) return invalid("Rules may only move forward", i, true);
          if (v >= 3) return invalid("Unknown rules version " + std::to_string(v), i, true);
          newRules = v;
          break;
        }
        case MembershipOp::CHECKPOINT:
          if (subjectId != signerId) return invalid("Checkpoint subject must be its signer", i, true);
          if (rulesVersion < 2) return invalid("Checkpoints need the any-member rules", i, true);
          break;
      }
    }

    const suite::ProtocolSuite* upgradeTarget = nullptr;
    if (op == MembershipOp::SUITE_UPGRADE) {
      const UpgradeCheck check = checkSuiteUpgrade(e, *current, epoch, members, resolver);
      if (check.failure) return invalid(*check.failure, i, true);
      upgradeTarget = check.suite;
    }

    if (op == MembershipOp::ADD) members.insert(subjectId);
    if (op == MembershipOp::REVOKE) members.erase(subjectId);
    rulesVersion = newRules;
    if (op == MembershipOp::ROTATE || op == MembershipOp::SUITE_UPGRADE ||
        (op == MembershipOp::REVOKE && !keyless)) {
      ++epoch;
    }

    if (op == MembershipOp::CHECKPOINT) {
      std::optional<CheckpointPayload> read;
      if (e.wrappedKeys()) {
        try {
          read = CheckpointPayload::read(*e.wrappedKeys());
        } catch (const std::exception&) {
          read.reset();
        }
      }
      if (!read) return invalid("Checkpoint payload does not parse", i, false);
      const MembershipEntry& genesis = entries_.front();
      const CheckpointPayload expected =
          CheckpointPayload::of(genesis.chainHash(provider, ns), genesis.subject().signingKey(), identities,
                                static_cast<std::int32_t>(i), epoch, rulesVersion, current->id().value());
      if (read->serialise() != expected.serialise()) {
        if (Diagnostics::isEnabled(LogLevel::DEBUG)) {
          Diagnostics::emit(LogLevel::DEBUG, KivTag::MEMBERSHIP,
                            "log invalid at entry " + std::to_string(i) +
                                ": checkpoint disagrees with the history before it");
        }
        return invalid("Checkpoint disagrees with the history before it", i, false);
      }
    }

    if (upgradeTarget != nullptr) current = upgradeTarget;
    if (op == MembershipOp::ADD) identities[subjectId] = subject.serialise();
    if (op == MembershipOp::REVOKE) identities.erase(subjectId);
    revocationPending = op == MembershipOp::REVOKE && keyless;
    Bytes hashInput = unsignedBytes;
    hashInput.insert(hashInput.end(), e.signature().begin(), e.signature().end());
    head = provider.sha256(hashInput);
  }

  auto finalState = std::make_shared<WalkState>();
  finalState->members = members;
  finalState->identities = std::move(identities);
  finalState->head = std::move(head);
  finalState->epoch = epoch;
  finalState->rulesVersion = rulesVersion;
  finalState->suite = current->id();
  finalState->revocationPending = revocationPending;
  if (revocationPending) {
    return {
        Invalid{"Log ends in an unterminated keyless revocation \xE2\x80\x94 truncated before its rotation",
                static_cast<std::int32_t>(entries_.size()) - 1},
        std::move(finalState)};
  }
  return {Valid{std::move(members)}, std::move(finalState)};
}

MembershipLog::Walked MembershipLog::strictWalk(const CryptoProvider& provider, const ProtocolNamespace& ns,
                                                const suite::SuiteResolver& resolver) const {
  if (entries_.empty()) return {Invalid{"Empty log has no genesis entry", 0}, nullptr};

  // Chain hashes and prefix keys along the unbroken front of the chain.
  const auto prefixKeys = [&] {
    std::vector<Bytes> keys;
    Bytes running = MembershipEntry::genesisPreviousHash();
    Bytes key;
    for (const auto& entry : entries_) {
      if (!constantTimeEquals(entry.previousHash(), running)) break;
      running = entry.chainHash(provider, ns);
      key = nextPrefixKey(provider, key, running, entry);
      keys.push_back(key);
    }
    return keys;
  };

  VerifiedPrefixes& cache = VerifiedPrefixes::instance();
  const auto remembered = cache.remembered();
  std::vector<const VerifiedPrefixes::Remembered*> candidates;
  for (const auto& r : *remembered) {
    if (r.resolver == &resolver && r.ns.vendorToken() == ns.vendorToken()) candidates.push_back(&r);
  }

  std::optional<Walked> result;
  std::vector<Bytes> keys;
  if (!candidates.empty()) {
    keys = prefixKeys();
    for (std::size_t i = keys.size(); i-- > 0 && !result;) {
      for (const auto* candidate : candidates) {
        if (candidate->prefixKey == keys[i]) {
          result = walk(i + 1, *candidate->state, provider, ns, resolver);
          break;
        }
      }
    }
  }
  if (!result) {
    const suite::SuiteId founding = entries_.front().subject().suite();
    if (!resolver.contains(founding)) {
      return {Invalid{"Unknown founding suite " + std::to_string(founding.value()), 0}, nullptr};
    }
    WalkState genesis;
    genesis.head = MembershipEntry::genesisPreviousHash();
    genesis.suite = founding;
    result = walk(0, genesis, provider, ns, resolver);
  }
  if (result->state) {
    // A state means every entry passed its chain test, so the keys cover the whole log.
    if (keys.size() != entries_.size()) keys = prefixKeys();
    cache.remember({result->state, keys.back(), ns, &resolver});
  }
  return *result;
}

}  // namespace vostrelle::kiv::membership
