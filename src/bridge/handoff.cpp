/*
 * Hands the alarm helper its list and signals the helper. handOverAlarms works only in a bundled
 * process. It checks that the text parses to a JSON array, writes it into a private alarms folder
 * as a 0600 file, and then emits "changed" on a fresh connection. Write failures are logged and
 * return false; a failed announcement is silent.
 */
#include "bridge/handoff.h"

#include <sys/stat.h>
#include <syslog.h>

#include <optional>

#include "base/atomic_file.h"
#include "base/bytes.h"
#include "base/desktop_id.h"
#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/utf8.h"
#include "bridge/application.h"
#include "bridge/dbus.h"

namespace vostrelle::bridge {
namespace {

// The list's bytes when the text is a JSON array; the elements are the helper's to check.
std::optional<std::string> alarmListBytes(const char* json) {
  if (json == nullptr) return std::nullopt;
  // The decoded text is both what gets checked and what gets written.
  std::string text = decodeUtf8Lossy(json);
  try {
    // A parse failure throws ArgumentError; valid JSON whose top level is not an array is rejected
    // here as well.
    if (!json::parseJson(text, "alarms").is_array()) return std::nullopt;
  } catch (const ArgumentError&) {
    return std::nullopt;
  }
  return text;
}

void announce() {
  GObjectPtr<GDBusConnection> bus = openSessionBus();
  if (!bus) return;
  // A null destination broadcasts the signal to every listener.
  g_dbus_connection_emit_signal(bus.get(), nullptr, alarmsChangedPath().c_str(),
                                alarmsChangedInterface().c_str(), "changed", nullptr, nullptr);
  // Flushes so the signal leaves before the connection is closed.
  g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

}  // namespace

std::filesystem::path alarmsFolder() {
  return dataHome() / applicationId() / "Alarms";
}

std::string alarmsChangedInterface() {
  return dbusNameOf(applicationId() + ".alarms");
}

std::string alarmsChangedPath() {
  // For example, an interface "x.y.alarms" gives the path "/x/y/alarms".
  std::string path = "/" + alarmsChangedInterface();
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path;
}

void ensurePrivateFolder(const std::filesystem::path& folder) {
  createPrivateFolders(folder);
  struct stat info {};
  // Also catches a path that exists but is not a folder.
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw StateError("cannot create " + folder.string() + ": not a folder");
  }
}

void logFailure(const std::string& message) {
  ::syslog(LOG_ERR, "%s", message.c_str());
}

bool handOverAlarms(const char* json) {
  if (!isBundled()) return false;
  std::optional<std::string> bytes = alarmListBytes(json);
  if (!bytes) return false;
  try {
    std::filesystem::path folder = alarmsFolder();
    ensurePrivateFolder(folder);
    std::filesystem::path file = folder / "alarms.json";
    replaceFileAtomically(file, asBytes(*bytes), 0600);
    // Sets the mode explicitly after the replace, so the file ends up 0600 regardless of the
    // umask.
    if (::chmod(file.c_str(), 0600) != 0)
      throw StateError("cannot set the mode of " + file.string() + ": " + lastError());
  } catch (const std::exception& e) {
    logFailure(std::string("Vostrelle: could not hand the alarm helper its alarms: ") + e.what());
    return false;
  }
  // Runs outside the try block, and only after a successful write; the result stays true even when
  // no bus is available.
  announce();
  return true;
}

}  // namespace vostrelle::bridge
