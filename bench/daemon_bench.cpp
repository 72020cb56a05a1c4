// Control-socket costs of the daemon host, measured in one run against a baseline:
// - StatusRoundTrip: one "status" request and its response over the daemon's control
//   socket, next to the same exchange with a bare Unix-socket echo server; the counter
//   "ratio" is status time over echo time (aim: at most 3).
// - RunBurstDuringJob: 10,000 "run" requests while the job runs lead to exactly one further
//   run; the benchmark fails when they lead to any other number.
// And the path watcher's:
// - TakeOfAWatchOfManyNotes: a take of the change log of a watch of `range(0)` notes, 100 to a
//   folder, which has every file looked at for a name made elsewhere, next to a take of a
//   branch of the same log, which does without; with the watches the watcher holds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/descriptor.h"
#include "daemon/control_server.h"
#include "daemon/daemon_runtime.h"
#include "daemon/line_io.h"
#include "daemon/path_watcher.h"
#include "daemon/task_scope.h"
#include "paired_timing.h"

namespace {

using namespace vostrelle::daemon;
using vostrelle::Descriptor;
using Clock = std::chrono::steady_clock;

std::string socketPath(const char* name) {
  return "/tmp/vde-bench-" + std::to_string(::getpid()) + "-" + name;
}

Descriptor connectTo(const std::string& path) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
    return Descriptor();
  return fd;
}

// Sends one line and reads one line back.
class LineClient {
 public:
  explicit LineClient(const std::string& path) : fd_(connectTo(path)) {}
  bool ok() const { return static_cast<bool>(fd_); }
  std::string roundTrip(const std::string& line) {
    writeAll(fd_.get(), line);
    while (true) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string reply = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return reply;
      }
      char chunk[8192];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  Descriptor fd_;
  std::string buffer_;
};

// The baseline: accepts one connection and echoes every byte.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::bind(listen_.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    ::listen(listen_.get(), 8);
    thread_ = std::thread([this] {
      const Descriptor fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char chunk[8192];
      ssize_t n;
      while ((n = ::read(fd.get(), chunk, sizeof chunk)) > 0)
        writeAll(fd.get(), std::string_view(chunk, static_cast<std::size_t>(n)));
    });
  }
  ~EchoServer() {
    thread_.join();
    listen_.reset();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  Descriptor listen_;
  std::thread thread_;
};

class GateJob : public DaemonJob {
 public:
  std::string name() const override { return "sync"; }
  std::vector<Trigger> triggers() const override { return {}; }
  void run(const JobContext& context) override {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, context.stopToken(), [&] { return open_; });
  }
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  void waitStarted(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int started_ = 0;
  bool open_ = true;
};

struct Daemon {
  TaskScope scope;
  std::shared_ptr<GateJob> job = std::make_shared<GateJob>();
  std::shared_ptr<DaemonRuntime> runtime;
  std::unique_ptr<ControlServer> server;
  std::string path = socketPath("control");

  Daemon() {
    auto daemonSpec = std::make_shared<const DaemonSpec>("bench.vostrelle.daemon", "Bench",
                                                         std::vector<std::shared_ptr<DaemonJob>>{job},
                                                         std::map<std::string, DaemonCommand>{});
    runtime = std::make_shared<DaemonRuntime>(daemonSpec, scope, systemWallClock(), PathWatchFactory{});
    runtime->start();
    server = std::make_unique<ControlServer>(path, std::make_shared<ControlHandler>(runtime, [] {}));
    server->start();
  }
  ~Daemon() {
    server->stop();
    runtime->stop();
    scope.shutdown(std::chrono::seconds(5));
  }
};

void StatusRoundTrip(benchmark::State& state) {
  Daemon daemon;
  const std::string echoPath = socketPath("echo");
  EchoServer echo(echoPath);
  LineClient control(daemon.path);
  LineClient raw(echoPath);
  const std::string request = "{\"op\":\"status\"}\n";
  Clock::duration controlTime{}, echoTime{};
  bool echoFirst = true;
  for (auto _ : state) {
    // Alternating the order keeps either side from always running on a warmer path.
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(echoFirst ? raw.roundTrip(request) : control.roundTrip(request));
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(echoFirst ? control.roundTrip(request) : raw.roundTrip(request));
    auto t2 = Clock::now();
    echoTime += echoFirst ? t1 - t0 : t2 - t1;
    controlTime += echoFirst ? t2 - t1 : t1 - t0;
    echoFirst = !echoFirst;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["echo_us"] = std::chrono::duration<double, std::micro>(echoTime).count() / iterations;
  state.counters["status_us"] = std::chrono::duration<double, std::micro>(controlTime).count() / iterations;
  state.counters["ratio"] =
      std::chrono::duration<double>(controlTime) / std::chrono::duration<double>(echoTime);
}
BENCHMARK(StatusRoundTrip)->Unit(benchmark::kMicrosecond);

void RunBurstDuringJob(benchmark::State& state) {
  constexpr int kRequests = 10000;
  int runsAfterBurst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Daemon daemon;
    LineClient client(daemon.path);
    daemon.job->setOpen(false);
    daemon.runtime->wake("sync", RunReason::Requested);
    daemon.job->waitStarted(1);
    state.ResumeTiming();
    for (int i = 0; i < kRequests; ++i) client.roundTrip("{\"op\":\"run\",\"job\":\"sync\"}\n");
    state.PauseTiming();
    daemon.job->setOpen(true);
    daemon.job->waitStarted(2);
    while (daemon.runtime->status().jobs[0].running || daemon.runtime->status().jobs[0].runs < 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Anything pending now would be a third run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto job = daemon.runtime->status().jobs[0];
    runsAfterBurst = job.runs;
    if (job.runs != 2 || job.running) state.SkipWithError("the burst did not give exactly one further run");
    state.ResumeTiming();
  }
  state.counters["runs"] = runsAfterBurst;
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(RunBurstDuringJob)->Unit(benchmark::kMillisecond)->Iterations(3);

// The inotify watches this process holds.
std::size_t watchesHeld() {
  std::size_t held = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++held;
  }
  return held;
}

void TakeOfAWatchOfManyNotes(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  std::string pattern = "/tmp/vde-bench-watch-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path root = pattern;
  const auto events = root / "Events";
  for (int n = 0; n < notes; ++n) {
    const auto folder = events / ("Event " + std::to_string(n / 100));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ("note-" + std::to_string(n) + ".md")) << "A note of a few words\n";
  }
  {
    const std::size_t before = watchesHeld();
    auto log = std::make_shared<vostrelle::files::PathChangeLog>();
    auto watcher = PathWatcher::start(
        events.string(), [] {}, vostrelle::files::kSaveTiming.watcherLatency, log);
    const std::size_t watches = watchesHeld() - before;
    auto branch = log->branch();
    vostrelle::bench::paired(
        state, [&] { benchmark::DoNotOptimize(log->take()); },
        [&] { benchmark::DoNotOptimize(branch->take()); });
    state.counters["watches"] = static_cast<double>(watches);
    state.counters["notes"] = notes;
    watcher->stop();
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(TakeOfAWatchOfManyNotes)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
