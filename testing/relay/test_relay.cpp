/*
 * An in-process HTTP server standing in for the relay: each slot holds lanes of envelopes, device
 * cursors, push tokens, a membership log, a snapshot and removed/rejoining lists, all guarded by
 * one mutex. serve records each non-admin request, applies any fault armed through the admin calls
 * (stall, fail, refused upload, canned answer), and only then routes /v1/slot/<id>/<what>/... to
 * slotRequest; armed cut and drip reshape the body afterwards. Paths under /admin/ skip recording
 * and faults and go to admin, which maps each name to a public method. Faults other than plain
 * cursors and the doorbell switch are used up as requests consume them.
 */
#include "testing/relay/test_relay.h"

#include <httplib.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

#include "base/coding.h"
#include "base/hex.h"
#include "base/json/json.h"
#include "base/json/json_parser.h"

namespace vostrelle::testing {

using json::Json;

// A lane's head is SHA-256 over the previous head followed by the next envelope, folded from
// headAtDrained; drained envelopes are gone, but their effect stays in headAtDrained.
struct TestRelay::Lane {
  std::int32_t drained = 0;
  Bytes headAtDrained;           // raw chain head after the drained envelopes
  std::vector<Bytes> envelopes;  // seq drained + i at index i

  // The head over the first `hashed` envelopes, kept so that a request for the lane's summary
  // hashes only what arrived since the last one, as a relay keeping its heads would.
  mutable bool known = false;
  // How many of the held envelopes are already folded into hashedHead.
  mutable std::size_t hashed = 0;
  mutable Bytes hashedHead;

  // The seq the next upload must start from: with 3 drained and 4 held, count is 7.
  std::int32_t count() const { return drained + static_cast<std::int32_t>(envelopes.size()); }
  std::string head() const {
    // Restarts from headAtDrained after forgetHead, or when fewer envelopes are held than were
    // hashed.
    if (!known || hashed > envelopes.size()) {
      known = true;
      hashed = 0;
      hashedHead = headAtDrained;
    }
    for (; hashed < envelopes.size(); ++hashed) {
      const Bytes& e = envelopes[hashed];
      // The input copies the old head before hashedHead is overwritten with the new digest.
      Bytes input = hashedHead;
      input.insert(input.end(), e.begin(), e.end());
      hashedHead.assign(SHA256_DIGEST_LENGTH, 0);
      SHA256(input.data(), input.size(), hashedHead.data());
    }
    return toHex(hashedHead);
  }
  // After envelopes were taken off or replaced.
  void forgetHead() { known = false; }
};

// written decides whether GET state answers 404; laneOrder keeps lanes in the order they were
// first created, since the map orders them by name, and cursors keep the order of each device's
// first upload.
struct TestRelay::Slot {
  bool written = false;
  std::map<std::string, Lane> lanes;
  std::vector<std::string> laneOrder;
  std::vector<std::pair<std::string, Json>> cursors;
  std::map<std::string, std::string> push;
  std::optional<Bytes> membership;
  std::optional<Bytes> snapshot;
  std::int32_t snapshotGeneration = 0;
  Json snapshotMarks = Json::object();
  std::vector<std::pair<std::string, std::int64_t>> removed;
  std::vector<std::pair<std::string, std::int64_t>> rejoining;

