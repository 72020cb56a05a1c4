#include "bridge/application.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vostrelle::bridge {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path homeFolder() {
  if (auto home = environment("HOME")) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path xdgFolder(const char* variable, const char* fallback) {
  if (auto value = environment(variable); value && value->front() == '/') return *value;
  return homeFolder() / fallback;
}

}  // namespace

bool isWellFormedApplicationId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  bool elementStart = true;
  for (char c : id) {
    if (c == '.') {
      if (elementStart) return false;
      elementStart = true;
      continue;
    }
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
    elementStart = false;
  }
  return !elementStart;
}

std::optional<std::string> desktopEntryId() {
  std::optional<std::string> id = environment("FLATPAK_ID");
  if (!id) {
    auto file = environment("GIO_LAUNCHED_DESKTOP_FILE");
    if (!file) return std::nullopt;
    std::string name = std::filesystem::path(*file).filename().string();
    if (name.size() <= kDesktopSuffix.size() || !name.ends_with(kDesktopSuffix)) return std::nullopt;
    id = name.substr(0, name.size() - kDesktopSuffix.size());
  }
  if (!isWellFormedApplicationId(*id)) return std::nullopt;
  return id;
}

bool isBundled() {
  return desktopEntryId().has_value();
}

std::string applicationId() {
  return desktopEntryId().value_or(kDefaultApplicationId);
}

std::string dbusNameOf(std::string_view applicationId) {
  std::string out;
  bool elementStart = true;
  for (char c : applicationId) {
    if (elementStart && c >= '0' && c <= '9') out += '_';
    out += c == '-' ? '_' : c;
    elementStart = c == '.';
  }
  return out;
}

std::filesystem::path dataHome() {
  return xdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path configHome() {
  return xdgFolder("XDG_CONFIG_HOME", ".config");
}

}  // namespace vostrelle::bridge
