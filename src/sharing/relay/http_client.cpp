/*
 * Runs each call of send as one request on a libcurl easy handle driven by its own multi handle.
 * The pair forms a channel, and idle channels are reused so requests made one after another share
 * a kept connection. send takes a channel and sets its options from the request. It then loops
 * over perform and poll, checking closed() and the ProgressWatch stall limit on each turn. receive
 * either streams a 2xx body to the sink or buffers it up to the cap, while emit and seekBody pull
 * a source body. close sets closed_ under the mutex and wakes every in-flight multi handle, so
 * each send loop throws HttpClosedException.
 */
#include "sharing/relay/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vostrelle::sharing::relay {

// Codes are matched exactly. Any code without a case, such as 306 or 299, gets the default phrase.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown Status Code";
  }
}

// For 404 this gives "404 Not Found". A negative code keeps its sign, as in "-1 Unknown Status
// Code".
std::string statusText(int status) {
  return std::to_string(status) + " " + std::string(reasonPhrase(status));
}

namespace {

void initialiseCurl() {
  // The function-local static runs curl_global_init once per process, on the first client made,
  // and the language makes that first run thread-safe. A failed code is kept, so every later
  // client throws the same error and no init is tried again.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw HttpException("HTTP client could not start: " + std::string(curl_easy_strerror(code)));
}

// These let unique_ptr own libcurl handles and header lists and free them with libcurl's own
// calls.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State that send and receive share for one transfer: where the body goes (the sink, or the buffer
// with its cap) and what the callback found (an overflow, a sink stop, a sink exception, time
// spent in the sink).
struct Reception {
  CURL* easy = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  Bytes body;
  std::size_t cap = 0;
  bool overCap = false;
  // Set by the status once the body begins: whether it goes to the sink.
  std::optional<bool> streamed;
  // True when the sink answered false without throwing. send then takes libcurl's write error as
  // an early end, not a failure.
  bool stopped = false;
  std::exception_ptr failure;
  // Sink time not yet collected. Each loop turn, send hands it to ProgressWatch::exclude and
  // resets it to zero.
  std::chrono::steady_clock::duration inSink{};
};

// libcurl's write callback. Returning anything other than n makes libcurl abort the transfer with
// a write error.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reception = static_cast<Reception*>(user);
  const std::size_t n = size * count;
  // The choice is made on the first piece, once the status is known, and then holds for every
  // later piece of the answer.
  if (!reception->streamed) {
    long status = 0;
    curl_easy_getinfo(reception->easy, CURLINFO_RESPONSE_CODE, &status);
    // A non-2xx answer is buffered even when a sink is given. Its error body therefore stays
    // readable in the response and is capped like any other.
    reception->streamed = *reception->sink && status >= 200 && status <= 299;
  }
  if (*reception->streamed) {
    const auto started = std::chrono::steady_clock::now();
    bool more = false;
    try {
      // An exception must not unwind through libcurl's C frames. It is stored here and rethrown by
      // send after the loop, and returning 0 stops the transfer.
      more = (*reception->sink)(ByteView(reinterpret_cast<const std::uint8_t*>(data), n));
    } catch (...) {
      reception->failure = std::current_exception();
    }
    reception->inSink += std::chrono::steady_clock::now() - started;
    reception->stopped = !more && !reception->failure;
    return more ? n : 0;  // 0 makes libcurl end the transfer with a write error
  }
  // Example: with a 64 MiB cap and 10 bytes of room left, a 16-byte piece sets overCap and returns
  // 0. None of that piece is kept, and send reports the answer as too large.
  if (reception->body.size() + n > reception->cap) {
    reception->overCap = true;
    return 0;
  }
  reception->body.insert(reception->body.end(), data, data + n);
  return n;
}

// A request body handed to libcurl as it asks for it.
struct Emission {
  const HttpBodySource* source = nullptr;
  std::exception_ptr failure;
};

