// A relay server for tests: the slots, lanes, cursors, membership log, snapshot, push tokens,
// doorbell and rejoin of the relay HTTP API, in memory, on a free loopback port. Failure
// paths are driven through admin calls, in process or over HTTP under "/admin/" (a prefix the
// client never uses), so that an end-to-end test can steer a relay running as its own process:
//
//   POST /admin/removed?slot=S&device=D&at=MILLIS     mark a device removed
//   POST /admin/rejoining?slot=S&device=D&at=MILLIS   mark a device rejoining
//   POST /admin/drain?slot=S&lane=L&count=N           drop the lane's first N envelopes (without S:
//                                                     in the slot that holds L)
//   POST /admin/truncate?slot=S&lane=L&count=N        lose the lane's envelopes from N on
//   POST /admin/fail?count=N&status=C                 answer the next N requests with C
//   POST /admin/refuse?lane=L&status=C                answer the next upload to lane L with C
//   POST /admin/stall?count=N                         hold the next N requests until released
//   POST /admin/release                               let stalled requests go on
//   POST /admin/cut?bytes=N                           cut the next answer short after N bytes
//   POST /admin/drip?bytes=N&every=MS                 send the next answer N bytes at a time,
//                                                     waiting MS milliseconds before each piece
//   POST /admin/doorbell?configured=0|1               whether the doorbell has credentials
//   POST /admin/answer?status=C  (body)               answer the next request with C and the body
//   GET  /admin/requests    DELETE /admin/requests    the recorded requests (JSON), or forget them
//   POST /admin/stash?lane=L&name=K                   put aside a copy of the lane as it is now
//   POST /admin/serve?name=K                          the lane holds the copy put aside as K again
//   POST /admin/splice?name=K&with=W                  the lane holds the copy put aside as K, with
//                                                     W's envelopes at the odd seqs both copies hold
//   GET  /admin/lanes                                 each lane's count (JSON: lane -> count)
//
// Connections are kept alive between requests, as a production server keeps them, and the
// relay counts the connections its requests came over.
//
// Thread-safety: every call may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vostrelle::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, percent-encoding kept
  std::string query;  // as sent, without "?"
  Bytes body;
  friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
};

class TestRelay {
 public:
  // Binds 127.0.0.1 on `port`, or on a free port for 0, and serves on its own threads.
  explicit TestRelay(int port = 0);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void markRemoved(const std::string& slot, const std::string& device, std::int64_t at);
  void markRejoining(const std::string& slot, const std::string& device, std::int64_t at);
  void drain(const std::string& slot, const std::string& lane, std::int32_t count);
  // The slot that holds the lane; std::invalid_argument where none does.
  std::string slotHolding(const std::string& lane) const;
  void truncate(const std::string& slot, const std::string& lane, std::int32_t count);
  // Drops every slot, as a relay restarted with nothing would.
  void forgetEverything();
  void failNext(int count, int status);
  // The next upload to the lane (in any slot) gets this status and is not stored.
  void refuseUpload(const std::string& lane, int status);
  // Cursors the device posts from now on are kept and passed on with each lane's "count" and
  // "head" only, as from a member that signs no cursor (the phone) or through a relay that
  // keeps no more of one.
  void passCursorsPlain(const std::string& device);
  void stallNext(int count);
  void releaseStalled();
  int stalledNow() const;
  void cutNext(std::size_t bytes);
  void dripNext(std::size_t bytes, std::chrono::milliseconds every);
  void setDoorbellConfigured(bool configured);
  // The next request gets this status and body, whatever it asked.
  // A Location header goes with it when `location` is not empty.
  void answerNext(int status, std::string body, std::string contentType = "application/octet-stream",
                  std::string location = "");

  std::vector<RecordedRequest> requests() const;
  // How many connections the recorded requests came over.
  std::size_t connections() const;
  // Forgets the recorded requests and their connections.
  void clearRequests();
  // The lane's envelopes as the relay holds them (from its drained count on).
  std::vector<Bytes> laneEnvelopes(const std::string& slot, const std::string& lane) const;
  // A copy of the lane (in the slot that holds it) as it is now, put aside under `name`;
  // `serve` makes the lane hold it again, as a replica restored from a backup would serve it.
  void stash(const std::string& lane, const std::string& name);
  void serve(const std::string& name);
  // The lane put aside as `name` holds, at each odd seq that the copy put aside as `with` also
  // holds, that copy's envelope: a splice of two copies whose head the relay states to match.
  void splice(const std::string& name, const std::string& with);
  // Lane -> count, over every slot.
  std::map<std::string, std::int32_t> laneCounts() const;
  // In process only: `hook` is called with each request but the admin ones (its body left out)
  // before the relay looks at it, on the server's thread and with no lock of the relay held, so
  // that it may steer the relay (serve a copy put aside, say) at a chosen point of a round.
  // Nothing unsets it but another call.
  void beforeEachRequest(std::function<void(const RecordedRequest&)> hook);

 private:
  struct Lane;
  struct Slot;

  void serve(const httplib::Request& request, httplib::Response& response);
  void admin(const std::string& what, const httplib::Request& request, httplib::Response& response);
  void slotRequest(Slot& slot, const std::vector<std::string>& segments, const httplib::Request& request,
                   httplib::Response& response);
  Slot& slotNamed(const std::string& id);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
  std::vector<RecordedRequest> requests_;
  std::set<std::pair<std::string, int>> connections_;
  int failCount_ = 0;
  int failStatus_ = 500;
  std::map<std::string, int> refusedUploads_;  // lane -> status
  std::set<std::string> plainCursors_;         // devices
  int stallCount_ = 0;
  int stalled_ = 0;
  std::uint64_t releases_ = 0;
  bool stopping_ = false;
  std::optional<std::size_t> cutAfter_;
  std::optional<std::pair<std::size_t, std::chrono::milliseconds>> drip_;
  bool doorbellConfigured_ = true;
  struct Canned {
    int status;
    std::string body;
    std::string contentType;
    std::string location;
  };
  std::optional<Canned> canned_;
  struct Stashed;
  std::map<std::string, std::shared_ptr<const Stashed>> stashed_;
  std::function<void(const RecordedRequest&)> beforeEach_;
};

}  // namespace vostrelle::testing
