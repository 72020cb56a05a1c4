#include "sharing/sync/engine_test_support.h"

#include <mutex>

#include "base/base64.h"
#include "base/errors.h"
#include "base/hex.h"
#include "kiv/cascade.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/suite/suite_registry.h"
#include "kiv/test_support.h"
#include "logging/logger.h"
#include "sharing/sync/record_values.h"
#include "sharing/sync/sync_exception.h"

namespace vostrelle::sharing::sync::testing {

const kiv::identity::DeviceKeys& deviceKeys(int index) {
  static std::mutex mutex;
  static std::map<int, kiv::identity::DeviceKeys> made;
  std::lock_guard<std::mutex> guard(mutex);
  auto it = made.find(index);
  if (it == made.end()) it = made.emplace(index, kiv::testing::makeDevice(kiv::provider())).first;
  return it->second;
}

std::string deviceIdOf(const kiv::identity::DeviceKeys& keys) {
  return toHex(ByteView(keys.identity().signingKey()).first(8));
}

SecretBytes keyOf(std::int32_t epoch, std::uint8_t salt) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(epoch * 31 + i + salt * 7);
  return key;
}

kiv::envelope::EpochKeys epochKeys(const std::vector<std::int32_t>& epochs) {
  std::map<std::int32_t, SecretBytes> keys;
  for (std::int32_t e : epochs) keys.emplace(e, keyOf(e));
  return kiv::envelope::EpochKeys(keys);
}

SyncEngine::MemberIdentity FakeCalendarStore::memberIdentity() {
  return [this](const std::string& id) -> std::optional<kiv::identity::DeviceIdentity> {
    auto it = members.find(id);
    if (it == members.end()) return std::nullopt;
    return it->second;
  };
}

SyncEngine::StoreCalendarKeyring FakeCalendarStore::storeCalendarKeyring() {
  return [this](const CalendarKeyring& ring) {
    if (failKeyringWrites) throw StateError("could not write the calendar keyring");
    storedKeyrings.push_back(ring);
  };
}

PeerAckLedger FakeCalendarStore::ledgerFor(const std::string& lane) {
  return PeerAckLedger(
      lane, [this] { return peerAcks; },
      [this](const LaneMarks& marks) {
        peerAcks = marks;
        ++peerAckSaves;
      });
}

void FailingLaneStore::append(const LaneEnvelope& envelope) {
  inner_.append(envelope);
  if (failAppends) {
    inner_.removeLast(envelope.lane());
    throw SyncException("Storing the lane record failed");
  }
}

Peer::Peer(int index, const kiv::envelope::EpochKeys& epochKeys, std::optional<CalendarKeyring> keyring,
           std::shared_ptr<LaneStore> laneStore, std::string calendarId)
    : keys(deviceKeys(index)), id(deviceIdOf(keys)) {
  store = laneStore ? std::move(laneStore) : std::make_shared<InMemoryLaneStore>(calendarId);
  engine = std::make_unique<SyncEngine>(
      kiv::provider(), id, store,
      std::make_shared<kiv::envelope::InMemoryFreshnessStore>(kiv::ProtocolLock()), keys,
      calendarStore->memberIdentity(), calendarStore->storeCalendarKeyring(), epochKeys, std::move(keyring));
  engine->rehydrate();
}

void Peer::knows(const Peer& other) {
  calendarStore->members.insert_or_assign(other.id, other.keys.identity());
}

LaneEnvelope sealedEnvelope(const std::string& calendarId, const std::string& lane, std::int32_t seq,
                            std::int32_t epoch, ByteView key, ByteView payload) {
  const LaneEnvelope bare(3, kiv::suite::SuiteId::SUITE_1, calendarId, lane, seq, epoch, {});
  return LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, calendarId, lane, seq, epoch,
                      kiv::Cascade::seal(kiv::provider(), key, payload, bare.associatedData()));
}

Bytes payloadOf(const LaneEnvelope& envelope, const kiv::envelope::EpochKeys& keys) {
  return envelope.openWithoutReplayProtection(kiv::provider(), keys);
}

FieldChanges grantChanges(const kiv::identity::DeviceIdentity& recipient, ByteView calendarKey) {
  const Bytes blob = kiv::membership::WrappedKeys::wrapFor(
      kiv::provider(), kiv::suite::SuiteRegistry::instance().require(recipient.suite()), {recipient},
      calendarKey);
  return FieldChanges{{SharedField::CALENDAR_GRANT, SharedValue(SharedValue::Text{encodeBase64(blob)})}};
}

CapturedLog::CapturedLog() {
  logger::LoggerConfiguration::setDebugEnabled([] { return true; });
}

CapturedLog::~CapturedLog() {
  logger::LoggerConfiguration::setDebugEnabled([] { return false; });
}

FieldChanges titled(const std::string& title) {
  FieldChanges changes;
  changes.put(SharedField::TITLE, SharedValue(SharedValue::Text{title}));
  return changes;
}

FieldChanges noteBody(const std::string& body) {
  FieldChanges changes;
  changes.put(SharedField::RELATION, SharedValue(SharedValue::Text{"NOTE"}));
  changes.put(SharedField::NOTE_BODY, SharedValue(SharedValue::Text{body}));
  changes.put(SharedField::NOTE_BASE, SharedValue(SharedValue::Text{""}));
  return changes;
}

}  // namespace vostrelle::sharing::sync::testing
