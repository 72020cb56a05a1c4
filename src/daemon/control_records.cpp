#include "daemon/control_records.h"

#include "base/errors.h"
#include "daemon/json_integer.h"

namespace vostrelle::daemon {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void refuse(std::string_view record, std::string_view key, std::string_view problem) {
  throw ArgumentError(std::string(record) + "." + std::string(key) + " " + std::string(problem));
}

void requireObject(const json& j, std::string_view record) {
  if (!j.is_object()) throw ArgumentError(std::string(record) + " must be a JSON object");
}

const json& required(const json& j, std::string_view record, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) refuse(record, key, "is required");
  return *it;
}

// A null leaves an optional field absent.
const json* optionalValue(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const json& v, std::string_view record, const char* key) {
  if (!v.is_string()) refuse(record, key, "must be a string");
  return v.get<std::string>();
}

bool boolean(const json& v, std::string_view record, const char* key) {
  if (!v.is_boolean()) refuse(record, key, "must be a boolean");
  return v.get<bool>();
}

template <typename Int>
Int integer(const json& v, std::string_view record, const char* key) {
  const auto value = integerIn<Int>(v);
  if (!value) refuse(record, key, sizeof(Int) == 4 ? "must be a 32-bit integer" : "must be a 64-bit integer");
  return *value;
}

std::optional<std::string> optionalText(const json& j, std::string_view record, const char* key) {
  const json* v = optionalValue(j, key);
  if (!v) return std::nullopt;
  return text(*v, record, key);
}

std::optional<std::int64_t> optionalMillis(const json& j, std::string_view record, const char* key) {
  const json* v = optionalValue(j, key);
  if (!v) return std::nullopt;
  return integer<std::int64_t>(*v, record, key);
}

template <typename T>
void putOptional(ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

}  // namespace

const std::set<std::string, std::less<>>& ControlOp::all() {
  static const std::set<std::string, std::less<>> names{std::string(status), std::string(run), std::string(pause),
                                                       std::string(resume), std::string(stop)};
  return names;
}

ordered_json ControlRequest::toJson() const {
  ordered_json out = ordered_json::object();
  out["op"] = op;
  putOptional(out, "job", job);
  putOptional(out, "payload", payload);
  return out;
}

ControlRequest ControlRequest::fromJson(const json& j) {
  constexpr std::string_view record = "ControlRequest";
  requireObject(j, record);
  ControlRequest request;
  request.op = text(required(j, record, "op"), record, "op");
  request.job = optionalText(j, record, "job");
  request.payload = optionalText(j, record, "payload");
  return request;
}

ordered_json JobStatus::toJson() const {
  ordered_json out = ordered_json::object();
  out["name"] = name;
  out["running"] = running;
  out["runs"] = runs;
  out["failures"] = failures;
  putOptional(out, "lastStartedAtMillis", lastStartedAtMillis);
  putOptional(out, "lastFinishedAtMillis", lastFinishedAtMillis);
  putOptional(out, "lastError", lastError);
  putOptional(out, "nextRunAtMillis", nextRunAtMillis);
  return out;
}

JobStatus JobStatus::fromJson(const json& j) {
  constexpr std::string_view record = "JobStatus";
  requireObject(j, record);
  JobStatus status;
  status.name = text(required(j, record, "name"), record, "name");
  status.running = boolean(required(j, record, "running"), record, "running");
  status.runs = integer<std::int32_t>(required(j, record, "runs"), record, "runs");
  status.failures = integer<std::int32_t>(required(j, record, "failures"), record, "failures");
  status.lastStartedAtMillis = optionalMillis(j, record, "lastStartedAtMillis");
  status.lastFinishedAtMillis = optionalMillis(j, record, "lastFinishedAtMillis");
  status.lastError = optionalText(j, record, "lastError");
  status.nextRunAtMillis = optionalMillis(j, record, "nextRunAtMillis");
  return status;
}

ordered_json DaemonStatus::toJson() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["displayName"] = displayName;
  out["pid"] = pid;
  out["startedAtMillis"] = startedAtMillis;
  out["paused"] = paused;
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) list.push_back(job.toJson());
  out["jobs"] = std::move(list);
  if (protocol != 1) out["protocol"] = protocol;
  return out;
}

DaemonStatus DaemonStatus::fromJson(const json& j) {
  constexpr std::string_view record = "DaemonStatus";
  requireObject(j, record);
  DaemonStatus status;
  status.id = text(required(j, record, "id"), record, "id");
  status.displayName = text(required(j, record, "displayName"), record, "displayName");
  status.pid = integer<std::int32_t>(required(j, record, "pid"), record, "pid");
  status.startedAtMillis = integer<std::int64_t>(required(j, record, "startedAtMillis"), record, "startedAtMillis");
  status.paused = boolean(required(j, record, "paused"), record, "paused");
  const json& jobs = required(j, record, "jobs");
  if (!jobs.is_array()) refuse(record, "jobs", "must be an array");
  for (const auto& job : jobs) status.jobs.push_back(JobStatus::fromJson(job));
  if (auto it = j.find("protocol"); it != j.end()) status.protocol = integer<std::int32_t>(*it, record, "protocol");
  return status;
}

ordered_json ControlResponse::toJson() const {
  ordered_json out = ordered_json::object();
  out["ok"] = ok;
  putOptional(out, "error", error);
  if (status) out["status"] = status->toJson();
  putOptional(out, "payload", payload);
  return out;
}

ControlResponse ControlResponse::fromJson(const json& j) {
  constexpr std::string_view record = "ControlResponse";
  requireObject(j, record);
  ControlResponse response;
  response.ok = boolean(required(j, record, "ok"), record, "ok");
  response.error = optionalText(j, record, "error");
  if (const json* status = optionalValue(j, "status")) response.status = DaemonStatus::fromJson(*status);
  response.payload = optionalText(j, record, "payload");
  return response;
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

std::string encodeControlLine(const ordered_json& json) {
  return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

json parseControlLine(std::string_view line) {
  try {
    return json::parse(line);
  } catch (const json::exception&) {
    throw ArgumentError("not a JSON control line");
  }
}

}  // namespace vostrelle::daemon
