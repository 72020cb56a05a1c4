// Desktop-file ids and what is made from them: the id a process was started under, the D-Bus
// name of an id, and the XDG folders below which an application keeps its files. The alarm
// helper and the desktop bridge find each other through these, so both use this one copy and
// agree byte for byte.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle {

// Elements of ASCII letters, digits, '_' and '-' separated by single dots, at most 255 bytes.
// Only such an id may name a folder or a file, so that the environment cannot move them
// elsewhere ("..", '/', empty elements).
bool isWellFormedDesktopId(std::string_view id) noexcept;

// What a launcher leaves in the environment of the process it starts: $FLATPAK_ID,
// $GIO_LAUNCHED_DESKTOP_FILE and $GIO_LAUNCHED_DESKTOP_FILE_PID (each null when unset).
struct LaunchEnvironment {
  const char* flatpakId = nullptr;
  const char* launchedDesktopFile = nullptr;
  const char* launchedDesktopFilePid = nullptr;
};

// The three variables as this process has them now.
LaunchEnvironment currentLaunchEnvironment();

// The desktop-entry id of process `self`: `flatpakId` when set and not empty, else the file name
// of `launchedDesktopFile` without ".desktop"; nothing when neither is set or the file is no
// desktop entry. Every child inherits the desktop file of a process started from a menu, so it
// counts only when `launchedDesktopFilePid` is `self` in decimal, or when its id ends in
// `ownEntrySuffix` (when not empty): an entry of the caller's own, whose Exec line names it
// because a session may run that line without setting the PID. Well-formedness is left to the
// caller.
std::optional<std::string> launchedDesktopId(const LaunchEnvironment& environment, long self,
                                             std::string_view ownEntrySuffix = {});

// The D-Bus name of an id: '-' becomes '_' and an element that begins with a digit gets a
// leading '_', so that any well-formed id gives a valid interface name.
std::string dbusNameOf(std::string_view desktopId);

// `home` ($HOME) when set and not empty, else the user's entry in the password database, else
// "/". (An empty $HOME taken as it is would make every folder below it relative.)
std::filesystem::path homeFolder(const char* home);

// An XDG base folder: `value` when it is an absolute path (the base-directory rules ignore a
// relative one), else homeFolder(home) / `belowHome`.
std::filesystem::path xdgBaseFolder(const char* value, const char* home, std::string_view belowHome);

// $XDG_DATA_HOME by the rule above, defaulting to <home>/.local/share.
std::filesystem::path xdgDataHome(const char* xdgDataHomeValue, const char* home);

}  // namespace vostrelle
