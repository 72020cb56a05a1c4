// The test relay program (main.cpp beside this file) as its own process, for end-to-end tests:
// started on a free loopback port, steered through its admin calls (see test_relay.h), and
// always stopped when this object goes, even when starting it failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "testing/daemon_process.h"

namespace vostrelle::testing {

class RelayProcess {
 public:
  // Starts `program` and waits until it prints its port on its first line. Throws
  // std::runtime_error, with what the program wrote to standard error, when it ends first,
  // prints something else or says nothing before `deadline`.
  explicit RelayProcess(const std::string& program,
                        std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Sends SIGTERM and waits for the end (SIGKILL when it does not come).
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }

  // Stops the relay and starts it again on the same port, holding nothing, as a relay that
  // was restarted and lost its memory.
  void restart();

  // POST /admin/<pathAndQuery>; throws std::runtime_error unless the relay answers 200.
  void admin(const std::string& pathAndQuery);
  // Forgets the requests recorded so far.
  void forgetRequests();
  // The method and path of each request the relay has seen, in order ("GET /v1/...").
  std::vector<std::string> requests();
  // Each lane's count, as the relay holds it.
  std::map<std::string, std::int32_t> laneCounts();

 private:
  void launch(const std::vector<std::string>& arguments);
  void stop();

  std::string program_;
  std::chrono::milliseconds deadline_;
  test::ScratchDirectory scratch_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  std::string baseUrl_;
};

}  // namespace vostrelle::testing
