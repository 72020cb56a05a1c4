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

TEST(DesktopId, LaunchedIdFromFlatpakOrDesktopFile) {
  struct Case {
    const char* flatpakId;
    const char* desktopFile;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"org.flat.alarms", "/a/b.desktop", "org.flat.alarms"},
      {"", "/etc/xdg/autostart/x.y.alarms.desktop", "x.y.alarms"},
      {nullptr, "/etc/xdg/autostart/x.y.alarms.desktop", "x.y.alarms"},
      // Not checked here: the caller decides what an ill-formed id means.
      {nullptr, "/usr/share/applications/..desktop", "."},
      {"", nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, "/usr/bin/helper", std::nullopt},
      {nullptr, "/a/.desktop", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launchedDesktopId(c.flatpakId, c.desktopFile), c.id)
        << (c.flatpakId ? c.flatpakId : "-") << " " << (c.desktopFile ? c.desktopFile : "-");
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
