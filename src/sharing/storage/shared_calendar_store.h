// `SharedCalendarStore`: this device's standing in the shared calendar, kept in the vault through
// the secret store and the sharing preferences:
//
//   secret "vostrelle/v2/device-signing"   the hybrid signing secret key
//   secret "vostrelle/v1/device-x25519"    the X25519 secret key
//   secret "vostrelle/v1/device-xwing"     the suite-1 (X-Wing) KEM secret key
//   secret "vostrelle/v2/master-keys"      the calendar's epoch keys, serialised
//   secret "vostrelle/v1/calendar-keyring" the calendar keyring record, below
//   preference deviceIdentity, membershipLog, partnerAckedMarks
//
// Calendar keyring record: the byte 1, then framed fields (4-byte big-endian length, bytes): own
// device id (UTF-8), own epoch keys, then pairs (device id, that device's epoch keys) in ascending
// order of device id by UTF-16 code unit, to the end of the record.
//
// Device keys are created only in a vault that never held them. The identity is written after
// the three secrets, so a creation cut short before the last secret is started again; with all
// three secrets held, a missing identity is recovered (the stored log's entry for their public
// keys, or made again from them: signing is deterministic). Keys whose identity is there and does
// not read, or whose secrets are missing, damaged or do not match it, are never replaced:
// `deviceKeys` fails with "device keys unreadable", since a new device would be unlinked from its
// calendar and lose its keys. `acceptLog` stores the log before
// the keys it carries; `syncEngine` adopts what a stored log carries first, so a crash between
// the two writes loses no key. The member table comes from the stored log only when it verifies.
//
// Thread-safety: its own `SyncLock` (never the engine's) guards device-key creation and the
// member table; the other operations take no lock and run on the headless sync's task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/epoch_keys.h"
#include "kiv/envelope/freshness_store.h"
#include "kiv/identity/device_identity.h"
#include "kiv/identity/device_keys.h"
#include "kiv/membership/membership_log.h"
#include "sharing/storage/secret_store.h"
#include "sharing/storage/sharing_preferences.h"
#include "sharing/sync/calendar_keyring.h"
#include "sharing/sync/lane_store.h"
#include "sharing/sync/peer_ack_ledger.h"
#include "sharing/sync/sync_engine.h"
#include "sharing/sync/sync_lock.h"

namespace vostrelle::sharing::storage {

// What comparing the relay's membership log with the local one came to.
struct MembershipReconciliation {
  bool adopted = false;                    // the relay's (or the resolved) log is now the local one
  bool forked = false;                     // the logs had forked, or resolving the fork failed
  bool excluded = false;                   // this device is revoked in, or absent from, the winning branch
  std::vector<std::string> revoked;        // member ids the resolution revoked, ascending
  std::vector<std::string> additionsLost;  // member ids whose additions the losing branch lost, ascending

  friend bool operator==(const MembershipReconciliation&, const MembershipReconciliation&) = default;
};

class SharedCalendarStore {
 public:
  using Clock = std::function<std::int64_t()>;

  static constexpr std::string_view kDeviceSigning = "vostrelle/v2/device-signing";
  static constexpr std::string_view kDeviceX25519 = "vostrelle/v1/device-x25519";
  static constexpr std::string_view kDeviceXWing = "vostrelle/v1/device-xwing";
  static constexpr std::string_view kMasterKeys = "vostrelle/v2/master-keys";
  static constexpr std::string_view kCalendarKeyring = "vostrelle/v1/calendar-keyring";

  // Epoch milliseconds of the system clock, saturating at the limits of the type.
  static std::int64_t systemClock();
  // The lowercase hexadecimal of the first 8 bytes of the identity's signing key.
  static std::string deviceIdOf(const kiv::identity::DeviceIdentity& identity);

  // The calendar keyring record and its reader: ArgumentError "Unknown keyring format",
  // "Required value was null." or the framing's and UTF-8 reader's errors.
  static SecretBytes encodeKeyring(const sync::CalendarKeyring& keyring);
  static sync::CalendarKeyring decodeKeyring(ByteView record);

  SharedCalendarStore(const kiv::CryptoProvider& crypto, std::shared_ptr<securestorage::SecretStore> secrets,
                      std::shared_ptr<SharingPreferences> preferences, Clock clock = &systemClock);
  SharedCalendarStore(const SharedCalendarStore&) = delete;
  SharedCalendarStore& operator=(const SharedCalendarStore&) = delete;

