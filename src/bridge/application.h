// Who the bridge runs for: the application identifier, whether the process was started as an
// installed desktop application, and the user's XDG folders. Everything is read anew on each
// call, so that a process that changes its environment sees the change; thread-safe as far as
// the environment is not changed concurrently.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vostrelle::bridge {

// The identifier used when the process was not started from a desktop entry. The alarm helper
// uses the same value followed by ".alarms".
inline constexpr char kDefaultApplicationId[] = "app.vostrelle.Vostrelle";

// The desktop-entry id the process was started under: FLATPAK_ID, or the basename of
// GIO_LAUNCHED_DESKTOP_FILE without ".desktop" when GIO_LAUNCHED_DESKTOP_FILE_PID names this
// process (launchedDesktopId in base/desktop_id.h). An id that is not a well-formed desktop-file
// id counts as none, because it names folders and files.
std::optional<std::string> desktopEntryId();

bool isBundled();

// The desktop-entry id, or kDefaultApplicationId.
std::string applicationId();

// $XDG_DATA_HOME and $XDG_CONFIG_HOME, or their defaults below the home folder, by the rules of
// base/desktop_id.h.
std::filesystem::path dataHome();
std::filesystem::path configHome();

}  // namespace vostrelle::bridge
