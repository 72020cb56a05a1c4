#include "bridge/application.h"

#include <unistd.h>

#include <cstdlib>

#include "base/desktop_id.h"

namespace vostrelle::bridge {

std::optional<std::string> desktopEntryId() {
  std::optional<std::string> id = launchedDesktopId(currentLaunchEnvironment(), ::getpid());
  if (!id || !isWellFormedDesktopId(*id)) return std::nullopt;
  return id;
}

bool isBundled() {
  return desktopEntryId().has_value();
}

std::string applicationId() {
  return desktopEntryId().value_or(kDefaultApplicationId);
}

std::filesystem::path dataHome() {
  return xdgDataHome(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::filesystem::path configHome() {
  return xdgBaseFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"), ".config");
}

}  // namespace vostrelle::bridge