  // Creates the lane on first use and records its place in laneOrder.
  Lane& lane(const std::string& name) {
    if (!lanes.contains(name)) laneOrder.push_back(name);
    return lanes[name];
  }
  // Removes the lane from both the map and the order, so its count starts again from 0.
  void dropLane(const std::string& name) {
    lanes.erase(name);
    std::erase(laneOrder, name);
  }
};

namespace {

std::string decoded(const std::string& segment) {
  // The false argument leaves '+' as it is rather than turning it into a space.
  return httplib::detail::decode_url(segment, false);
}

// Splits after the leading slash and decodes each segment: "/v1/slot/s1/lanes/L" gives
// {"v1","slot","s1","lanes","L"}; a trailing slash adds a last empty segment, and "/" gives one
// empty segment.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    out.push_back(decoded(path.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

template <typename Pairs, typename Key>
auto findPair(Pairs& pairs, const Key& key) {
  // Linear search on the first member; returns end() when the key is absent.
  return std::find_if(pairs.begin(), pairs.end(), [&key](const auto& p) { return p.first == key; });
}

void answerJson(httplib::Response& response, const Json& json) {
  response.status = 200;
  response.set_content(json::dumpJson(json, "relay answer"), "application/json");
}

// The bytes, or 404 when there are none.
void answerBytes(httplib::Response& response, const std::optional<Bytes>& bytes) {
  // Otherwise the status stays as the caller set it.
  if (!bytes) {
    response.status = 404;
    return;
  }
  response.set_content(std::string(asText(*bytes)), "application/octet-stream");
}

std::string paramOf(const httplib::Request& request, const char* name) {
  // The invalid_argument thrown here is turned into a 400 answer by serve.
  if (!request.has_param(name)) throw std::invalid_argument(std::string("missing parameter ") + name);
  return request.get_param_value(name);
}

}  // namespace

TestRelay::TestRelay(int port) : server_(std::make_unique<httplib::Server>()) {
  // Every GET, PUT, POST and DELETE on any path goes through serve.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  // Each kept-alive connection holds a thread while it waits; many tests keep a few clients at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_max_count(1'000'000);
  // Bounds how long stopping waits for an idle connection that a client keeps open.
  server_->set_keep_alive_timeout(1);
  // An answer goes out as headers then body; on a kept connection Nagle would hold the body
  // back for the client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // An explicit port is bound exactly or not at all; otherwise any free loopback port is taken,
  // and bind_to_any_port gives a negative value on failure.
  if (port > 0) {
    port_ = server_->bind_to_port("127.0.0.1", port) ? port : 0;
  } else {
    port_ = server_->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) throw std::runtime_error("test relay could not bind a loopback port");
  // The accept loop runs on its own thread; the destructor stops the server and joins it.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening already; wait only until the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

TestRelay::~TestRelay() {
  {
    // Setting stopping_ under the mutex and waking waiters lets any stalled handler return before
    // server_->stop() waits for handlers to finish.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

void TestRelay::serve(const httplib::Request& request, httplib::Response& response) {
  // The raw target still carries the query; request.path is the fallback when it is empty.
  const std::string target = request.target.empty() ? request.path : request.target;
  const auto question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? std::string() : target.substr(question + 1);

  if (path.rfind("/admin/", 0) != 0) {
    // The hook is copied under the lock and called without it, so it may call methods of this
    // relay that take the mutex.
    std::function<void(const RecordedRequest&)> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = beforeEach_;
    }
    if (hook) hook(RecordedRequest{request.method, path, query, {}});
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (path.rfind("/admin/", 0) == 0) {
    // Admin runs unlocked because each public method it reaches takes mutex_ itself.
    lock.unlock();
    try {
      admin(path.substr(7), request, response);
    } catch (const std::exception& e) {
      response.status = 400;
      response.set_content(e.what(), "text/plain");
    }
    return;
  }
  // Recorded before any fault is applied, so stalled, failed and refused requests still appear in
  // requests().
  requests_.push_back(RecordedRequest{request.method, path, query, toBytes(request.body)});
  // Each distinct remote address and port is kept, which is what connections() counts.
  connections_.emplace(request.remote_addr, request.remote_port);
  if (stallCount_ > 0) {
    --stallCount_;
    ++stalled_;
    // The release counter is read first so that only a release arriving after this request started
    // waiting frees it; wait gives up the lock meanwhile.
    const std::uint64_t release = releases_;
    released_.wait(lock, [&] { return stopping_ || releases_ != release; });
    --stalled_;
    // When the relay is going away the handler returns at once without building an answer.
    if (stopping_) return;
  }
  if (failCount_ > 0) {
    --failCount_;
    response.status = failStatus_;
    response.set_content("refused on purpose", "text/plain");
    return;
  }
  if (request.method == "PUT") {
    const auto segments = segmentsOf(path);
    // Applies only to PUT /v1/slot/<id>/lanes/<lane>; the refusal is used up by the first matching
    // upload.
    if (segments.size() == 5 && segments[3] == "lanes") {
      if (const auto refused = refusedUploads_.find(segments[4]); refused != refusedUploads_.end()) {
        response.status = refused->second;
        response.set_content("refused on purpose", "text/plain");
        refusedUploads_.erase(refused);
        return;
      }
    }
  }
  // A canned answer replaces the next non-admin request whatever its path, and is then cleared.
  if (canned_) {
    response.status = canned_->status;
    response.set_content(canned_->body, canned_->contentType);
    if (!canned_->location.empty()) response.set_header("Location", canned_->location);
    canned_.reset();
    return;
  }
  const auto segments = segmentsOf(path);
  // Anything not shaped /v1/slot/<id>/<what>... is 404.
  if (segments.size() < 4 || segments[0] != "v1" || segments[1] != "slot") {
    response.status = 404;
    return;
  }
  try {
    // Parse failures and missing parameters inside the slot handlers become 400 with the message
    // as body.
    slotRequest(slotNamed(segments[2]), segments, request, response);
  } catch (const std::exception& e) {
    response.status = 400;
    response.set_content(e.what(), "text/plain");
  }
  if (cutAfter_) {
    // Applies to any answer, error ones too. With a 100-byte body and cut 40, the first call
    // writes 40 bytes and returns true; the next comes at offset 40 and returns false, ending the
    // connection. A cut of 0 returns false at once.
    const std::size_t cut = std::min(*cutAfter_, response.body.size());
    cutAfter_.reset();
    auto body = std::make_shared<std::string>(std::move(response.body));
    response.body.clear();
    const std::string type = response.get_header_value("Content-Type");
    // Promises the whole length, sends `cut` bytes, then drops the connection.
    response.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                                  [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                    return offset < cut;
                                  });
  }
  if (drip_) {
    // Each call sleeps for `every` and then writes up to `piece` bytes; httplib keeps calling
    // until the promised length is sent, so a 10-byte body with pieces of 4 goes out as 4, 4 and 2
    // after three sleeps.
    const auto [piece, every] = *drip_;
    drip_.reset();
    auto body = std::make_shared<std::string>(std::move(response.body));
    response.body.clear();
    const std::string type = response.get_header_value("Content-Type");
    response.set_content_provider(
        body->size(), type.empty() ? "application/octet-stream" : type,
        [body, piece = piece, every = every](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(every);
          sink.write(body->data() + offset, std::min(piece, body->size() - offset));
          return true;
        });
  }
}

TestRelay::Slot& TestRelay::slotNamed(const std::string& id) {
  // Naming a slot in any request creates it empty, but leaves it unwritten, so GET state still
  // answers 404.
  auto& slot = slots_[id];
  if (!slot) slot = std::make_unique<Slot>();
  return *slot;
}

void TestRelay::slotRequest(Slot& slot, const std::vector<std::string>& segments,
                            const httplib::Request& request, httplib::Response& response) {
  const std::string& what = segments[3];
  const std::string& method = request.method;
  // The device or lane name when a fifth segment exists, else empty.
  const std::string name = segments.size() > 4 ? segments[4] : std::string();
  // 200 is the default; each branch overrides it for its refusals.
  response.status = 200;
  if (what == "state" && method == "GET") {
    // A slot counts as existing only after an upload or an admin mark set written.
    if (!slot.written) {
      response.status = 404;
      return;
    }
    Json lanes = Json::object();
    for (const auto& laneName : slot.laneOrder) {
      const Lane& lane = slot.lanes.at(laneName);
      lanes[laneName] = Json{{"count", lane.count()}, {"head", lane.head()}, {"drained", lane.drained}};
    }
    Json cursors = Json::object();
    // Cursors are keyed by device; push lists device names only, never the tokens.
    for (const auto& [device, cursor] : slot.cursors) cursors[device] = cursor;
    Json push = Json::array();
    for (const auto& [device, token] : slot.push) push.push_back(device);
    Json out{{"lanes", lanes}, {"cursors", cursors}, {"push", push}};
    if (slot.membership) {
      Bytes digest(SHA256_DIGEST_LENGTH);
      SHA256(slot.membership->data(), slot.membership->size(), digest.data());
      // The hex SHA-256 of the stored log, without the log itself.
      out["membershipHead"] = toHex(digest);
    }
    if (slot.snapshot) {
      out["snapshot"] = Json{{"generation", slot.snapshotGeneration},
                             {"marks", slot.snapshotMarks},
                             {"size", static_cast<std::int64_t>(slot.snapshot->size())}};
    }
    Json removed = Json::object();
    for (const auto& [device, at] : slot.removed) removed[device] = at;
    Json rejoining = Json::object();
    for (const auto& [device, at] : slot.rejoining) rejoining[device] = at;
    out["removed"] = removed;
    out["rejoining"] = rejoining;
    answerJson(response, out);
    return;
  }
  // The same per-lane fields as in state, but answered even for an unwritten slot, with an empty
  // object.
  if (what == "lanes" && segments.size() == 4 && method == "GET") {
    Json lanes = Json::object();
    for (const auto& laneName : slot.laneOrder) {
      const Lane& lane = slot.lanes.at(laneName);
      lanes[laneName] = Json{{"count", lane.count()}, {"head", lane.head()}, {"drained", lane.drained}};
    }
    answerJson(response, lanes);
    return;
  }
  if (what == "lanes" && segments.size() == 5) {
    if (method == "PUT") {
      // The body is a run of frames, each a four-byte length then that many bytes. The whole body
      // is parsed before `from` is checked, so a malformed body gives 400 even when `from` is also
      // wrong.
      const std::int64_t from = std::stoll(paramOf(request, "from"));
      std::vector<Bytes> frames;
      const ByteView body = asBytes(request.body);
      for (std::size_t at = 0; at < body.size();) {
        if (body.size() - at < 4) throw std::invalid_argument("truncated frame");
        const std::uint32_t length = getFixed32(body, at);
        // Written as a subtraction so that at + 4 + length is never formed before it is known to
        // fit.
        if (length > body.size() - at - 4) throw std::invalid_argument("truncated frame");
        frames.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            body.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
        at += 4 + length;
      }
      const auto existing = slot.lanes.find(name);
      const std::int64_t count = existing == slot.lanes.end() ? 0 : existing->second.count();
      // Uploads must start exactly at the lane's count: with count 7, from=7 appends and from=4
      // gets 409. A refused upload creates no lane.
      if (from != count) {
        response.status = 409;
        return;
      }
      // An empty body with a matching `from` still marks the slot written and creates the lane.
      slot.written = true;
      Lane& lane = slot.lane(name);
      for (Bytes& frame : frames) lane.envelopes.push_back(std::move(frame));
      return;
    }
    if (method == "GET") {
      const std::int64_t since = std::stoll(paramOf(request, "since"));
      std::string body;
      if (const auto it = slot.lanes.find(name); it != slot.lanes.end()) {
        const Lane& lane = it->second;
        // Drained envelopes cannot be served: with 3 drained, since=0 sends seqs 3 up to count
        // minus 1. An unknown lane, or since at or past count, gives an empty 200 body.
        for (std::int64_t seq = std::max<std::int64_t>(since, lane.drained); seq < lane.count(); ++seq) {
          const Bytes& e = lane.envelopes[static_cast<std::size_t>(seq - lane.drained)];
          // Same four-byte length framing as uploads.
          const auto length = fixed32(static_cast<std::uint32_t>(e.size()));
          body.append(length.begin(), length.end());
          body.append(e.begin(), e.end());
        }
      }
      response.set_content(body, "application/octet-stream");
      return;
    }
    if (method == "DELETE") {
      slot.dropLane(name);
      return;
    }
  }
  if (what == "cursor" && method == "PUT" && segments.size() == 5) {
    // For devices named through passCursorsPlain, each lane entry is cut down to its count and
    // head, and non-object entries are dropped. A later upload replaces the device's cursor but
    // keeps its place in the order.
    Json cursor = json::parseJson(request.body, "cursor");
    if (!cursor.is_object()) throw std::invalid_argument("cursor must be an object");
    if (plainCursors_.contains(name)) {
      Json plain = Json::object();
      for (const auto& [lane, at] : cursor.items()) {
        if (!at.is_object()) continue;
        plain[lane] = Json::object();
        for (const char* key : {"count", "head"})
          if (at.contains(key)) plain[lane][key] = at[key];
      }
      cursor = std::move(plain);
    }
    slot.written = true;
    if (auto it = findPair(slot.cursors, name); it != slot.cursors.end()) {
      it->second = std::move(cursor);
    } else {
      slot.cursors.emplace_back(name, std::move(cursor));
    }
    return;
  }
  if (what == "cursors" && method == "GET") {
    Json cursors = Json::object();
    for (const auto& [device, cursor] : slot.cursors) cursors[device] = cursor;
    answerJson(response, cursors);
    return;
  }
  if (what == "push" && segments.size() == 5) {
    if (method == "PUT") {
      slot.written = true;
      // The body is kept as the device's token, replacing any earlier one.
      slot.push[name] = request.body;
      return;
    }
    if (method == "DELETE") {
      slot.push.erase(name);
      return;
    }
  }
  if (what == "ping" && method == "POST") {
    // 503 while the doorbell is switched off. Otherwise, with tokens for devices a and b and
    // from=a, delivered is 1 and tokens is 2; without `from`, every token is counted unless a
    // device is named by the empty string.
    if (!doorbellConfigured_) {
      response.status = 503;
      return;
    }
    const std::string from = request.has_param("from") ? request.get_param_value("from") : std::string();
    const auto others =
        std::count_if(slot.push.begin(), slot.push.end(), [&from](const auto& p) { return p.first != from; });
    answerJson(response,
               Json{{"delivered", others}, {"tokens", static_cast<std::int64_t>(slot.push.size())}});
    return;
  }
  if (what == "membership") {
    if (method == "PUT") {
      slot.written = true;
      // A new log replaces the stored one; GET gives 404 until one is stored.
      slot.membership = toBytes(request.body);
      return;
    }
    if (method == "GET") {
      answerBytes(response, slot.membership);
      return;
    }
  }
  if (what == "snapshot") {
    if (method == "PUT") {
      // Both parameters are read before the generation check, so a missing one is 400. Once a
      // snapshot exists, the new generation must be higher: with 3 stored, a PUT with 3 gets 409.
      const auto generation = static_cast<std::int32_t>(std::stol(paramOf(request, "generation")));
      const Json marks = json::parseJson(paramOf(request, "marks"), "marks");
      if (slot.snapshot && generation <= slot.snapshotGeneration) {
        response.status = 409;
        return;
      }
      slot.written = true;
      slot.snapshot = toBytes(request.body);
      slot.snapshotGeneration = generation;
      slot.snapshotMarks = marks;
      return;
    }
    if (method == "GET") {
      answerBytes(response, slot.snapshot);
      return;
    }
  }
  if (what == "rejoin" && method == "PUT" && segments.size() == 5) {
    // Only a device on the removed list can rejoin; it moves to rejoining with its `at` kept, and
    // is not listed there twice.
    const auto it = findPair(slot.removed, name);
    if (it == slot.removed.end()) {
      response.status = 409;
      return;
    }
    const std::int64_t at = it->second;
    slot.removed.erase(it);
    if (findPair(slot.rejoining, name) == slot.rejoining.end()) slot.rejoining.emplace_back(name, at);
    return;
  }
  // Also reached by a known `what` with a method or segment count it does not handle.
  response.status = 404;
}

void TestRelay::admin(const std::string& what, const httplib::Request& request, httplib::Response& response) {
  // Missing or non-numeric parameters throw, and serve turns that into 400; an unknown admin name
  // falls through to 404 below.
  auto number = [&request](const char* name) { return std::stoll(paramOf(request, name)); };
  response.status = 200;
  if (what == "removed") {
    markRemoved(paramOf(request, "slot"), paramOf(request, "device"), number("at"));
  } else if (what == "rejoining") {
    markRejoining(paramOf(request, "slot"), paramOf(request, "device"), number("at"));
  } else if (what == "drain") {
    const std::string lane = paramOf(request, "lane");
    // Without a slot parameter the lane is looked up in whichever slot holds it.
    drain(request.has_param("slot") ? paramOf(request, "slot") : slotHolding(lane), lane,
          static_cast<std::int32_t>(number("count")));
  } else if (what == "truncate") {
    truncate(paramOf(request, "slot"), paramOf(request, "lane"), static_cast<std::int32_t>(number("count")));
  } else if (what == "fail") {
    failNext(static_cast<int>(number("count")), static_cast<int>(number("status")));
  } else if (what == "refuse") {
    refuseUpload(paramOf(request, "lane"), static_cast<int>(number("status")));
  } else if (what == "stall") {
    stallNext(static_cast<int>(number("count")));
  } else if (what == "release") {
    releaseStalled();
  } else if (what == "cut") {
    cutNext(static_cast<std::size_t>(number("bytes")));
  } else if (what == "drip") {
    dripNext(static_cast<std::size_t>(number("bytes")), std::chrono::milliseconds(number("every")));
  } else if (what == "doorbell") {
    setDoorbellConfigured(number("configured") != 0);
  } else if (what == "answer") {
    answerNext(static_cast<int>(number("status")), request.body);
  } else if (what == "stash") {
    stash(paramOf(request, "lane"), paramOf(request, "name"));
  } else if (what == "serve") {
    serve(paramOf(request, "name"));
  } else if (what == "splice") {
    splice(paramOf(request, "name"), paramOf(request, "with"));
  } else if (what == "lanes") {
    Json out = Json::object();
    // One count per lane name, merged across slots.
    for (const auto& [lane, count] : laneCounts()) out[lane] = count;
    answerJson(response, out);
  } else if (what == "requests" && request.method == "DELETE") {
    clearRequests();
  } else if (what == "requests") {
    Json out = Json::array();
    for (const auto& r : requests()) {
      out.push_back(
          Json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", toHex(r.body)}});
    }
    answerJson(response, out);
  } else {
    response.status = 404;
  }
}

namespace {

// Moves a device into one of the removed/rejoining lists, out of the other.
void listDevice(std::vector<std::pair<std::string, std::int64_t>>& into,
                std::vector<std::pair<std::string, std::int64_t>>& outOf, const std::string& device,
                std::int64_t at) {
  // Afterwards the device sits in exactly one list; listing it again updates its `at` but keeps
  // its place.
  std::erase_if(outOf, [&device](const auto& p) { return p.first == device; });
  if (auto it = findPair(into, device); it != into.end()) {
    it->second = at;
  } else {
    into.emplace_back(device, at);
  }
}

}  // namespace

void TestRelay::markRemoved(const std::string& slot, const std::string& device, std::int64_t at) {
  std::lock_guard<std::mutex> guard(mutex_);
  Slot& s = slotNamed(slot);
  // Marking a device makes the slot written, so GET state answers and shows the lists.
  s.written = true;
  listDevice(s.removed, s.rejoining, device, at);
}

void TestRelay::markRejoining(const std::string& slot, const std::string& device, std::int64_t at) {
  std::lock_guard<std::mutex> guard(mutex_);
  Slot& s = slotNamed(slot);
  s.written = true;
  listDevice(s.rejoining, s.removed, device, at);
}

// count is the seq to drain up to, not how many to drop: with 2 drained and count 5, three
// envelopes go, fewer if the lane runs out. Each is folded into headAtDrained with the same hash
// head() uses, so the head stays the same. An absent lane is created empty.
void TestRelay::drain(const std::string& slot, const std::string& lane, std::int32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  Lane& l = slotNamed(slot).lane(lane);
  while (l.drained < count && !l.envelopes.empty()) {
    Bytes input = l.headAtDrained;
    input.insert(input.end(), l.envelopes.front().begin(), l.envelopes.front().end());
    l.headAtDrained.assign(SHA256_DIGEST_LENGTH, 0);
    SHA256(input.data(), input.size(), l.headAtDrained.data());
    l.envelopes.erase(l.envelopes.begin());
    ++l.drained;
  }
  l.forgetHead();
}

// Throws invalid_argument when no slot holds the lane, which becomes 400 through admin.
std::string TestRelay::slotHolding(const std::string& lane) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [id, slot] : slots_) {
    if (slot->lanes.contains(lane)) return id;
  }
  throw std::invalid_argument("no slot holds lane " + lane);
}

// count is the seq the lane ends at: with nothing drained, ten held and count 4, four envelopes
// stay and count becomes 4. A count at or below drained keeps no envelopes, but drained itself
// stays.
void TestRelay::truncate(const std::string& slot, const std::string& lane, std::int32_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  Lane& l = slotNamed(slot).lane(lane);
  const auto keep = static_cast<std::size_t>(std::max(0, count - l.drained));
  if (l.envelopes.size() > keep) l.envelopes.resize(keep);
  l.forgetHead();
}

struct TestRelay::Stashed {
  std::string slot;
  std::string lane;
  Lane copy;
};

void TestRelay::stash(const std::string& lane, const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& [id, slot] : slots_) {
    if (const auto it = slot->lanes.find(lane); it != slot->lanes.end()) {
      // The copy holds the lane's envelopes and drained head as they are now; a stash with the
      // same name is replaced.
      stashed_[name] = std::make_shared<const Stashed>(Stashed{id, lane, it->second});
      return;
    }
  }
  throw std::invalid_argument("no slot holds lane " + lane);
}

// Puts the copy back in its slot, recreating the slot or lane when they were dropped; an unknown
// name makes at() throw.
void TestRelay::serve(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto& stashed = *stashed_.at(name);
  Lane& lane = slotNamed(stashed.slot).lane(stashed.lane);
  lane = stashed.copy;
  lane.forgetHead();
}

// Starts from stash `name` and takes each odd seq that both copies hold from `with`: with both
// holding seqs 0 to 5, seqs 1, 3 and 5 come from `with`.
void TestRelay::splice(const std::string& name, const std::string& with) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto& stashed = *stashed_.at(name);
  const auto& other = *stashed_.at(with);
  Lane& lane = slotNamed(stashed.slot).lane(stashed.lane);
  lane = stashed.copy;
  for (std::int32_t seq = std::max(lane.drained, other.copy.drained);
       seq < std::min(lane.count(), other.copy.count()); ++seq) {
    if (seq % 2 == 1) lane.envelopes[seq - lane.drained] = other.copy.envelopes[seq - other.copy.drained];
  }
  lane.forgetHead();
}

