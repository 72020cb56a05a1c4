#include "daemon/trace_event.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace vostrelle::diagnostics::stream {
namespace {

using TraceEvent = LogStreamProtocol::TraceEvent;
using nlohmann::json;

TEST(TraceEventTest, WritesOnlyWhatDiffersFromDefaults) {
  TraceEvent minimal;
  minimal.stage = "received";
  minimal.timestamp = 1700000000000;
  EXPECT_EQ(minimal.toJson().dump(), R"({"stage":"received","timestamp":1700000000000})");

  TraceEvent full = minimal;
  full.type = "session";
  full.seq = 4;
  full.hidden = false;
  full.fieldHash = "ab";
  full.lanes = std::map<std::string, std::string>{{"device-a", "3"}, {"device-b", "9"}};
  EXPECT_EQ(full.toJson().dump(),
            R"({"type":"session","stage":"received","seq":4,"hidden":false,"field_hash":"ab",)"
            R"("lanes":{"device-a":"3","device-b":"9"},"timestamp":1700000000000})");

  const auto all = minimal.toJson(true);
  EXPECT_EQ(all.size(), 18u);
  EXPECT_EQ(all.begin().key(), "type");
  EXPECT_TRUE(all["cipher_hash"].is_null());
}

TEST(TraceEventTest, ReadsBackAndAppliesDefaults) {
  TraceEvent e = TraceEvent::fromJson(json::parse(R"({"timestamp":5,"stage":"applied","x":1})"));
  EXPECT_EQ(e.type, "trace");
  EXPECT_EQ(e.stage, "applied");
  EXPECT_EQ(e.timestamp, 5);
  EXPECT_FALSE(e.seq);
  EXPECT_FALSE(e.lanes);

  TraceEvent full;
  full.type = "t";
  full.stage = "confirmed";
  full.series = "s";
  full.lane = "device-x";
  full.seq = -1;
  full.summary = "sum";
  full.hidden = true;
  full.deleted = false;
  full.fieldHash = "f";
  full.cipherHash = "c";
  full.size = 2147483647;
  full.outcome = "duplicate";
  full.op = "o";
  full.phase = "p";
  full.detail = "d";
  full.attempts = 3;
  full.lanes = std::map<std::string, std::string>{{"a", "b"}};
  full.timestamp = -9;
  EXPECT_EQ(TraceEvent::fromJson(json::parse(full.toJson().dump())), full);
  EXPECT_EQ(TraceEvent::fromJson(json::parse(full.toJson(true).dump())), full);
}

TEST(TraceEventTest, RefusesMissingAndWronglyTypedFields) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "TraceEvent is missing required field(s): stage, timestamp"},
      {R"({"stage":"x"})", "TraceEvent is missing required field(s): timestamp"},
      {R"({"stage":1,"timestamp":1})", "TraceEvent field stage must be a string"},
      {R"({"type":null,"stage":"x","timestamp":1})", "TraceEvent field type must be a string"},
      {R"({"stage":"x","timestamp":"1"})", "TraceEvent field timestamp must be a 64-bit integer"},
      {R"({"stage":"x","timestamp":1.5})", "TraceEvent field timestamp must be a 64-bit integer"},
      {R"({"stage":"x","timestamp":1,"seq":2147483648})", "TraceEvent field seq must be a 32-bit integer"},
      {R"({"stage":"x","timestamp":1,"hidden":"yes"})", "TraceEvent field hidden must be a boolean"},
      {R"({"stage":"x","timestamp":1,"lanes":{"a":1}})", "TraceEvent field lanes must be an object of strings"},
      {R"([])", "TraceEvent must be a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      TraceEvent::fromJson(json::parse(c.input));
      ADD_FAILURE() << c.input;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.input;
    }
  }
}

}  // namespace
}  // namespace vostrelle::diagnostics::stream