// libcurl's read callback. The source's count goes back unchanged, so a count below the buffer
// size marks the body's end. A thrown exception is stored and turned into CURL_READFUNC_ABORT.
std::size_t emit(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* emission = static_cast<Emission*>(user);
  try {
    return emission->source->read(std::span(reinterpret_cast<std::uint8_t*>(buffer), size * count));
  } catch (...) {
    emission->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// libcurl asks for the body from its start when it must send it again; no other place is
// offered, so it never skips part of a body.
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* emission = static_cast<Emission*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    emission->source->rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    emission->failure = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

// Makes a refused option throw instead of being ignored. The value's type must be the one libcurl
// expects for the option (long, curl_off_t or a pointer), hence the casts at each call.
template <typename T>
void set(CURL* easy, CURLoption option, T value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw HttpException("HTTP client option refused");
}

// Watches a transfer's bytes in both directions over consecutive windows of `window`: a window
// that ends having moved fewer than `least` bytes means the relay stalled.
class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The per-window threshold is bytesPerSecond times the window in seconds. The defaults, 1024
  // bytes/s over 30000 ms, give 30720 bytes per window.
  ProgressWatch(std::chrono::milliseconds window, std::size_t bytesPerSecond)
      : window_(window),
        least_(static_cast<curl_off_t>(bytesPerSecond) * window.count() / 1000),
        windowEnd_(Clock::now() + window) {}

  // False when the window that just ended fell short.
  bool moving(CURL* easy) {
    const auto now = Clock::now();
    // Nothing is judged inside the current window. Counts are read only once the window has ended.
    if (now < windowEnd_) return true;
    curl_off_t down = 0;
    curl_off_t up = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
    // libcurl's counts are totals for the whole transfer, so the window's share is the difference
    // from the total stored at the last window's end.
    const curl_off_t moved = down + up;
    // A short window fails at once. movedBefore_ and windowEnd_ advance only after a window that
    // met the threshold.
    if (moved - movedBefore_ < least_) return false;
    movedBefore_ = moved;
    // The next window starts at now, not at the old end, so a late check does not shorten the
    // window that follows.
    windowEnd_ = now + window_;
    return true;
  }

  // Time the transfer stood still on our side moves the window's end on.
  void exclude(std::chrono::steady_clock::duration ours) { windowEnd_ += ours; }

  // How long a wait may last before the window must be looked at again.
  int waitMillis() const {
    // The time left is rounded up and clamped to 1..1000 ms. An end 2.3 s away gives 1000, and one
    // already past gives 1. A wait is therefore never zero and never longer than a second, so
    // close and the window are rechecked at least that often.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd_ - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 1, 1000));
  }

 private:
  const std::chrono::milliseconds window_;
  const curl_off_t least_;
  Clock::time_point windowEnd_;
  curl_off_t movedBefore_ = 0;
};

}  // namespace

// The multi handle holds the connection cache, so the connection outlives each request and
// closes with the channel.
struct HttpClient::Channel {
  // Either init may return null, and take checks both before the channel is used.
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
};

// libcurl's global setup runs before any channel can be made, and its failure stops construction.
HttpClient::HttpClient(Options options) : options_(options) {
  initialiseCurl();
}

HttpClient::~HttpClient() {
  close();
}

// In-flight channels are not touched here. Waking their multi handles makes their send loops see
// closed_ and throw, and release then drops them because closed_ is set.
void HttpClient::close() {
  std::vector<ChannelPtr> idle;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
    for (void* multi : inFlight_) curl_multi_wakeup(static_cast<CURLM*>(multi));
    // The idle channels move out under the lock. They are destroyed when `idle` goes out of scope
    // after the guard's block, so their connections close outside the lock.
    idle.swap(idle_);
  }
}

bool HttpClient::closed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

HttpClient::ChannelPtr HttpClient::take() {
  ChannelPtr channel;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) throw HttpClosedException();
    // The most recently released channel is taken first.
    if (!idle_.empty()) {
      channel = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!channel) {
    // The new channel is made outside the lock, so other threads' take and release calls are not
    // held up meanwhile.
    channel = std::make_unique<Channel>();
    if (!channel->multi || !channel->easy) throw HttpException("HTTP client could not make a request");
  }
  // closed_ is checked again because close may have run while the channel was being made; a throw
  // here destroys the unused channel. The insert happens under the same lock as the check, so
  // close either sees this handle to wake it or this call throws.
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) throw HttpClosedException();
  inFlight_.insert(channel->multi.get());
  return channel;
}

void HttpClient::release(ChannelPtr channel, bool reusable) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    inFlight_.erase(channel->multi.get());
    // At most kMaxIdle channels are kept. A pushed channel leaves `channel` null, so the reset
    // below does nothing for it.
    if (reusable && !closed_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(channel));
  }
  // A channel not kept closes its connection here, outside the lock, so that a slow close
  // never holds up the other requests.
  channel.reset();
}

