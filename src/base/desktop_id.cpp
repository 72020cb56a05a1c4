#include "base/desktop_id.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <vector>

namespace vostrelle {
namespace {

bool nonEmpty(const char* text) {
  return text != nullptr && *text != '\0';
}

// Whether `pid` is the decimal `self` as a launcher writes it: digits only.
bool namesProcess(const char* pid, long self) {
  if (!nonEmpty(pid) || self <= 0) return false;
  const std::string_view digits(pid);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size() && value == self;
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

LaunchEnvironment currentLaunchEnvironment() {
  return {std::getenv("FLATPAK_ID"), std::getenv("GIO_LAUNCHED_DESKTOP_FILE"),
          std::getenv("GIO_LAUNCHED_DESKTOP_FILE_PID")};
}

std::optional<std::string> launchedDesktopId(const LaunchEnvironment& environment, long self,
                                             std::string_view ownEntrySuffix) {
  if (nonEmpty(environment.flatpakId)) return std::string(environment.flatpakId);
  if (!nonEmpty(environment.launchedDesktopFile)) return std::nullopt;
  std::string name = std::filesystem::path(environment.launchedDesktopFile).filename().string();
  constexpr std::string_view suffix = ".desktop";
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  name.resize(name.size() - suffix.size());
  if (!ownEntrySuffix.empty() && name.ends_with(ownEntrySuffix)) return name;
  return namesProcess(environment.launchedDesktopFilePid, self) ? std::optional(name) : std::nullopt;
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
