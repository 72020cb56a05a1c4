// SharedCalendarStore::reconcileMembership: adopting the relay's membership log, or resolving a
// fork against it.
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "daemon/logger.h"
#include "kiv/membership/membership_log.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/suite_registry.h"
#include "sharing/relay/relay_records.h"
#include "sharing/storage/shared_calendar_store.h"

namespace vostrelle::sharing::storage {

using kiv::membership::ForkResolution;
using kiv::membership::MembershipLog;

namespace {

// Decodes the stored map with Names::decode, copies every entry whose id is not in `ids`, and
// hands the re-encoded copy to `write`.
template <typename Names>
void forget(const std::set<std::string>& ids, const std::optional<std::string>& stored,
            const std::function<void(const std::optional<std::string>&)>& write) {
  typename Names::Map kept;
  for (const auto& [id, value] : Names::decode(stored)) {
    if (!ids.contains(id)) kept.put(id, value);
  }
  write(Names::encode(kept));
}

}  // namespace

MembershipReconciliation SharedCalendarStore::reconcileMembership(const MembershipLog& peer) {
  // Without a stored log there is nothing to compare, and the all-false default is returned.
  const auto local = membershipLog();
  if (!local) return {};
  std::optional<SecretBytes> oldKey;
  // The key is read before any log is accepted, so it is the key in force under the stored log;
  // its slot is the one retired below.
  if (const auto keys = calendarKeys()) oldKey = keys->currentKey();

  ForkResolution resolution;
  try {
    // The device keys are loaded under syncLock_. A failure to load them, as when a device secret
    // is missing, throws into the catch below.
    const auto own = syncLock_.withLock([&] { return deviceKeys(); });
    resolution = local->resolveFork(crypto_, peer, own, kiv::ProtocolNamespace::defaultNamespace(),
                                    kiv::suite::SuiteRegistry::instance());
  } catch (const std::exception&) {
    logger::Logger::error(logger::LogTags::CALENDAR_SHARING,
                          "Membership: fork resolution failed; keeping our branch", std::nullopt,
                          std::current_exception());
    // The stored log is left as it is, and the result is reported as forked but not adopted.
    return {false, true, false, {}, {}};
  }

  if (const auto* notForked = std::get_if<kiv::membership::NotForked>(&resolution.value)) {
    const auto& reconciliation = notForked->reconciliation;
    // Of the relations that are not forks, only a peer that extends our log is adopted. The others
    // return the default, and only Unrelated and InvalidBranch log a warning.
    if (std::holds_alternative<kiv::membership::TheyExtendUs>(reconciliation)) {
      acceptLog(peer);
      return {true, false, false, {}, {}};
    }
    if (std::holds_alternative<kiv::membership::Unrelated>(reconciliation) ||
        std::holds_alternative<kiv::membership::InvalidBranch>(reconciliation)) {
      logger::Logger::warning(
          logger::LogTags::CALENDAR_SHARING,
          "Membership: refused a log (" + kiv::membership::toString(reconciliation) + ")");
    }
    return {};
  }
  if (std::holds_alternative<kiv::membership::ResolverExcluded>(resolution.value)) {
    // This device is out of the winning branch, so nothing is stored; the result reports forked
    // and excluded.
    return {false, true, true, {}, {}};
  }

  const auto& resolved = std::get<kiv::membership::Resolved>(resolution.value);
  acceptLog(resolved.log);
  // A slot is retired only when there was an old key and the resolution made a new context key.
  // The slot derived from the old key is recorded with the clock's time, for example
  // {"<slot>":1234} under a clock that reads 1234.
  if (oldKey && resolved.newContextKey) {
    const std::string slot = relay::RelaySlot::slotId(crypto_, *oldKey);
    auto retired = RetiredSlots::decode(preferences_->retiredRelaySlots());
    retired.put(slot, clock_());
    preferences_->setRetiredRelaySlots(RetiredSlots::encode(retired));
  }
  // The display names and last-seen times of revoked devices are dropped, and every other entry is
  // kept.
  if (!resolved.revoked.empty()) {
    forget<MemberNames>(resolved.revoked, preferences_->memberNames(),
                        [&](const std::optional<std::string>& v) { preferences_->setMemberNames(v); });
    forget<MemberLastSeen>(resolved.revoked, preferences_->memberLastSeen(),
                           [&](const std::optional<std::string>& v) { preferences_->setMemberLastSeen(v); });
  }
  // std::set holds them in ascending byte order, which for hexadecimal ids is text order too.
  return {true,
          true,
          false,
          {resolved.revoked.begin(), resolved.revoked.end()},
          {resolved.additionsLost.begin(), resolved.additionsLost.end()}};
}

}  // namespace vostrelle::sharing::storage