HttpResponse HttpClient::send(const HttpRequest& request, const BodySink& sink) {
  ChannelPtr channel = take();
  // Whatever ends this request, the channel leaves the in-flight set; only a clean end keeps it.
  bool reusable = false;
  // The destructor runs on every exit, including throws during setup, in the loop or from a
  // rethrown callback failure, so the channel always leaves inFlight_. `reusable` is read at that
  // moment, so only the assignment just before the return keeps a channel. Remove is declared
  // later and is destroyed first, so the easy handle leaves its multi handle before release.
  struct Release {
    HttpClient& client;
    ChannelPtr& channel;
    bool& reusable;
    ~Release() { client.release(std::move(channel), reusable); }
  } release{*this, channel, reusable};
  CURLM* multi = channel->multi.get();
  CURL* e = channel->easy.get();
  // The reset clears every option left by the previous request, including pointers to its
  // Reception and header list. The connection cache in the multi handle is kept.
  curl_easy_reset(e);

  Reception reception;
  reception.easy = e;
  reception.sink = &sink;
  reception.cap = options_.maxResponseBytes;
  Emission emission;
  if (request.source) emission.source = &*request.source;
  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  // Without a sink, libcurl also refuses an answer whose size is over the cap with
  // CURLE_FILESIZE_EXCEEDED, reported the same way as overCap. With a sink no limit is set,
  // because a 2xx body is not kept; receive still caps non-2xx bodies.
  if (!sink) set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponseBytes));
  set(e, CURLOPT_WRITEFUNCTION, &receive);
  set(e, CURLOPT_WRITEDATA, static_cast<void*>(&reception));

  // Declared before the Remove guard, so the header list outlives the transfer that uses it.
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // On success, release comes first because the returned head may be the list already owned, which
  // must not be freed. On failure, the old list stays owned and is freed as the exception unwinds.
  auto addHeader = [&headers](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) throw HttpException("HTTP client could not make a request");
    (void)headers.release();
    headers.reset(next);
  };
  // Without this libcurl waits for a 100-continue before sending a large body.
  addHeader("Expect:");
  // A GET carries no body, even when request.body or request.source is set.
  if (request.method == "GET") {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (request.source) {
    // Sent as `body` would be, the same length and headers, its bytes pulled as libcurl sends.
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(e, CURLOPT_POST, 1L);
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.source->size));
    set(e, CURLOPT_READFUNCTION, &emit);
    set(e, CURLOPT_READDATA, static_cast<void*>(&emission));
    set(e, CURLOPT_SEEKFUNCTION, &seekBody);
    set(e, CURLOPT_SEEKDATA, static_cast<void*>(&emission));
    addHeader(request.textBody ? "Content-Type: text/plain; charset=utf-8"
                               : "Content-Type: application/octet-stream");
  } else {
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A DELETE without a body gets no body options at all. Every other method gets an explicit
    // body, zero-length when none was given.
    if (request.method != "DELETE" || request.body) {
      // A null pointer would make libcurl read the body from a callback; an empty body needs one.
      static const char kNoBody[] = "";
      const void* data = request.body && !request.body->empty()
                             ? static_cast<const void*>(request.body->data())
                             : static_cast<const void*>(kNoBody);
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
      set(e, CURLOPT_POSTFIELDS, data);
      // Content-Type is added only when a body was given, even an empty one.
      if (request.body)
        addHeader(request.textBody ? "Content-Type: text/plain; charset=utf-8"
                                   : "Content-Type: application/octet-stream");
    }
  }
  set(e, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi, e);
  struct Remove {
    CURLM* multi;
    CURL* easy;
    ~Remove() { curl_multi_remove_handle(multi, easy); }
  } remove{multi, e};

  CURLcode result = CURLE_OK;
  ProgressWatch progress(options_.lowSpeedTime, options_.lowSpeedBytesPerSecond);
  for (;;) {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK)
      throw HttpException("HTTP transfer failed: " + std::string(curl_multi_strerror(code)));
    // A running count of 0 means the transfer ended. Its code comes from the CURLMSG_DONE message,
    // and result stays CURLE_OK if no such message is read.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    // Checked before the stall test, so a close is reported as HttpClosedException and never as a
    // stall.
    if (closed()) throw HttpClosedException();
    // The sink's time since the last turn pushes the window's end later by the same amount. A sink
    // that took 5 s delays the end by 5 s, so slow handling on this side never looks like a
    // stalled relay.
    progress.exclude(std::exchange(reception.inSink, {}));
    if (!progress.moving(e)) {
      throw HttpException("HTTP transfer stalled: less than " +
                          std::to_string(options_.lowSpeedBytesPerSecond) + " bytes/s for " +
                          std::to_string(options_.lowSpeedTime.count()) + " ms");
    }
    // The wait ends early when data arrives, a timer is due, or `close` wakes it.
    if (curl_multi_poll(multi, nullptr, 0, progress.waitMillis(), nullptr) != CURLM_OK) {
      throw HttpException("HTTP transfer failed while waiting");
    }
    // Checked again after the wait, because close's wakeup ends the poll early.
    if (closed()) throw HttpClosedException();
  }
  // Callback failures are rethrown first. They caused libcurl's abort, so libcurl's own code would
  // only say that a callback aborted.
  if (emission.failure) std::rethrow_exception(emission.failure);
  if (reception.failure) std::rethrow_exception(reception.failure);
  if (reception.overCap || result == CURLE_FILESIZE_EXCEEDED) {
    throw HttpException("HTTP answer is larger than " + std::to_string(options_.maxResponseBytes) + " bytes");
  }
  // A sink's stop leaves a write error in result that is not taken as a failure. The response then
  // carries the status and an empty body.
  if (result != CURLE_OK && !reception.stopped)
    throw HttpException("HTTP request failed: " + std::string(curl_easy_strerror(result)));

  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
    response.contentType = type;
  response.body = std::move(reception.body);
  // A request the sink stopped leaves its connection in the middle of an answer.
  reusable = result == CURLE_OK;
  return response;
}

}  // namespace vostrelle::sharing::relay