  // This device's keys, created and stored when the vault never held any; StateError "device
  // keys unreadable" when they are there but do not read; the vault's error when storing fails.
  kiv::identity::DeviceKeys deviceKeys();
  // The stored epoch keys; nothing when absent or unparsable.
  std::optional<kiv::envelope::EpochKeys> calendarKeys();
  // The stored log; nothing when absent; the parser's error when it does not parse.
  std::optional<kiv::membership::MembershipLog> membershipLog();
  // The identity of an active member of the stored log, when that log verifies.
  std::optional<kiv::identity::DeviceIdentity> memberIdentity(const std::string& deviceId);
  // The device ids of the active members of the stored log, when that log verifies; none else.
  std::set<std::string> memberDeviceIds();
  // Stores the log, then adopts the epoch keys it carries for this device beyond the stored ones.
  // Whether the log is to be trusted is the caller's decision.
  void acceptLog(const kiv::membership::MembershipLog& log);
  // Compares the relay's log with the stored one: adopts it when it extends ours, stores the
  // resolved log of a fork (retiring the old key's relay slot when the resolution rotated the key,
  // and forgetting the names and last-seen times of revoked members), refuses an unrelated or
  // invalid one with a warning, and changes nothing when this device lost. A failure to resolve is
  // logged and keeps our branch. Without a stored log (its record lost) nothing here vouches for
  // the relay's log: a relay can make one that verifies on its own, names this device and wraps
  // any key for it (a wrapped key is bound to its recipient, not to the log it came in), so it is
  // not adopted and the missing record is reported with a warning each time it is met.
  MembershipReconciliation reconcileMembership(const kiv::membership::MembershipLog& peer);
  // Adopts the keys the stored log carries beyond the stored ones (a log stored just before a
  // crash); nothing without a log or keys, or with a log that does not parse.
  void adoptKeysOfStoredLog();
  void storeCalendarKeyring(const sync::CalendarKeyring& keyring);
  // The stored keyring; nothing when absent or unreadable (the latter with a warning).
  std::optional<sync::CalendarKeyring> calendarKeyring();

  sync::LaneMarks loadPeerAcks();
  void savePeerAcks(const sync::LaneMarks& marks);
  sync::PeerAckLedger peerAckLedger(const std::string& lane);

  // The engine over `lanes`, after adopting what the stored log carries; nullptr without current
  // calendar keys. The engine calls back into this store, which must outlive it.
  std::unique_ptr<sync::SyncEngine> syncEngine(std::shared_ptr<sync::LaneStore> lanes,
                                               std::shared_ptr<kiv::envelope::FreshnessStore> freshness);

  const kiv::CryptoProvider& crypto() const { return crypto_; }
  SharingPreferences& preferences() { return *preferences_; }
  const sync::SyncLock& syncLock() const { return syncLock_; }
  const Clock& clock() const { return clock_; }

 private:
  using MemberTable = std::map<std::string, kiv::identity::DeviceIdentity>;

  kiv::identity::DeviceKeys loadOrCreateDeviceKeys();
  kiv::identity::DeviceKeys createDeviceKeys();
  // The identity of these secrets: the stored log's entry for their public keys, else made
  // again from them; nothing when they do not give their public keys.
  std::optional<kiv::identity::DeviceIdentity> recoverIdentity(ByteView signing, ByteView x25519,
                                                               ByteView kem);
  MemberTable membersById();
  // The keys of `current` and those of the log's entries for this device beyond them, or nothing
  // when the log carries no newer one.
  std::optional<kiv::envelope::EpochKeys> keysCarriedBy(const kiv::membership::MembershipLog& log,
                                                        const kiv::envelope::EpochKeys& current,
                                                        const kiv::identity::DeviceKeys& keys);
  // Stores what the log carries beyond `current`; `device`: this device's keys, when already read.
  void adopt(const kiv::membership::MembershipLog& log, const kiv::envelope::EpochKeys& current,
             const std::optional<kiv::identity::DeviceKeys>& device = std::nullopt);
  // The stored log, or nothing when there is none or it does not parse.
  std::optional<kiv::membership::MembershipLog> storedLogOrNothing();

  const kiv::CryptoProvider& crypto_;
  std::shared_ptr<securestorage::SecretStore> secrets_;
  std::shared_ptr<SharingPreferences> preferences_;
  sync::SyncLock syncLock_;
  std::optional<std::pair<Bytes, MemberTable>> membersCache_;  // guarded by syncLock_
  Clock clock_;
};

}  // namespace vostrelle::sharing::storage
