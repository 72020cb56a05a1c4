// Handing the alarm helper its alarm list: "alarms.json" in the alarms folder below the user's
// data folder, and the D-Bus signal the helper listens for.
#pragma once

#include <filesystem>
#include <string>

namespace vostrelle::bridge {

// <data home>/<application id>/Alarms
std::filesystem::path alarmsFolder();

// The signal that announces a new list: interface "<application id>.alarms" (as a D-Bus name),
// member "changed", sent from the object path of that interface name.
std::string alarmsChangedInterface();
std::string alarmsChangedPath();

// Stores `json` (any text whose top level is a JSON array) as the alarm list and announces it.
// False when the process is not bundled, the text is no JSON array, or the file could not be
// written (which is logged).
bool handOverAlarms(const char* json);

// Creates the missing folders of `folder` with mode 0700 (createPrivateFolders) and checks that
// `folder` is one; throws StateError when one cannot be made or it is no folder.
void ensurePrivateFolder(const std::filesystem::path& folder);

// Writes a line to the system log; the bridge logs only its few failures.
void logFailure(const std::string& message);

}  // namespace vostrelle::bridge
