// Test fixtures of the sync engine: devices with real keys, a stand-in for the shared calendar
// store (members, the stored keyring, partner acknowledgements), an engine per device over an
// in-memory lane store, and envelopes sealed by hand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/test_support.h"
#include "kiv/envelope/epoch_keys.h"
#include "kiv/envelope/freshness_store.h"
#include "kiv/identity/device_keys.h"
#include "sharing/sync/in_memory_lane_store.h"
#include "sharing/sync/peer_ack_ledger.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::sync::testing {

// One of a few devices made once per test run (key generation is slow).
const kiv::identity::DeviceKeys& deviceKeys(int index);
// The first 8 bytes of the signing key in lowercase hex.
std::string deviceIdOf(const kiv::identity::DeviceKeys& keys);

// Epoch keys with the given epochs, each key a fixed pattern of its epoch.
kiv::envelope::EpochKeys epochKeys(const std::vector<std::int32_t>& epochs);
SecretBytes keyOf(std::int32_t epoch, std::uint8_t salt = 0);

// What the relay-mailbox side's shared calendar store offers the engine and the ledger.
class FakeCalendarStore {
 public:
  std::map<std::string, kiv::identity::DeviceIdentity> members;
  std::vector<CalendarKeyring> storedKeyrings;
  bool failKeyringWrites = false;  // storing then fails as a vault that did not take it
  LaneMarks peerAcks;
  int peerAckSaves = 0;

  SyncEngine::MemberIdentity memberIdentity();
  SyncEngine::StoreCalendarKeyring storeCalendarKeyring();
  PeerAckLedger ledgerFor(const std::string& lane);
};

// A lane store whose appends fail on demand, as the sealed store's do when persisting fails.
class FailingLaneStore final : public LaneStore {
 public:
  explicit FailingLaneStore(std::string calendarId) : inner_(std::move(calendarId)) {}
  bool failAppends = false;

  const std::string& calendarId() const override { return inner_.calendarId(); }
  bool canCompact() const override { return true; }
  std::vector<LaneEnvelope> all() const override { return inner_.all(); }
  void append(const LaneEnvelope& envelope) override;
  bool appendIfNew(const LaneEnvelope& envelope) override { return inner_.appendIfNew(envelope); }
  std::optional<LaneBase> baseOf(const std::string& lane) const override { return inner_.baseOf(lane); }
  void compactTo(const LaneBases& bases) override { inner_.compactTo(bases); }
  LaneMarks highWaterMarks() const override { return inner_.highWaterMarks(); }
  std::int32_t nextSeq(const std::string& lane) const override { return inner_.nextSeq(lane); }
  std::vector<LaneEnvelope> opsSince(const LaneMarks& marks) const override { return inner_.opsSince(marks); }
  void startAt(const std::string& lane, const LaneBase& base) override { inner_.startAt(lane, base); }
  void truncate(const std::string& lane) override { inner_.truncate(lane); }

 private:
  InMemoryLaneStore inner_;
};

// The changes of an edit that sets a record's title.
FieldChanges titled(const std::string& title);
// The changes of a note op: its body, made from no version, and the rest of the note record.
FieldChanges noteBody(const std::string& body);

// One device of a shared calendar, with its engine.
struct Peer {
  Peer(int index, const kiv::envelope::EpochKeys& keys, std::optional<CalendarKeyring> keyring = std::nullopt,
       std::shared_ptr<LaneStore> store = nullptr, std::string calendarId = "cal-1");

  const kiv::identity::DeviceKeys& keys;
  std::string id;
  std::shared_ptr<FakeCalendarStore> calendarStore = std::make_shared<FakeCalendarStore>();
  std::shared_ptr<LaneStore> store;
  std::unique_ptr<SyncEngine> engine;

  // Makes `other` a member this device knows.
  void knows(const Peer& other);
};

// An envelope on `lane` carrying `payload`, sealed under `key` (the key of `epoch`).
LaneEnvelope sealedEnvelope(const std::string& calendarId, const std::string& lane, std::int32_t seq,
                            std::int32_t epoch, ByteView key, ByteView payload);

// The payload of an envelope, opened with `keys`.
Bytes payloadOf(const LaneEnvelope& envelope, const kiv::envelope::EpochKeys& keys);

// The grant record op that `owner` writes to give `recipient` its calendar key of `epoch`.
FieldChanges grantChanges(const kiv::identity::DeviceIdentity& recipient, ByteView calendarKey);

// Records the log events of one test, with the Logger's debug output switched on while alive.
class CapturedLog : public test::RecordedLog {
 public:
  CapturedLog();
  ~CapturedLog();
};

}  // namespace vostrelle::sharing::sync::testing
