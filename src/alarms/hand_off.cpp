#include "alarms/hand_off.h"

namespace vostrelle::alarms {

namespace {

constexpr std::string_view kHelperSuffix = ".alarms";

bool nonEmpty(const char* text) {
  return text != nullptr && *text != '\0';
}

bool isWellFormedId(std::string_view id) {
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

}  // namespace

std::string defaultHelperId() {
  return std::string(kDefaultApplicationId) + std::string(kHelperSuffix);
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

std::string applicationIdOf(std::string_view helperId) {
  if (helperId.ends_with(kHelperSuffix)) helperId.remove_suffix(kHelperSuffix.size());
  return std::string(helperId);
}

std::string applicationIdFor(const std::optional<std::string>& launchedId) {
  // The application id is what is checked, as the bridge checks it, so that the two sides agree
  // on every id the bridge takes, up to its full length.
  std::string id = launchedId ? applicationIdOf(*launchedId) : std::string();
  return isWellFormedId(id) ? id : std::string(kDefaultApplicationId);
}

std::filesystem::path handOffFolder(std::string_view applicationId, const char* xdgDataHome,
                                    const char* home) {
  std::filesystem::path dataHome;
  // The base-directory rules ignore a relative XDG_DATA_HOME.
  if (nonEmpty(xdgDataHome) && xdgDataHome[0] == '/') {
    dataHome = xdgDataHome;
  } else {
    dataHome = std::filesystem::path(nonEmpty(home) ? home : "/") / ".local" / "share";
  }
  return dataHome / std::string(applicationId) / "Alarms";
}

std::string changeSignalInterface(std::string_view applicationId) {
  const std::string text = std::string(applicationId) + std::string(kHelperSuffix);
  std::string name;
  bool elementStart = true;
  for (char c : text) {
    if (elementStart && c >= '0' && c <= '9') name += '_';
    name += c == '-' ? '_' : c;
    elementStart = c == '.';
  }
  return name;
}

}  // namespace vostrelle::alarms
