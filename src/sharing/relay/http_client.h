// `HttpClient`: the relay's HTTP/1.1 transport over libcurl. One request at a time per call;
// calls may run on several threads at once. Every request has a connect timeout and a progress
// limit in place of a total one: a transfer that keeps moving may take as long as it needs, one
// that moves less than `lowSpeedBytesPerSecond` over a `lowSpeedTime` is cut. Answers are capped
// in size and no redirect is followed. Connections are kept open and reused: a request takes an
// idle libcurl handle with the connection it holds, so requests one after another share one
// connection, and requests at the same time each get their own. `close` may be called from any
// thread: requests in flight fail at once, later ones fail without being sent, and the idle
// connections are closed.
//
// HTTPS verifies the server against the system's CA store (libcurl's default).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"

namespace vostrelle::sharing::relay {

// No answer arrived: the connection failed, timed out, was cut short, the answer was too large,
// or the client was closed. The message names the cause, never the URL or a body.
class HttpException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The client was closed, before or while the request ran: the caller is being stopped, so this
// is never swallowed as an ordinary relay failure.
class HttpClosedException : public HttpException {
 public:
  HttpClosedException() : HttpException("HTTP client is closed") {}
};

// Runs `call`, a relay request whose failure its caller goes on past: a closed client still stops
// the caller (HttpClosedException passes through); any other failure is handed to `failed`, from
// within the handler, so that `std::current_exception` names it there. Answers whether `call`
// succeeded.
inline bool toleratingFailure(const std::function<void()>& call,
                              const std::function<void(const std::exception&)>& failed) {
  try {
    call();
    return true;
  } catch (const HttpClosedException&) {
    throw;
  } catch (const std::exception& e) {
    failed(e);
    return false;
  }
}

// A request body made as it is sent rather than held whole: `size` bytes in all, which `read`
// hands out in order and `rewind` starts again from the first. A body may be sent more than
// once (again on a fresh connection when a kept one turned out closed), so each pass must give
// the same bytes. What either throws ends the request and reaches the caller.
struct HttpBodySource {
  std::uint64_t size = 0;
  // Fills `into` with the next bytes and answers how many: fewer only at the body's end.
  std::function<std::size_t(std::span<std::uint8_t> into)> read;
  std::function<void()> rewind;
};

struct HttpRequest {
  std::string method;  // GET, PUT, POST, DELETE
  std::string url;
  std::optional<Bytes> body;
  // Labels the body text/plain; otherwise application/octet-stream.
  bool textBody = false;
  // In place of `body`: the body is made as it is sent.
  std::optional<HttpBodySource> source;
};

struct HttpResponse {
  int status = 0;
  std::string contentType;  // "" when the answer named none
  Bytes body;
};

// "Not Found" for 404; "Unknown Status Code" for a code without a standard phrase.
std::string_view reasonPhrase(int status);
// The code, a blank and its reason phrase: "503 Service Unavailable".
std::string statusText(int status);

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{15'000};
    // A relay that answers nothing, or drips its answer, is given up on after this long.
    std::chrono::milliseconds lowSpeedTime{30'000};
    std::size_t lowSpeedBytesPerSecond = 1024;
    // An answer read whole holds at most this much.
    std::size_t maxResponseBytes = 64u << 20;
  };

  HttpClient() : HttpClient(Options{}) {}
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Receives a 2xx answer's body piece by piece as it arrives; answers false to read no further.
  using BodySink = std::function<bool(ByteView piece)>;

  // The whole answer, whatever its status. HttpException when none arrived.
  // With a sink, a 2xx answer's body goes to the sink instead, neither kept nor capped: the sink
  // bounds what it holds. Its answering false ends the request early without an error; what it
  // throws ends the request and reaches the caller. Time spent in the sink is not the relay's,
  // so it does not count against the progress limit.
  HttpResponse send(const HttpRequest& request, const BodySink& sink = {});

  void close();

 private:
  bool closed() const;
  // A libcurl handle pair and the connection it keeps between requests.
  struct Channel;
  using ChannelPtr = std::unique_ptr<Channel>;
  // How many idle channels are kept; more happen only while requests run at the same time.
  static constexpr std::size_t kMaxIdle = 4;

  // An idle channel or a new one, counted in flight. HttpClosedException once closed.
  ChannelPtr take();
  // Keeps a channel whose request ended cleanly, for the next request; drops any other.
  void release(ChannelPtr channel, bool reusable);

  const Options options_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  // The multi handles of the requests in flight, woken by `close`. Guarded by mutex_.
  std::unordered_set<void*> inFlight_;
  // Guarded by mutex_.
  std::vector<ChannelPtr> idle_;
};

}  // namespace vostrelle::sharing::relay
