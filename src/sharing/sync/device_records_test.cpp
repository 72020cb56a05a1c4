#include "sharing/sync/device_records.h"

#include <gtest/gtest.h>

#include <limits>

#include "models/inheritable.h"
#include "sharing/sync/co_device_fields.h"
#include "sharing/sync/mapping_test_support.h"

namespace vostrelle::sharing::sync {
namespace {

using namespace testing;
using vostrelle::models::Duration;
using vostrelle::models::Inheritable;
using vostrelle::models::LocalTime;

TEST(DeviceInfo, ReadsDescriptionsAndRefusesBadOnesAsAbsent) {
  DeviceInfo full{"phone", "Safari", "17.2", "iOS", "2026-01-02T03:04:05Z", true, 15, "inst-1"};
  struct Case {
    const char* json;
    std::optional<DeviceInfo> expected;
  };
  const Case cases[] = {
      {"{}", DeviceInfo{}},
      {R"({"kind":"phone","browser":"Safari","browserVersion":"17.2","system":"iOS",)"
       R"("openedAt":"2026-01-02T03:04:05Z","keptLinked":true,"autoLockMinutes":15,"installId":"inst-1"})",
       full},
      {R"({"kind":"tablet","colour":"red","nested":{"a":[1,2]}})", DeviceInfo{.kind = "tablet"}},
      {R"({"browser":null,"autoLockMinutes":null})", DeviceInfo{}},
      {R"({"autoLockMinutes":-2147483648})",
       DeviceInfo{.autoLockMinutes = std::numeric_limits<std::int32_t>::min()}},
      // Refused: a null where the member is not optional, wrong kinds, out of 32-bit range, not JSON.
      {R"({"kind":null})", std::nullopt},
      {R"({"keptLinked":null})", std::nullopt},
      {R"({"keptLinked":"true"})", std::nullopt},
      {R"({"autoLockMinutes":2147483648})", std::nullopt},
      {R"({"autoLockMinutes":1.5})", std::nullopt},
      {R"({"autoLockMinutes":"15"})", std::nullopt},
      {R"({"browser":7})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
      {R"({"kind":"phone"} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceRecords::readInfo(c.json), c.expected) << c.json;
}

TEST(DeviceRecords, ReadsMillisOnlyFromPlainDecimalText) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"1765540000000", 1765540000000},
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceRecords::readMillis(c.text), c.expected) << c.text;
}

TEST(DeviceRecords, ReportsWhatTheLiveRecordOfTheDeviceSays) {
  const std::string id = DeviceRecords::recordId("0011223344556677");
  EXPECT_EQ(id, "device:0011223344556677");
  SyncState state =
      SyncState::empty().apply(writeOp(id, {{SharedField::DEVICE_INFO, text(R"({"kind":"phone"})")},
                                            {SharedField::DEVICE_SEEN, text("1765540000000")},
                                            {SharedField::LOCK_REQUEST, text("1765540001000")}}));
  EXPECT_EQ(DeviceRecords::reported(state, "0011223344556677"),
            (ReportedDevice{DeviceInfo{.kind = "phone"}, 1765540000000, 1765540001000}));
  EXPECT_EQ(DeviceRecords::reported(state, "ffffffffffffffff"), std::nullopt);

  // Unreadable fields are absent one by one; the others are still read.
  SyncState odd = state.apply(writeOp(id,
                                      {{SharedField::DEVICE_INFO, text(R"({"kind":null})")},
                                       {SharedField::DEVICE_SEEN, number(17)},
                                       {SharedField::LOCK_REQUEST, std::nullopt}},
                                      2));
  EXPECT_EQ(DeviceRecords::reported(odd, "0011223344556677"), ReportedDevice{});
  SyncState badInfo = state.apply(writeOp(id, {{SharedField::DEVICE_INFO, text("{")}}, 2));
  EXPECT_EQ(DeviceRecords::reported(badInfo, "0011223344556677"),
            (ReportedDevice{std::nullopt, 1765540000000, 1765540001000}));

  SyncState deleted = state.apply(SyncOp{id, SharedStamp{5, "a"}, {}, true});
  EXPECT_EQ(DeviceRecords::reported(deleted, "0011223344556677"), std::nullopt);
}

TEST(CoDeviceFields, DecodeTakesInheritValueOrFallback) {
  const auto fallback = Inheritable<LocalTime>::set(LocalTime(9, 0));
  struct Case {
    std::optional<std::string> text;
    Inheritable<LocalTime> expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"inherit", Inheritable<LocalTime>::inherit()},
      {"Inherit", fallback},  // case matters: goes to the parser, which refuses it
      {"07:30", Inheritable<LocalTime>::set(LocalTime(7, 30))},
      {"07:30:15.5", Inheritable<LocalTime>::set(LocalTime(7, 30, 15, 500'000'000))},
      {"25:00", fallback},
      {"7:30", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoDeviceFields::declaredTime(c.text, fallback), c.expected) << c.text.value_or("(none)");
    EXPECT_EQ(CoDeviceFields::declaredEnd(c.text, fallback), c.expected) << c.text.value_or("(none)");
  }
  // "inherit" is inherit whatever the parser would say.
  auto never = [](std::string_view) -> std::optional<int> { return std::nullopt; };
  EXPECT_TRUE(CoDeviceFields::decode(std::optional<std::string>("inherit"), Inheritable<int>::set(1), never)
                  .isInherit());
}

TEST(CoDeviceFields, DurationsInMinutesNeverOverflow) {
  const auto fallback = Inheritable<Duration>::set(Duration{60});
  struct Case {
    const char* text;
    Inheritable<Duration> expected;
  };
  const Case cases[] = {
      {"90", Inheritable<Duration>::set(Duration{5400})},
      {"-30", Inheritable<Duration>::set(Duration{-1800})},
      {"+15", Inheritable<Duration>::set(Duration{900})},
      {"35791394", Inheritable<Duration>::set(Duration{35791394 * 60})},
      {"-35791394", Inheritable<Duration>::set(Duration{-35791394 * 60})},
      // Minutes whose seconds do not fit 32 bits read like any other unreadable text.
      {"35791395", fallback},
      {"-35791395", fallback},
      {"2147483647", fallback},
      {"2147483648", fallback},
      {"1.5", fallback},
      {"90m", fallback},
      {"", fallback},
      {"inherit", Inheritable<Duration>::inherit()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CoDeviceFields::declaredDuration(c.text, fallback), c.expected) << c.text;

  EXPECT_EQ(toDuration(std::nullopt), Duration{3600});
  EXPECT_EQ(toDuration(90), Duration{5400});
  EXPECT_EQ(toDuration(-30), Duration{-1800});
  EXPECT_EQ(toDuration(std::numeric_limits<std::int32_t>::max()), Duration{3600});
  EXPECT_EQ(toDuration(std::numeric_limits<std::int32_t>::min()), Duration{3600});
}

}  // namespace
}  // namespace vostrelle::sharing::sync
