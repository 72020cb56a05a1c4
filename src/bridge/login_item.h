// The alarm helper as a login item: an XDG autostart entry
// "<config home>/autostart/<application id>.alarms.desktop" that starts the installed
// VostrelleAlarms with each session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vostrelle::bridge {

// Registration states: -1 not available (not bundled), 0 not registered, 1 enabled, 2 turned
// off by the user in the entry, 3 the helper program cannot be found.
std::int32_t loginItemStatus();
std::int32_t registerLoginItem();
std::int32_t unregisterLoginItem();
void openLoginItemSettings();

std::filesystem::path autostartFolder();
std::filesystem::path autostartEntry();

// VostrelleAlarms beside this library, beside the program, or on the PATH.
std::optional<std::filesystem::path> findAlarmHelper();

// One argument of an Exec value, quoted as desktop entries want it.
std::string execLine(const std::string& program);

}  // namespace vostrelle::bridge
