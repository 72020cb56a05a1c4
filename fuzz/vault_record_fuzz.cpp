// Sealed records read back from the vault: the first byte picks the record, the rest is its
// plaintext (sealed here under a fixed root key) or, for 0xff, the stored text itself. Every
// reader must answer (absent, empty, a warning) and never fail for what the vault holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sharing/snapshot/snapshot_keeper.h"
#include "sharing/storage/sealed/sealed_lane_store.h"
#include "sharing/storage/sealed/sealed_secret_store.h"
#include "sharing/storage/sealed/sealed_sharing_preferences.h"
#include "sharing/storage/shared_calendar_store.h"
#include "sharing/storage/test_support.h"

using namespace vostrelle;
using namespace vostrelle::sharing::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  auto memory = std::make_shared<testing::MemoryStorage>();
  auto store = testing::vaultStore(memory);
  auto preferences = std::make_shared<sealed::SealedSharingPreferences>(store);
  SharedCalendarStore calendar(kiv::provider(), std::make_shared<sealed::SealedSecretStore>(store),
                               preferences);
  const auto put = [&](const char* record, ByteView bytes) { store->putChecked(record, bytes); };
  switch (data[0]) {
    case 0:
      put("lane-index", input);
      break;
    case 1:
      put("lane-index", asBytes(R"({"A":2,"B":1})"));
      put("lane-bases", input);
      break;
    case 2:
      put("lane-index", asBytes(R"({"A":2})"));
      put("lane/A/0", input);
      put("lane/A/1", input);
      break;
    case 3:
      put("vostrelle/v1/calendar-keyring", input);
      (void)calendar.calendarKeyring();
      return 0;
    case 4:
      put("member_names", input);
      (void)MemberNames::decode(preferences->memberNames());
      (void)MemberLastSeen::decode(preferences->memberNames());
      (void)RetiredSlots::decode(preferences->memberNames());
      put("partner_acked_marks", input);
      (void)calendar.loadPeerAcks();
      return 0;
    case 5: {
      put("snapshot", asBytes("{}"));
      put("snapshot-generation", input);
      sharing::snapshot::SealedSnapshotKeeper keeper(store);
      (void)keeper.kept();
      return 0;
    }
    case 6:
      put("vostrelle/v2/master-keys", input);
      (void)calendar.calendarKeys();
      calendar.adoptKeysOfStoredLog();
      return 0;
    case 7: {
      // An unfinished rewrite over a lane that holds 0 and 1: what the record says decides
      // whether it is finished, dropped or refused.
      const auto envelope = [](std::int32_t seq, std::uint8_t mark) {
        return sharing::sync::LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", seq, 0,
                                           Bytes{mark});
      };
      put("lane-index", asBytes(R"({"A":2})"));
      put("lane/A/0", envelope(0, 0).serialise());
      put("lane/A/1", envelope(1, 1).serialise());
      put("lane-rewrite", input);
      break;
    }
    case 8: {
      // An unfinished replacement recorded by an earlier version, over the same lane.
      const auto envelope = [](std::int32_t seq, std::uint8_t mark) {
        return sharing::sync::LaneEnvelope(3, kiv::suite::SuiteId::SUITE_1, "cal-1", "A", seq, 0,
                                           Bytes{mark});
      };
      put("lane-index", asBytes(R"({"A":2})"));
      put("lane/A/0", envelope(0, 0).serialise());
      put("lane/A/1", envelope(1, 1).serialise());
      put("lane-replacement", input);
      break;
    }
    case 0xff:
      memory->records[store->keyFor("lane-index")] = std::string(asText(input));
      break;
    default:
      return 0;
  }
  auto lanes = sealed::SealedLaneStore::load("cal-1", store);
  (void)lanes->all();
  return 0;
}
