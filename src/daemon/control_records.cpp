#include "daemon/control_records.h"

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::daemon {

namespace {

using json::Json;
using json::JsonDefaults;
using json::JsonRecordReader;
using json::JsonRecordWriter;
using json::readBool;
using json::readInt32;
using json::readInt64;
using json::readText;

// Optional fields are written only when present; the records have no form that writes defaults.
JsonRecordWriter writer() {
  return JsonRecordWriter(JsonDefaults::LeaveOut);
}

}  // namespace

const std::set<std::string, std::less<>>& ControlOp::all() {
  static const std::set<std::string, std::less<>> names{
      std::string(status), std::string(run), std::string(pause), std::string(resume), std::string(stop)};
  return names;
}

Json ControlRequest::toJson() const {
  auto out = writer();
  out.put("op", op);
  out.putNullable("job", job);
  out.putNullable("payload", payload);
  return out.take();
}

ControlRequest ControlRequest::fromJson(const Json& j) {
  JsonRecordReader reader(j, "ControlRequest");
  auto op = reader.required("op", readText);
  auto job = reader.nullable("job", readText);
  auto payload = reader.nullable("payload", readText);
  reader.finish();
  return ControlRequest{std::move(*op), std::move(job), std::move(payload)};
}

Json JobStatus::toJson() const {
  auto out = writer();
  out.put("name", name);
  out.put("running", running);
  out.put("runs", runs);
  out.put("failures", failures);
  out.putNullable("lastStartedAtMillis", lastStartedAtMillis);
  out.putNullable("lastFinishedAtMillis", lastFinishedAtMillis);
  out.putNullable("lastError", lastError);
  out.putNullable("nextRunAtMillis", nextRunAtMillis);
  return out.take();
}

JobStatus JobStatus::fromJson(const Json& j) {
  JsonRecordReader reader(j, "JobStatus");
  auto name = reader.required("name", readText);
  auto running = reader.required("running", readBool);
  auto runs = reader.required("runs", readInt32);
  auto failures = reader.required("failures", readInt32);
  auto lastStartedAtMillis = reader.nullable("lastStartedAtMillis", readInt64);
  auto lastFinishedAtMillis = reader.nullable("lastFinishedAtMillis", readInt64);
  auto lastError = reader.nullable("lastError", readText);
  auto nextRunAtMillis = reader.nullable("nextRunAtMillis", readInt64);
  reader.finish();
  return JobStatus{
      std::move(*name),     *running,       *runs, *failures, lastStartedAtMillis, lastFinishedAtMillis,
      std::move(lastError), nextRunAtMillis};
}

Json DaemonStatus::toJson() const {
  auto out = writer();
  out.put("id", id);
  out.put("displayName", displayName);
  out.put("pid", pid);
  out.put("startedAtMillis", startedAtMillis);
  out.put("paused", paused);
  Json list = Json::array();
  for (const auto& job : jobs) list.push_back(job.toJson());
  out.put("jobs", std::move(list));
  out.put("protocol", protocol, 1);
  return out.take();
}

DaemonStatus DaemonStatus::fromJson(const Json& j) {
  JsonRecordReader reader(j, "DaemonStatus");
  auto statusId = reader.required("id", readText);
  auto name = reader.required("displayName", readText);
  auto processId = reader.required("pid", readInt32);
  auto started = reader.required("startedAtMillis", readInt64);
  auto isPaused = reader.required("paused", readBool);
  auto jobList = reader.required("jobs", json::listOf(json::nested(&JobStatus::fromJson)));
  auto version = reader.orDefault("protocol", readInt32, std::int32_t{1});
  reader.finish();
  return DaemonStatus{std::move(*statusId), std::move(*name), *processId, *started, *isPaused,
                      std::move(*jobList),  version};
}

Json ControlResponse::toJson() const {
  auto out = writer();
  out.put("ok", ok);
  out.putNullable("error", error);
  out.putNullable("status", status, [](const DaemonStatus& s) { return s.toJson(); });
  out.putNullable("payload", payload);
  return out.take();
}

ControlResponse ControlResponse::fromJson(const Json& j) {
  JsonRecordReader reader(j, "ControlResponse");
  auto isOk = reader.required("ok", readBool);
  auto failure = reader.nullable("error", readText);
  auto daemonStatus = reader.nullable("status", json::nested(&DaemonStatus::fromJson));
  auto result = reader.nullable("payload", readText);
  reader.finish();
  return ControlResponse{*isOk, std::move(failure), std::move(daemonStatus), std::move(result)};
}

using diagnostics::textOf;

std::string ControlRequest::toString() const {
  return "ControlRequest(op=" + op + ", job=" + textOf(job) + ", payload=" + textOf(payload) + ")";
}

std::string JobStatus::toString() const {
  return "JobStatus(name=" + name + ", running=" + textOf(running) + ", runs=" + textOf(runs) +
         ", failures=" + textOf(failures) + ", lastStartedAtMillis=" + textOf(lastStartedAtMillis) +
         ", lastFinishedAtMillis=" + textOf(lastFinishedAtMillis) + ", lastError=" + textOf(lastError) +
         ", nextRunAtMillis=" + textOf(nextRunAtMillis) + ")";
}

std::string DaemonStatus::toString() const {
  std::string list;
  for (const auto& job : jobs) list += (list.empty() ? "" : ", ") + job.toString();
  return "DaemonStatus(id=" + id + ", displayName=" + displayName + ", pid=" + textOf(pid) +
         ", startedAtMillis=" + textOf(startedAtMillis) + ", paused=" + textOf(paused) + ", jobs=[" + list +
         "], protocol=" + textOf(protocol) + ")";
}

std::string ControlResponse::toString() const {
  return "ControlResponse(ok=" + textOf(ok) + ", error=" + textOf(error) +
         ", status=" + (status ? status->toString() : "null") + ", payload=" + textOf(payload) + ")";
}

std::string encodeControlLine(const Json& json) {
  return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Json parseControlLine(std::string_view line) {
  return json::parseJson(line, "control line");
}

}  // namespace vostrelle::daemon