// Lanes with the same name in two slots share one entry, one count overwriting the other.
std::map<std::string, std::int32_t> TestRelay::laneCounts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::map<std::string, std::int32_t> out;
  for (const auto& [id, slot] : slots_) {
    for (const auto& [name, lane] : slot->lanes) out[name] = lane.count();
  }
  return out;
}

void TestRelay::beforeEachRequest(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  beforeEach_ = std::move(hook);
}

// Drops every slot only; recorded requests, armed faults, stashes and plain-cursor devices stay.
void TestRelay::forgetEverything() {
  std::lock_guard<std::mutex> guard(mutex_);
  slots_.clear();
}

// The next `count` non-admin requests are answered with `status`, after any stall.
void TestRelay::failNext(int count, int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  failCount_ = count;
  failStatus_ = status;
}

void TestRelay::refuseUpload(const std::string& lane, int status) {
  std::lock_guard<std::mutex> guard(mutex_);
  refusedUploads_[lane] = status;
}

// Stays in force for that device; nothing removes it.
void TestRelay::passCursorsPlain(const std::string& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  plainCursors_.insert(device);
}

// Replaces any pending stall count rather than adding to it.
void TestRelay::stallNext(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  stallCount_ = count;
}

// Wakes every stalled request and cancels stalls not yet begun.
void TestRelay::releaseStalled() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stallCount_ = 0;
    ++releases_;
  }
  released_.notify_all();
}

