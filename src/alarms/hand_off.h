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

// The helper's identifier when it was started without one.
std::string defaultHelperId();

// The desktop-entry id of this process: FLATPAK_ID, or the file name of
// GIO_LAUNCHED_DESKTOP_FILE without ".desktop"; nothing when neither is set or the file is
// no desktop entry.
std::optional<std::string> launchedDesktopId(const char* flatpakId, const char* launchedDesktopFile);

// The helper's identifier without a trailing ".alarms" (unchanged when it has none).
std::string applicationIdOf(std::string_view helperId);

// The application identifier of a helper started under `launchedId` (see launchedDesktopId),
// or the default one. Only an application id that is a well-formed desktop-file id is used
// (elements of letters, digits, '_' and '-' separated by single dots, at most 255 bytes): it
// names a folder, so the environment must not be able to move the hand-off folder elsewhere.
std::string applicationIdFor(const std::optional<std::string>& launchedId);

// <data home>/<application id>/Alarms, where the data home is $XDG_DATA_HOME when it is an
// absolute path, else <home>/.local/share.
std::filesystem::path handOffFolder(std::string_view applicationId, const char* xdgDataHome,
                                    const char* home);

// The change signal: interface "<application id>.alarms", member "changed". The interface is
// the D-Bus name of that text: '-' becomes '_', and an element that begins with a digit gets a
// leading '_'.
std::string changeSignalInterface(std::string_view applicationId);
inline constexpr char kChangeSignalMember[] = "changed";

inline constexpr char kAlarmsFile[] = "alarms.json";
inline constexpr char kStateFile[] = "state.json";

}  // namespace vostrelle::alarms
