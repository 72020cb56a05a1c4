#include "base/desktop_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vostrelle {
namespace {

TEST(DesktopId, WellFormednessAndBusName) {
  // The longest id: 255 bytes.
  const std::string longest = "a." + std::string(253, 'b');
  struct Case {
    std::string id;
    bool wellFormed;
    std::string busName;  // for well-formed ids
  };
  const Case cases[] = {
      {"x.y", true, "x.y"},
      {"alarms", true, "alarms"},
      {"x.y.alarms", true, "x.y.alarms"},
      {"org.my-app_1", true, "org.my_app_1"},
      {"org.my-app.2d", true, "org.my_app._2d"},
      {"1.2-3", true, "_1._2_3"},
      {longest, true, longest},
      {"a" + longest, false, ""},
      {std::string(256, 'a'), false, ""},
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
      {".x", false, ""},
      {"a..b", false, ""},
      {"a.b.", false, ""},
      {"a/../b", false, ""},
      {"a b", false, ""},
      {"caf\xC3\xA9", false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWellFormedDesktopId(c.id), c.wellFormed) << c.id;
    if (c.wellFormed) {
      EXPECT_EQ(dbusNameOf(c.id), c.busName) << c.id;
    }
  }
}

TEST(DesktopId, LaunchedIdCountsForTheProcessItWasSetFor) {
  constexpr long self = 4242;
  struct Case {
    const char* flatpakId;
    const char* desktopFile;
    const char* pid;
    const char* ownSuffix;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      // A sandbox names every process in it.
      {"org.flat.alarms", "/a/b.desktop", "1", "", "org.flat.alarms"},
      {"org.flat.App", nullptr, nullptr, "", "org.flat.App"},
      // Set by the launcher for this process.
      {"", "/usr/share/applications/x.y.desktop", "4242", "", "x.y"},
      {nullptr, "/etc/xdg/autostart/x.y.alarms.desktop", "4242", "", "x.y.alarms"},
      // Inherited from a process started from a menu (a terminal), or from a launcher that
      // left no PID: not ours.
      {nullptr, "/usr/share/applications/org.example.Terminal.desktop", "4241", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", nullptr, "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "42420", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "+4242", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "4242 ", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "-4242", "", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "99999999999999999999999", "", std::nullopt},
      // The caller's own entry counts whatever the PID says: its Exec line names it.
      {nullptr, "/home/u/.config/autostart/x.y.alarms.desktop", nullptr, ".alarms", "x.y.alarms"},
      {nullptr, "/home/u/.config/autostart/x.y.alarms.desktop", "1", ".alarms", "x.y.alarms"},
      {nullptr, "/usr/share/applications/org.example.Terminal.desktop", "1", ".alarms", std::nullopt},
      {nullptr, "/usr/share/applications/x.y.desktop", "4242", ".alarms", "x.y"},
      // Not checked here: the caller decides what an ill-formed id means.
      {nullptr, "/usr/share/applications/..desktop", "4242", "", "."},
      {"", nullptr, "4242", "", std::nullopt},
      {nullptr, "", "4242", "", std::nullopt},
      {nullptr, "/usr/bin/helper", "4242", "", std::nullopt},
      {nullptr, "/a/.desktop", "4242", "", std::nullopt},
  };
  auto show = [](const char* text) { return text ? std::string("\"") + text + "\"" : std::string("-"); };
  for (const Case& c : cases) {
    EXPECT_EQ(launchedDesktopId({c.flatpakId, c.desktopFile, c.pid}, self, c.ownSuffix), c.id)
        << show(c.flatpakId) << " " << show(c.desktopFile) << " " << show(c.pid) << " " << c.ownSuffix;
  }
}

TEST(DesktopId, DataHomeIsAnAbsoluteXdgValueOrBelowHome) {
  EXPECT_EQ(xdgDataHome("/data", "/home/u"), "/data");
  EXPECT_EQ(xdgDataHome(nullptr, "/home/u"), "/home/u/.local/share");
  EXPECT_EQ(xdgDataHome("", "/home/u"), "/home/u/.local/share");
  EXPECT_EQ(xdgDataHome("relative", "/home/u"), "/home/u/.local/share");
  EXPECT_EQ(xdgBaseFolder(nullptr, "/home/u", ".config"), "/home/u/.config");

  // Without $HOME, or with an empty one, the password database names the home folder.
  const std::filesystem::path home = homeFolder(nullptr);
  EXPECT_TRUE(home.is_absolute()) << home;
  EXPECT_EQ(homeFolder(""), home);
  EXPECT_EQ(xdgDataHome("relative", ""), home / ".local/share");
}

}  // namespace
}  // namespace vostrelle
