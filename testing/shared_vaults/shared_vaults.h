// Vaults that form one shared calendar between devices, made with our own stores as the desktop
// application makes them: each vault has its root marker, its own root key, the calendar id, the
// relay's base URL, the calendar's epoch keys, its device's keys and the membership log in which
// the first device founded the calendar and added the others. Test-only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "kiv/envelope/epoch_keys.h"
#include "kiv/envelope/lane_envelope.h"
#include "kiv/membership/membership_log.h"
#include "sharing/storage/key_value_storage.h"
#include "sharing/storage/shared_calendar_store.h"
#include "sharing/storage/sharing_preferences.h"
#include "sharing/sync/sync_op.h"
#include "sharing/sync/sync_state.h"

namespace vostrelle::testing {

struct DeviceVault {
  std::string directory;
  SecretBytes rootKey;
  std::string deviceId;  // first 8 bytes of the signing key, in hex
  std::string memberId;  // the whole signing key, in hex, as the membership log names it
};

// One vault's stores, open.
struct OpenVault {
  std::shared_ptr<sharing::storage::KeyValueStorage> storage;
  std::shared_ptr<sharing::storage::SharingPreferences> preferences;
  std::unique_ptr<sharing::storage::SharedCalendarStore> store;
};

class SharedVaults {
 public:
  // A vault in each directory (made when missing), the first device the founder.
  static SharedVaults create(const std::vector<std::string>& directories, const std::string& relayBaseUrl,
                             const std::string& calendarId = "calendar-e2e");

  const std::vector<DeviceVault>& devices() const { return devices_; }
  const std::string& calendarId() const { return calendarId_; }
  // The relay slot of the calendar's current key.
  std::string slotId() const;

  OpenVault open(std::size_t device) const;
  // Adds or changes an event, as the desktop application of `device` does: through an engine over
  // that vault's lanes. The daemon of that device uploads it on its next round.
  void putEvent(std::size_t device, const std::string& eventId, const std::string& title,
                const std::string& isoDate) const;
  // Deletes a record, as the desktop application of `device` does.
  void removeRecord(std::size_t device, const std::string& recordId) const;
  // The same for many events, through one engine.
  struct Event {
    std::string id;
    std::string title;
    std::string isoDate;
  };
  void putEvents(std::size_t device, const std::vector<Event>& events) const;
  // Envelopes of `device`'s lane from the next seq its vault holds on, one for each note (path and
  // text) in the event, sealed as an older version sealed them: without looking at their size. The
  // vault is left as it was; its lane does not hold them.
  struct Note {
    std::string path;
    std::string text;
  };
  std::vector<kiv::envelope::LaneEnvelope> sealedByAnOlderVersion(std::size_t device,
                                                                  const std::string& eventId,
                                                                  const std::vector<Note>& notes) const;
  // What `device`'s vault holds, as its engine builds it when it opens: the state, and the op of
  // every envelope held on each lane, in seq order (one that does not open here is left out), and
  // the same ops of every lane in one list, with the ops kept below where a lane the device lacks
  // part of begins again (they are the lane's own).
  struct Held {
    sharing::sync::SyncState state;
    std::map<std::string, std::vector<sharing::sync::SyncOp>> lanes;
    std::vector<sharing::sync::SyncOp> ops;
  };
  Held held(std::size_t device) const;
  // The founder's log with `device` revoked, signed by the founder.
  kiv::membership::MembershipLog logWithout(std::size_t device) const;
  // Stores the log in the device's vault, as that device's application would after a change.
  void storeLog(std::size_t device, const kiv::membership::MembershipLog& log) const;

 private:
  // A device's vault open, with an engine over its lanes taken up to what the vault holds. The
  // engine goes before the lanes and the vault it stands on.
  struct VaultEngine {
    OpenVault vault;
    std::shared_ptr<sharing::sync::LaneStore> lanes;
    std::unique_ptr<sharing::sync::SyncEngine> engine;
  };
  VaultEngine engineOf(std::size_t device) const;

  std::vector<DeviceVault> devices_;
  std::string calendarId_;
  SecretBytes calendarKey_;
};

}  // namespace vostrelle::testing