int TestRelay::stalledNow() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return stalled_;
}

void TestRelay::cutNext(std::size_t bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  cutAfter_ = bytes;
}

void TestRelay::dripNext(std::size_t bytes, std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A piece is at least one byte, so a drip always moves forward.
  drip_.emplace(std::max<std::size_t>(bytes, 1), every);
}

void TestRelay::setDoorbellConfigured(bool configured) {
  std::lock_guard<std::mutex> guard(mutex_);
  doorbellConfigured_ = configured;
}

void TestRelay::answerNext(int status, std::string body, std::string contentType, std::string location) {
  std::lock_guard<std::mutex> guard(mutex_);
  canned_ = Canned{status, std::move(body), std::move(contentType), std::move(location)};
}

std::vector<RecordedRequest> TestRelay::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::size_t TestRelay::connections() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return connections_.size();
}

// Clears connections too, so connections() counts from the same point as requests().
void TestRelay::clearRequests() {
  std::lock_guard<std::mutex> guard(mutex_);
  requests_.clear();
  connections_.clear();
}

// Only undrained envelopes are returned; an unknown slot or lane gives an empty list without
// creating either.
std::vector<Bytes> TestRelay::laneEnvelopes(const std::string& slot, const std::string& lane) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto s = slots_.find(slot);
  if (s == slots_.end()) return {};
  const auto l = s->second->lanes.find(lane);
  return l == s->second->lanes.end() ? std::vector<Bytes>{} : l->second.envelopes;
}

}  // namespace vostrelle::testing
