#include "sharing/sync/models/shared_stamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "sharing/sync/models/test_support.h"

namespace vostrelle::sharing::sync::models {
namespace {

// U+FF5E (three UTF-8 bytes, EF ...) and U+1F600 (four bytes, F0 ...): by bytes the first orders
// first, by UTF-16 code unit the second does (its high surrogate D83D is below FF5E).
const std::string kBmp = "\xEF\xBD\x9E";
const std::string kAstral = "\xF0\x9F\x98\x80";

TEST(SharedStamp, OrdersByCounterThenDeviceIdByUtf16) {
  struct Case {
    SharedStamp earlier, later;
  } cases[] = {
      {{5, "b"}, {6, "a"}},
      {{5, "a"}, {5, "b"}},
      {{5, "a"}, {5, "ab"}},
      {{-1, "z"}, {0, "a"}},
      {{std::numeric_limits<std::int64_t>::min(), "a"}, {std::numeric_limits<std::int64_t>::max(), "a"}},
      {{7, "dev" + kAstral}, {7, "dev" + kBmp}},
      {{7, kAstral + "z"}, {7, kBmp + "a"}},
      {{7, "\xF0\x9F\x98\x80"}, {7, "\xF0\x9F\x98\x81"}},  // same high surrogate: low surrogate decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.earlier.compareTo(c.later), -1) << c.earlier.counter << " " << c.earlier.deviceId;
    EXPECT_EQ(c.later.compareTo(c.earlier), 1);
    EXPECT_LT(c.earlier, c.later);
    EXPECT_NE(c.earlier, c.later);
  }
  EXPECT_EQ(SharedStamp({5, "a"}).compareTo({5, "a"}), 0);
  EXPECT_EQ(SharedStamp({5, "a"}), SharedStamp({5, "a"}));
  EXPECT_EQ(SharedStamp({5, kAstral}).hash(), SharedStamp({5, kAstral}).hash());

  std::vector<SharedStamp> stamps = {{2, kBmp}, {2, "a"}, {1, "z"}, {2, kAstral}, {2, ""}};
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(stamps, (std::vector<SharedStamp>{{1, "z"}, {2, ""}, {2, "a"}, {2, kAstral}, {2, kBmp}}));
}

// A device id is one text per process, however it was made: read from JSON, from a text, from
// a literal, on another thread, or again after every stamp naming it was gone. Stamps of such
// ids are equal, hash and order alike, and write the id byte for byte.
TEST(SharedStamp, DeviceIdsFromEverySourceAreOneAndTheSame) {
  const std::string id = "device-" + kAstral + "0123456789";
  std::vector<SharedStamp> made;
  made.push_back(SharedStamp::fromJson(Json::parse(R"({"counter":3,"deviceId":")" + id + R"("})")));
  made.push_back(SharedStamp{3, id});
  made.push_back(SharedStamp{3, std::string(id)});
  made.push_back(SharedStamp{3, DeviceId(std::string_view(id))});
  made.push_back(SharedStamp{3, id.c_str()});
  std::thread([&] { made.push_back(SharedStamp{3, std::string(id)}); }).join();
  {
    std::vector<SharedStamp> many;
    for (int i = 0; i < 1000; ++i) many.push_back(SharedStamp{i, "gone-" + std::to_string(i)});
  }
  made.push_back(SharedStamp{3, "gone-7"});
  made.back().deviceId = id;
  for (const auto& stamp : made) {
    EXPECT_EQ(stamp, made[0]);
    EXPECT_EQ(stamp.compareTo(made[0]), 0);
    EXPECT_EQ(stamp.hash(), made[0].hash());
    EXPECT_EQ(&stamp.deviceId.str(), &made[0].deviceId.str());
    EXPECT_EQ(stamp.toJson().dump(), R"({"counter":3,"deviceId":")" + id + R"("})");
    EXPECT_LT(stamp, (SharedStamp{3, id + "0"}));
    EXPECT_LT(stamp, (SharedStamp{3, "device-" + kBmp}));  // by UTF-16 code unit
    EXPECT_GT(stamp, (SharedStamp{3, "device-"}));
  }
  EXPECT_EQ(SharedStamp({1, "gone-7"}).deviceId, "gone-7");
  EXPECT_EQ(SharedStamp({1, ""}), SharedStamp({1, DeviceId()}));
  EXPECT_EQ(DeviceId().str(), "");
}

// Ids made, copied and let go of on several threads at once, the last holder of a text often
// leaving while another thread makes it anew: each reads as its text, and the ids held at one
// time of a text are one.
TEST(SharedStamp, DeviceIdsComeAndGoOnThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong] {
      for (int i = 0; i < 20000; ++i) {
        const std::string text = "racing-" + std::to_string(i % 3);
        DeviceId id(text);
        DeviceId copy = id;
        DeviceId again{std::string_view(text)};
        if (copy.str() != text || &copy.str() != &id.str() || &again.str() != &id.str()) ++wrong;
        copy = DeviceId("racing-other");
        if (copy != "racing-other" || id != text) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  const DeviceId kept("racing-1");
  EXPECT_EQ(&DeviceId(std::string("racing-1")).str(), &kept.str());
}

TEST(SharedStamp, JsonRoundTripAndStrictReading) {
  SharedStamp stamp{std::numeric_limits<std::int64_t>::min(), kAstral};
  EXPECT_EQ(stamp.toJson().dump(), "{\"counter\":-9223372036854775808,\"deviceId\":\"" + kAstral + "\"}");
  EXPECT_EQ(SharedStamp::fromJson(stamp.toJson()), stamp);
  EXPECT_EQ(
      SharedStamp::fromJson(Json::parse(R"({"deviceId":"d","extra":[1],"counter":9223372036854775807})")),
      (SharedStamp{std::numeric_limits<std::int64_t>::max(), "d"}));

  testing_values::expectRefusals(
      [](const std::string& text) { SharedStamp::fromJson(Json::parse(text)); },
      {
          {R"({"counter":1})", "SharedStamp: missing required key \"deviceId\""},
          {R"({})", "SharedStamp: missing required keys \"counter\", \"deviceId\""},
          {R"({"counter":9223372036854775808,"deviceId":"d"})",
           "\"counter\" must be a 64-bit signed integer"},
          {R"({"counter":1.5,"deviceId":"d"})", "\"counter\" must be a 64-bit signed integer"},
          {R"({"counter":1.0,"deviceId":"d"})", "\"counter\" must be a 64-bit signed integer"},
          {R"({"counter":"1","deviceId":"d"})", "\"counter\" must be a 64-bit signed integer"},
          {R"({"counter":null,"deviceId":"d"})", "\"counter\" must be a 64-bit signed integer"},
          {R"({"counter":1,"deviceId":null})", "\"deviceId\" must be a string"},
          {R"({"counter":1,"deviceId":7})", "\"deviceId\" must be a string"},
          {R"([1,"d"])", "SharedStamp: not a JSON object"},
      });
}

}  // namespace
}  // namespace vostrelle::sharing::sync::models
