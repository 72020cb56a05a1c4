#include "base/desktop_id.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vostrelle {
namespace {

bool nonEmpty(const char* text) {
  return text != nullptr && *text != '\0';
}

}  // namespace

bool isWellFormedDesktopId(std::string_view id) noexcept {
  if (id.empty() || id.size() > 255) return false;
  bool elementStart = true;
  for (char c : id) {
    if (c == '.') {
      if (elementStart) return false;
      elementStart = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-') {
      elementStart = false;
    } else {
      return false;
    }
  }
  return !elementStart;
}

std::optional<std::string> launchedDesktopId(const char* flatpakId, const char* launchedDesktopFile) {
  if (nonEmpty(flatpakId)) return std::string(flatpakId);
  if (!nonEmpty(launchedDesktopFile)) return std::nullopt;
  std::string name = std::filesystem::path(launchedDesktopFile).filename().string();
  constexpr std::string_view suffix = ".desktop";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  name.resize(name.size() - suffix.size());
  return name;
}

std::string dbusNameOf(std::string_view desktopId) {
  std::string name;
  bool elementStart = true;
  for (char c : desktopId) {
    if (elementStart && c >= '0' && c <= '9') name += '_';
    name += c == '-' ? '_' : c;
    elementStart = c == '.';
  }
  return name;
}

std::filesystem::path homeFolder(const char* home) {
  if (nonEmpty(home)) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path xdgBaseFolder(const char* value, const char* home, std::string_view belowHome) {
  if (nonEmpty(value) && value[0] == '/') return value;
  return homeFolder(home) / belowHome;
}

std::filesystem::path xdgDataHome(const char* xdgDataHomeValue, const char* home) {
  return xdgBaseFolder(xdgDataHomeValue, home, ".local/share");
}

}  // namespace vostrelle
