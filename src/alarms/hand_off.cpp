#include "alarms/hand_off.h"

#include "base/desktop_id.h"

namespace vostrelle::alarms {

std::string defaultHelperId() {
  return std::string(kDefaultApplicationId) + std::string(kHelperSuffix);
}

std::string applicationIdOf(std::string_view helperId) {
  if (helperId.ends_with(kHelperSuffix)) helperId.remove_suffix(kHelperSuffix.size());
  return std::string(helperId);
}

std::string applicationIdFor(const std::optional<std::string>& launchedId) {
  // The application id is what is checked, as the bridge checks it, so that the two sides agree
  // on every id the bridge takes, up to its full length.
  std::string id = launchedId ? applicationIdOf(*launchedId) : std::string();
  return isWellFormedDesktopId(id) ? id : std::string(kDefaultApplicationId);
}

std::filesystem::path handOffFolder(std::string_view applicationId, const char* xdgDataHome,
                                    const char* home) {
  return vostrelle::xdgDataHome(xdgDataHome, home) / std::string(applicationId) / "Alarms";
}

std::string changeSignalInterface(std::string_view applicationId) {
  return dbusNameOf(std::string(applicationId) + std::string(kHelperSuffix));
}

}  // namespace vostrelle::alarms
