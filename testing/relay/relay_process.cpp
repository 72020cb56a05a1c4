/*
 * Runs the relay program as a child process in a scratch directory, reads its port from the first
 * line of its standard output, and drives its /admin/ paths over loopback HTTP. launch waits for
 * that line or for the child to end, checks the port, and on any failure stops the child before
 * throwing with its standard error. restart relaunches with "--port" and the old port, and launch
 * then refuses any other port. Each admin helper throws unless the relay answers 200.
 */
#include "testing/relay/relay_process.h"

#include <httplib.h>
#include <signal.h>

#include <stdexcept>

#include "base/json/json_parser.h"

namespace vostrelle::testing {
namespace {

// The port of the relay's first line, or 0 when the line is no port.
int portOf(const std::string& line) {
  // Only one to five decimal digits reach stoi, so it cannot throw or overflow; "70000" passes
  // this check and is turned down by the range test below, and an empty line gives 0.
  if (line.empty() || line.size() > 5 || line.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(line);
  return port <= 65535 ? port : 0;
}

struct Answer {
  int status = 0;
  std::string body;
};

// Opens a fresh connection for each call. Only a missing answer throws here; any status is
// returned for the caller to judge.
Answer call(int port, const std::string& method, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  // The admin paths are sent as the tests wrote them.
  client.set_url_encode(false);
  client.set_read_timeout(30, 0);
  // Any method other than GET or POST is sent as DELETE.
  httplib::Result result = method == "GET"    ? client.Get(path)
                           : method == "POST" ? client.Post(path)
                                              : client.Delete(path);
  if (!result) {
    throw std::runtime_error("test relay: " + method + " " + path + " got no answer (" +
                             httplib::to_string(result.error()) + ")");
  }
  return Answer{result->status, result->body};
}

void expectOk(const Answer& answer, const std::string& what) {
  if (answer.status != 200) {
    throw std::runtime_error("test relay: " + what + " answered " + std::to_string(answer.status) + ": " +
                             answer.body);
  }
}

}  // namespace

RelayProcess::RelayProcess(const std::string& program, std::chrono::milliseconds deadline)
    : program_(program), deadline_(deadline) {
  // port_ is still 0 here, so launch accepts whatever valid port the relay printed.
  launch({});
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port_);
}

RelayProcess::~RelayProcess() {
  stop();
}

void RelayProcess::launch(const std::vector<std::string>& arguments) {
  process_ = std::make_unique<ChildProcess>(program_, arguments, scratch_.path());
  const auto firstLine = [&] { return process_->standardOutput().find('\n') != std::string::npos; };
  // The condition holds once a whole first line is out or the child has ended, whichever comes
  // first.
  eventually([&] { return firstLine() || process_->exited(); }, deadline_);
  const std::string output = process_->standardOutput();
  const auto end = output.find('\n');
  const int port = end != std::string::npos ? portOf(output.substr(0, end)) : 0;
  // After a restart port_ holds the old port, so a relay that came back on another port is treated
  // as a failed start.
  if (port == 0 || (port_ != 0 && port != port_)) {
    std::string what = end != std::string::npos ? "printed \"" + output.substr(0, end) + "\" for its port"
                       : process_->exited()     ? "ended before it printed its port"
                                                : "printed no port in time";
    const std::string error = process_->standardError();
    // A throwing constructor never runs the destructor, so the child must be stopped here or it
    // would outlive this object.
    stop();
    throw std::runtime_error("test relay " + program_ + " " + what + "; its standard error: " + error);
  }
  port_ = port;
}

void RelayProcess::stop() {
  // A no-op when no child runs, so stopping twice, or after a failed launch, does nothing.
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->waitExit();
  process_.reset();
}

void RelayProcess::restart() {
  stop();
  // port_ still holds the port from the previous launch.
  launch({"--port", std::to_string(port_)});
}

void RelayProcess::admin(const std::string& pathAndQuery) {
  expectOk(call(port_, "POST", "/admin/" + pathAndQuery), "POST /admin/" + pathAndQuery);
}

void RelayProcess::forgetRequests() {
  expectOk(call(port_, "DELETE", "/admin/requests"), "DELETE /admin/requests");
}

std::vector<std::string> RelayProcess::requests() {
  const Answer answer = call(port_, "GET", "/admin/requests");
  expectOk(answer, "GET /admin/requests");
  std::vector<std::string> out;
  // Each element carries method and path; the query and hex body the relay also sends are ignored.
  for (const auto& r : json::parseJson(answer.body, "requests"))
    out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

std::map<std::string, std::int32_t> RelayProcess::laneCounts() {
  const Answer answer = call(port_, "GET", "/admin/lanes");
  expectOk(answer, "GET /admin/lanes");
  std::map<std::string, std::int32_t> out;
  const auto counts = json::parseJson(answer.body, "lanes");
  // Counts come from every slot, merged by lane name.
  for (auto it = counts.begin(); it != counts.end(); ++it) out[it.key()] = it.value().get<std::int32_t>();
  return out;
}

}  // namespace vostrelle::testing
