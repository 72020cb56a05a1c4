// The hand-off end to end: the bridge registers the real alarm helper, which starts under the
// autostart entry's name on a private display and session bus; an alarm due now, handed over
// afterwards, reaches it only through the change signal, and the helper records it as rung. A
// helper started by hand under a launch id it inherited keeps to the default application.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/descriptor.h"
#include "base/json/json_parser.h"
#include "base/test_support.h"
#include "bridge/dbus.h"
#include "bridge/handoff.h"
#include "bridge/login_item.h"
#include "bridge/session_bus.h"

extern char** environ;

namespace vostrelle::bridge {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private X server; its display number comes back through -displayfd.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ends[2];
    if (::pipe(ends) != 0) return;
    Descriptor reading(ends[0]), writing(ends[1]);
    std::string fd = std::to_string(writing.get());
    const char* argv[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                          "1024x768x24", "-nolisten",  "tcp",      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int status = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    writing.reset();
    std::string number;
    pollfd ready{reading.get(), POLLIN, 0};
    char c;
    while (status == 0 && ::poll(&ready, 1, 20000) > 0 && ::read(reading.get(), &c, 1) == 1 && c != '\n')
      number += c;
    reading.reset();
    if (!number.empty()) display_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Ends the helper processes started from this test's scratch folder: they are not our children.
void stopHelpers(const std::string& program, const std::string& scratch) {
  DirectoryStream processes(Descriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  while (const dirent* entry = processes.next()) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", error);
    if (error || exe != std::filesystem::path(program)) continue;
    if (fileText("/proc/" + pid + "/environ").find(scratch) == std::string::npos) continue;
    ::kill(std::stoi(pid), SIGTERM);
  }
}

// The application launched from its desktop entry, on a private display and session bus.
class AlarmHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(helper_)) GTEST_SKIP() << "no alarm helper built";
    test::useScratchHome(scratch_.path());
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/app.vostrelle.E2e.desktop", 1);
    ::setenv("GIO_LAUNCHED_DESKTOP_FILE_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("PULSE_SERVER", ("unix:" + scratch_ / "no-sound-server").c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + scratch_ / "no-system-bus").c_str(), 1);
    std::string path = std::filesystem::path(helper_).parent_path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    x_.emplace();
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    bus_.emplace(scratch_ / "bus", std::vector<test::BusService>{});
  }

  void TearDown() override { stopHelpers(helper_, scratch_.path()); }

  const std::string helper_ = ALARM_HELPER_PROGRAM;
  test::ScratchDirectory scratch_;
  std::optional<VirtualDisplay> x_;
  std::optional<test::PrivateSessionBus> bus_;
};

TEST_F(AlarmHelper, RegisteredHelperHearsTheHandOff) {
  ASSERT_EQ(registerLoginItem(), 1);
  std::filesystem::path state = alarmsFolder() / "state.json";
  // The helper writes its state once it runs, after it started listening.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(state); }));
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string list = R"([{"id":"bridge-e2e","title":"From the bridge","at":)" + std::to_string(now) + "}]";
  auto handled = [&] {
    try {
      return json::parseJson(fileText(state), "state").at("handled").contains("bridge-e2e");
    } catch (const std::exception&) {
      return false;
    }
  };
  // The helper's match rule may reach the bus a moment after its state file appears, so the list
  // is handed over again until the helper has it; every delivery still comes by the signal, as the
  // helper read no list at its start.
  bool heard = false;
  for (int attempt = 0; attempt < 30 && !heard; ++attempt) {
    ASSERT_TRUE(handOverAlarms(list.c_str()));
    heard = test::eventually(handled, std::chrono::seconds(1));
  }
  EXPECT_TRUE(heard);
  EXPECT_EQ(unregisterLoginItem(), 0);
}

// Started by hand from a terminal that was launched from the menu, the helper inherits the
// terminal's launch id with the terminal's PID: it keeps to the default application and its
// folder instead of taking the terminal's.
TEST_F(AlarmHelper, InheritedLaunchIdNamesNoApplicationOfOurs) {
  ::setenv("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/org.example.Terminal.desktop", 1);
  const std::string data = std::getenv("XDG_DATA_HOME");
  pid_t pid = -1;
  const char* argv[] = {helper_.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&pid, helper_.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(data + "/app.vostrelle.Vostrelle/Alarms/state.json"); }));
  EXPECT_FALSE(std::filesystem::exists(data + "/org.example.Terminal"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vostrelle::bridge
