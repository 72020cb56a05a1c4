// Where the helper meets the bridge: the application identifier, the hand-off folder and the
// name of the change signal. The helper's own identifier is the desktop-entry id it was started
// under (its autostart entry is named "<application id>.alarms.desktop").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::alarms {

// The application identifier the bridge uses when the application has none of its own.
inline constexpr std::string_view kDefaultApplicationId = "app.vostrelle.Vostrelle";

// What the helper's identifier adds to the application identifier.
inline constexpr std::string_view kHelperSuffix = ".alarms";

// The helper's identifier when it was started without one.
std::string defaultHelperId();

// The helper's identifier without a trailing ".alarms" (unchanged when it has none).
std::string applicationIdOf(std::string_view helperId);

// The application identifier of a helper started under `launchedId` (launchedDesktopId in
// base/desktop_id.h, which takes an id ending in kHelperSuffix as the helper's own entry), or
// the default one. Only an application id that is a well-formed
// desktop-file id is used: it names a folder, so the environment must not be able to move the
// hand-off folder elsewhere.
std::string applicationIdFor(const std::optional<std::string>& launchedId);

// <data home>/<application id>/Alarms, the data home taken from `xdgDataHome` and `home` (the
// values of $XDG_DATA_HOME and $HOME) as xdgDataHome in base/desktop_id.h takes it.
std::filesystem::path handOffFolder(std::string_view applicationId, const char* xdgDataHome,
                                    const char* home);

// The change signal: interface "<application id>.alarms", member "changed". The interface is
// the D-Bus name of that text (dbusNameOf in base/desktop_id.h).
std::string changeSignalInterface(std::string_view applicationId);
inline constexpr char kChangeSignalMember[] = "changed";

inline constexpr char kAlarmsFile[] = "alarms.json";
inline constexpr char kStateFile[] = "state.json";

}  // namespace vostrelle::alarms
