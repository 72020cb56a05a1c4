// Members and logs that the membership tests share: devices with real keys, the founder's log
// with two members under either rules version, and short ways to append, wrap and walk.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "kiv/membership/membership_log.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/test_support.h"

namespace vostrelle::kiv::membership::test_logs {

struct Devices {
  identity::DeviceKeys f = kiv::testing::makeDevice(provider());  // the founder
  identity::DeviceKeys a = kiv::testing::makeDevice(provider());
  identity::DeviceKeys b = kiv::testing::makeDevice(provider());
  identity::DeviceKeys c = kiv::testing::makeDevice(provider());
  identity::DeviceKeys d = kiv::testing::makeDevice(provider());
};

inline const Devices& devices() {
  static const Devices instance;
  return instance;
}

inline const suite::SuiteResolver& registry() {
  return suite::SuiteRegistry::instance();
}

inline std::string id(const identity::DeviceKeys& keys) {
  return memberId(keys.identity().signingKey());
}

// A context key wrapped for the recipients, in their order.
inline Bytes wrap(std::initializer_list<const identity::DeviceKeys*> recipients,
                  const suite::ProtocolSuite& suite = suite::Suite1::instance()) {
  std::vector<identity::DeviceIdentity> ids;
  for (const auto* r : recipients) ids.push_back(r->identity());
  return WrappedKeys::wrapFor(provider(), suite, ids, Bytes(32, 0x77));
}

inline MembershipLog entry(const MembershipLog& log, MembershipOp op, const identity::DeviceKeys& signer,
                           const identity::DeviceKeys& subject, std::optional<Bytes> payload = std::nullopt,
                           const suite::SuiteResolver& resolver = registry()) {
  return log.append(provider(), op, subject.identity(), std::move(payload), signer.signingKeyPair(),
                    ProtocolNamespace::defaultNamespace(), resolver);
}

// Founder F adds A and B: three members, epoch 0, founder rules.
inline const MembershipLog& base() {
  const Devices& d = devices();
  static const MembershipLog log =
      entry(entry(kiv::testing::genesisLog(provider(), d.f), MembershipOp::ADD, d.f, d.a), MembershipOp::ADD,
            d.f, d.b);
  return log;
}

// Base under the any-member rules.
inline const MembershipLog& anyMember() {
  static const MembershipLog log = entry(base(), MembershipOp::RULES, devices().f, devices().f, Bytes{2});
  return log;
}

// The log with an entry appended as it is, chained or not.
inline MembershipLog withEntry(const MembershipLog& log, MembershipEntry extra) {
  std::vector<MembershipEntry> entries = log.entries();
  entries.push_back(std::move(extra));
  return MembershipLog(std::move(entries));
}

inline MembershipVerification verdict(const MembershipLog& log,
                                      const suite::SuiteResolver& resolver = registry()) {
  return log.strictWalk(provider(), ProtocolNamespace::defaultNamespace(), resolver).verification;
}

}  // namespace vostrelle::kiv::membership::test_logs
