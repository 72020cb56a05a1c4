#include "daemon/control_records.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace vostrelle::daemon {
namespace {

using nlohmann::json;

TEST(ControlRecordsTest, StatusWritesRequiredKeysInOrderAndNoProtocol) {
  DaemonStatus status{.id = "a.b",
                      .displayName = "D",
                      .pid = 42,
                      .startedAtMillis = 1700000000000,
                      .paused = false,
                      .jobs = {},
                      .protocol = 1};
  JobStatus never{.name = "sync",
                  .running = false,
                  .runs = 0,
                  .failures = 0,
                  .lastStartedAtMillis = {},
                  .lastFinishedAtMillis = {},
                  .lastError = {},
                  .nextRunAtMillis = 1700000060000};
  status.jobs.push_back(never);
  const std::string line =
      encodeControlLine(ControlResponse{.ok = true, .error = {}, .status = status, .payload = {}}.toJson());
  EXPECT_EQ(line,
            R"({"ok":true,"status":{"id":"a.b","displayName":"D","pid":42,"startedAtMillis":1700000000000,)"
            R"("paused":false,"jobs":[{"name":"sync","running":false,"runs":0,"failures":0,)"
            R"("nextRunAtMillis":1700000060000}]}})");
  const auto back = ControlResponse::fromJson(json::parse(line));
  EXPECT_EQ(back.status->protocol, 1);
  EXPECT_EQ(back.status, status);
  EXPECT_EQ(encodeControlLine(ControlResponse{.ok = true, .error = {}, .status = {}, .payload = {}}.toJson()),
            R"({"ok":true})");
}

TEST(ControlRecordsTest, RequestReading) {
  EXPECT_EQ(ControlRequest::fromJson(json::parse(R"({"op":"run","job":"sync","x":{"y":1}})")),
            (ControlRequest{"run", "sync", std::nullopt}));
  EXPECT_EQ(ControlRequest::fromJson(json::parse(R"({"op":"run","job":null,"payload":null})")),
            (ControlRequest{"run", std::nullopt, std::nullopt}));
  for (const char* bad : {R"({"op":null})", R"({"op":1})", R"({})", R"([])", R"("op")",
                          R"({"op":"run","job":1})", R"({"op":"x","payload":{}})"}) {
    EXPECT_THROW(ControlRequest::fromJson(json::parse(bad)), ArgumentError) << bad;
  }
}

// A local client's line is read without recursion and refused when it nests too deeply, with
// a member after the deep value as well as without.
TEST(ControlRecordsTest, DeeplyNestedLineIsNotJson) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& line : {deep, R"({"op":"status","x":)" + deep + R"(,"job":"j"})"}) {
    EXPECT_THROW(parseControlLine(line), ArgumentError);
  }
  EXPECT_EQ(ControlRequest::fromJson(parseControlLine(R"({"x":[[[[1]]]],"op":"status"})")).op, "status");
}

TEST(ControlRecordsTest, StrictResponseAndStatusReading) {
  EXPECT_THROW(ControlResponse::fromJson(json::parse(R"({"error":"x"})")), ArgumentError);
  EXPECT_THROW(ControlResponse::fromJson(json::parse(R"({"ok":"true"})")), ArgumentError);
  const json full = json::parse(
      R"({"id":"a.b","displayName":"D","pid":1,"startedAtMillis":2,"paused":true,"jobs":[],"protocol":1})");
  for (const char* key : {"id", "displayName", "pid", "startedAtMillis", "paused", "jobs"}) {
    json missing = full;
    missing.erase(key);
    EXPECT_THROW(DaemonStatus::fromJson(missing), ArgumentError) << key;
  }
  json wide = full;
  wide["pid"] = 2147483648LL;
  EXPECT_THROW(DaemonStatus::fromJson(wide), ArgumentError);
  json fractional = full;
  fractional["startedAtMillis"] = 1.5;
  EXPECT_THROW(DaemonStatus::fromJson(fractional), ArgumentError);
  EXPECT_THROW(JobStatus::fromJson(json::parse(R"({"name":"s","running":false,"runs":0})")), ArgumentError);
  EXPECT_EQ(JobStatus::fromJson(
                json::parse(R"({"name":"s","running":true,"runs":1,"failures":0,"lastError":null})"))
                .lastError,
            std::nullopt);
}

TEST(ControlRecordsTest, TextFormsListEveryFieldAndAgreeWithTheHash) {
  const JobStatus job{.name = "sync",
                      .running = true,
                      .runs = 2,
                      .failures = 1,
                      .lastStartedAtMillis = 5,
                      .lastFinishedAtMillis = {},
                      .lastError = "StateError: x",
                      .nextRunAtMillis = {}};
  EXPECT_EQ(job.toString(),
            "JobStatus(name=sync, running=true, runs=2, failures=1, lastStartedAtMillis=5, "
            "lastFinishedAtMillis=null, "
            "lastError=StateError: x, nextRunAtMillis=null)");
  EXPECT_EQ((ControlRequest{"run", "sync", std::nullopt}).toString(),
            "ControlRequest(op=run, job=sync, payload=null)");
  const DaemonStatus status{.id = "a.b",
                            .displayName = "D",
                            .pid = 1,
                            .startedAtMillis = 2,
                            .paused = false,
                            .jobs = {job},
                            .protocol = 1};
  EXPECT_EQ(status.toString(),
            "DaemonStatus(id=a.b, displayName=D, pid=1, startedAtMillis=2, paused=false, jobs=[" +
                job.toString() + "], protocol=1)");
  EXPECT_EQ((ControlResponse{.ok = false, .error = "e", .status = {}, .payload = {}}).toString(),
            "ControlResponse(ok=false, error=e, status=null, payload=null)");
  EXPECT_EQ(std::hash<DaemonStatus>{}(status), std::hash<DaemonStatus>{}(DaemonStatus(status)));
}

TEST(ControlRecordsTest, ControlOpNames) {
  EXPECT_EQ(ControlOp::all(),
            (std::set<std::string, std::less<>>{"status", "run", "pause", "resume", "stop"}));
  EXPECT_THROW(parseControlLine("{"), ArgumentError);
}

}  // namespace
}  // namespace vostrelle::daemon
