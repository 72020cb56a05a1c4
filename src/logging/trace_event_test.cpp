#include "logging/trace_event.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/test_support.h"

namespace vostrelle::diagnostics::stream {
namespace {

using TraceEvent = LogStreamProtocol::TraceEvent;
using json::JsonDefaults;

json::Json parse(std::string_view text) {
  return json::parseJson(text, "Test");
}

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
  // "lanes" keeps the order in which it was built, not the order of its keys.
  full.lanes = TraceEvent::Lanes{{"device-b", "9"}, {"device-a", "3"}};
  EXPECT_EQ(full.toJson().dump(),
            R"({"type":"session","stage":"received","seq":4,"hidden":false,"field_hash":"ab",)"
            R"("lanes":{"device-b":"9","device-a":"3"},"timestamp":1700000000000})");
  EXPECT_EQ(TraceEvent::fromJson(full.toJson()).lanes->entries(), full.lanes->entries());

  const auto all = minimal.toJson(JsonDefaults::Write);
  EXPECT_EQ(all.size(), 18u);
  EXPECT_EQ(all.begin().key(), "type");
  EXPECT_TRUE(all["cipher_hash"].is_null());
}

TEST(TraceEventTest, ReadsBackAndAppliesDefaults) {
  TraceEvent e = TraceEvent::fromJson(parse(R"({"timestamp":5,"stage":"applied","x":1})"));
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
  full.lanes = TraceEvent::Lanes{{"a", "b"}};
  full.timestamp = -9;
  EXPECT_EQ(TraceEvent::fromJson(parse(full.toJson().dump())), full);
  EXPECT_EQ(TraceEvent::fromJson(parse(full.toJson(JsonDefaults::Write).dump())), full);
}

TEST(TraceEventTest, RefusesMissingAndWronglyTypedFields) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", "TraceEvent: missing required keys \"stage\", \"timestamp\""},
      {R"({"stage":"x"})", "TraceEvent: missing required key \"timestamp\""},
      {R"({"stage":1,"timestamp":1})", "TraceEvent: \"stage\" must be a string"},
      {R"({"type":null,"stage":"x","timestamp":1})", "TraceEvent: \"type\" must be a string"},
      {R"({"stage":"x","timestamp":"1"})", "TraceEvent: \"timestamp\" must be a 64-bit signed integer"},
      {R"({"stage":"x","timestamp":1.5})", "TraceEvent: \"timestamp\" must be a 64-bit signed integer"},
      {R"({"stage":"x","timestamp":1,"seq":2147483648})",
       "TraceEvent: \"seq\" must be a 32-bit signed integer"},
      {R"({"stage":"x","timestamp":1,"hidden":"yes"})", "TraceEvent: \"hidden\" must be true or false"},
      {R"({"stage":"x","timestamp":1,"lanes":{"a":1}})", "TraceEvent: \"lanes\"[0] must be a string"},
      {R"({"stage":"x","timestamp":1,"lanes":["a"]})", "TraceEvent: \"lanes\" must be an object"},
      {R"([])", "TraceEvent: not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::errorMessageOf<ArgumentError>([&] { TraceEvent::fromJson(parse(c.input)); }), c.message)
        << c.input;
  }
}

}  // namespace
}  // namespace vostrelle::diagnostics::stream
