#include "alarms/hand_off.h"

namespace vostrelle::alarms {

namespace {

constexpr std::string_view kHelperSuffix = ".alarms";

bool nonEmpty(const char* text) {
  return text != nullptr && *text != '\0';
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
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  if (name.empty()) return std::nullopt;
  return name;
}

std::string applicationIdOf(std::string_view helperId) {
  if (helperId.ends_with(kHelperSuffix)) helperId.remove_suffix(kHelperSuffix.size());
  return std::string(helperId);
}

std::string applicationIdFor(const std::optional<std::string>& launchedId) {
  const std::string id = applicationIdOf(launchedId ? *launchedId : defaultHelperId());
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    return std::string(kDefaultApplicationId);
  }
  return id;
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
  return std::string(applicationId) + std::string(kHelperSuffix);
}

}  // namespace vostrelle::alarms
