// The alarm helper's punctuality, measured from its own schedule:
// - RingOnTime: an alarm handed over kLead ahead of its time, through "alarms.json" and the
//   clock's own GLib timers, until the clock has shown its panel and started the tone, next to
//   a bare GLib timer of the same wait on the same main loop; the counter "ratio" is the
//   helper's wait over the bare timer's (aim: about 1), and "late_ms" how long after the alarm's
//   time the helper showed its panel, by the helper's own clock. The tone goes to the real
//   audio output, towards a sound server that accepts and never answers; the panel, which needs
//   a display, is a stand-in at its interface: what is measured is when the helper rings.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "alarms/alarm_clock.h"
#include "alarms/glib_timers.h"
#include "alarms/hand_off.h"
#include "alarms/pulse_output.h"
#include "base/atomic_file.h"
#include "base/bytes.h"
#include "base/descriptor.h"
#include "base/json/json.h"
#include "paired_timing.h"

namespace {

using namespace vostrelle::alarms;

// Beyond the clock's shortest wait, so that the helper's timer waits for the alarm's time.
constexpr double kLead = 0.6;

double wallNow() {
  return static_cast<double>(g_get_real_time()) / 1e6;
}

// Remembers when the clock showed it, by the clock's own time.
class TimedPanel : public Panel {
 public:
  explicit TimedPanel(double* shownAt) : shownAt_(shownAt) {}
  void show() override { *shownAt_ = wallNow(); }
  void close() override {}

 private:
  double* shownAt_;
};

// A sound server that takes connections into its backlog and never answers on them.
vostrelle::Descriptor silentSoundServer(const std::filesystem::path& path) {
  vostrelle::Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string name = path.string();
  if (!fd || name.size() >= sizeof address.sun_path) std::abort();
  std::memcpy(address.sun_path, name.data(), name.size());
  if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 64) != 0)
    std::abort();
  return fd;
}

gboolean setFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Runs the main loop until `done`; a wait of half a minute is a fault, which ends the benchmark.
template <typename Done>
void runUntil(Done done) {
  bool stuck = false;
  const guint guard = g_timeout_add_seconds(30, &setFlag, &stuck);
  while (!done() && !stuck) g_main_context_iteration(nullptr, TRUE);
  if (stuck) {
    std::fputs("alarms_bench: nothing rang within 30 s\n", stderr);
    std::abort();
  }
  g_source_remove(guard);
}

void RingOnTime(benchmark::State& state) {
  char pattern[] = "/tmp/alarms-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::filesystem::path folder = pattern;
  const auto soundServer = silentSoundServer(folder / "sound");
  ::setenv("PULSE_SERVER", ("unix:" + (folder / "sound").string()).c_str(), 1);
  // The audio library makes a cookie file when it finds none: here, not in the user's home.
  ::setenv("PULSE_COOKIE", (folder / "cookie").c_str(), 1);

  GLibTimers timers;
  double shownAt = -1;
  PanelActions ringing;
  AlarmClockPlatform platform;
  platform.folder = folder;
  platform.now = wallNow;
  platform.timers = &timers;
  platform.panels = [&](const Alarm&, std::size_t, PanelActions actions) -> std::unique_ptr<Panel> {
    ringing = std::move(actions);
    return std::make_unique<TimedPanel>(&shownAt);
  };
  platform.sound = std::make_unique<AlarmSound>(
      std::make_unique<PulseOutput>(), [](const std::string&) {}, [] {});
  platform.openApp = [] {};
  platform.log = [](const std::string&) {};
  AlarmClock clock(std::move(platform));
  clock.start();

  int round = 0;
  double due = 0;
  double lateness = 0;
  const auto prepare = [&] {
    if (ringing.onDismiss) std::exchange(ringing, {}).onDismiss();
    shownAt = -1;
    due = wallNow() + kLead;
    vostrelle::json::Json list = vostrelle::json::Json::array();
    list.push_back(
        Alarm{"bench-" + std::to_string(round++), "On time", std::nullopt, due, std::nullopt}.toJson());
    vostrelle::replaceFileAtomically(folder / kAlarmsFile, vostrelle::asBytes(list.dump()));
  };
  const auto subject = [&] {
    clock.listChanged();
    runUntil([&] { return shownAt >= 0; });
    lateness += shownAt - due;
  };
  const auto baseline = [] {
    bool fired = false;
    g_timeout_add(static_cast<guint>(std::ceil(kLead * 1000.0)), &setFlag, &fired);
    runUntil([&] { return fired; });
  };
  vostrelle::bench::pairedPrepared(state, prepare, subject, baseline);
  state.counters["late_ms"] = lateness * 1000.0 / static_cast<double>(state.iterations());

  if (ringing.onDismiss) ringing.onDismiss();
  std::filesystem::remove_all(folder);
}
BENCHMARK(RingOnTime)->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
