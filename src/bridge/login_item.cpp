#include "bridge/login_item.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/bytes.h"
#include "bridge/application.h"
#include "bridge/dbus.h"
#include "bridge/handoff.h"

namespace vostrelle::bridge {
namespace {

constexpr char kHelperProgram[] = "VostrelleAlarms";
constexpr char kGroup[] = "Desktop Entry";

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A path that an Exec line or the key file cannot carry faithfully is of no use.
bool hasControlCharacters(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::filesystem::path> libraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&findAlarmHelper), &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  std::error_code error;
  auto path = std::filesystem::canonical(info.dli_fname, error);
  if (error) return std::nullopt;
  return path.parent_path();
}

std::optional<std::filesystem::path> programFolder() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.parent_path();
}

// 0 no entry (or one no session would read), 1 enabled, 2 turned off by the user.
std::int32_t entryState() {
  GKeyFile* file = g_key_file_new();
  std::int32_t state = 0;
  if (g_key_file_load_from_file(file, autostartEntry().c_str(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, kGroup)) {
    bool hidden = g_key_file_get_boolean(file, kGroup, "Hidden", nullptr);
    GError* error = nullptr;
    bool enabled = g_key_file_get_boolean(file, kGroup, "X-GNOME-Autostart-enabled", &error);
    if (error != nullptr) {
      enabled = true;
      g_error_free(error);
    }
    state = hidden || !enabled ? 2 : 1;
  }
  g_key_file_free(file);
  return state;
}

std::string entryText(const std::filesystem::path& helper) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_string(file, kGroup, "Type", "Application");
  g_key_file_set_string(file, kGroup, "Name", "Vostrelle Alarms");
  // The helper takes its application id from the entry it was started under. A session that runs
  // the Exec line itself does not say which entry that was, so the line says it.
  const std::string exec = "env " + execLine("GIO_LAUNCHED_DESKTOP_FILE=" + autostartEntry().string()) + " " +
                           execLine(helper.string());
  g_key_file_set_string(file, kGroup, "Exec", exec.c_str());
  g_key_file_set_boolean(file, kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file, kGroup, "NoDisplay", TRUE);
  g_key_file_set_boolean(file, kGroup, "X-GNOME-Autostart-enabled", TRUE);
  GCharPtr data(g_key_file_to_data(file, nullptr, nullptr));
  g_key_file_free(file);
  return data.get();
}

constexpr char kPidVariable[] = "GIO_LAUNCHED_DESKTOP_FILE_PID";

// Runs in the helper's process between fork and exec, so it only writes the digits of its PID
// into the room left for them in the environment (no allocation there).
void writeOwnPid(gpointer room) {
  char digits[24];
  std::size_t count = 0;
  for (auto pid = static_cast<unsigned long>(::getpid()); count == 0 || pid != 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  char* out = static_cast<char*>(room);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
}

// Starts the helper as the session would start the entry, so that it rings from now on and not
// only from the next login: under the entry's file and with its own PID beside it, as a launcher
// sets them. It is not our child: GLib double-forks it.
void startHelper(const std::filesystem::path& helper) {
  gchar** environment = g_get_environ();
  environment = g_environ_unsetenv(environment, "FLATPAK_ID");
  environment = g_environ_setenv(environment, "GIO_LAUNCHED_DESKTOP_FILE", autostartEntry().c_str(), TRUE);
  environment = g_environ_setenv(environment, kPidVariable, "00000000000000000000", TRUE);
  char* room = nullptr;
  const std::string prefix = std::string(kPidVariable) + "=";
  for (gchar** entry = environment; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(prefix)) room = *entry + prefix.size();
  }
  std::string program = helper.string();
  gchar* argv[] = {program.data(), nullptr};
  g_spawn_async(nullptr, argv, environment, G_SPAWN_DEFAULT, &writeOwnPid, room, nullptr, nullptr);
  g_strfreev(environment);
}

}  // namespace

std::filesystem::path autostartFolder() {
  return configHome() / "autostart";
}

std::filesystem::path autostartEntry() {
  return autostartFolder() / (applicationId() + ".alarms.desktop");
}

std::optional<std::filesystem::path> findAlarmHelper() {
  std::vector<std::filesystem::path> candidates;
  if (auto folder = libraryFolder()) candidates.push_back(*folder / kHelperProgram);
  if (auto folder = programFolder()) candidates.push_back(*folder / kHelperProgram);
  if (GCharPtr found{g_find_program_in_path(kHelperProgram)}) candidates.emplace_back(found.get());
  for (const auto& candidate : candidates) {
    if (candidate.is_absolute() && isExecutableFile(candidate) && !hasControlCharacters(candidate.string())) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string execLine(const std::string& program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::int32_t loginItemStatus() {
  if (!isBundled()) return -1;
  if (!findAlarmHelper()) return 3;
  return entryState();
}

std::int32_t registerLoginItem() {
  if (!isBundled()) return -1;
  auto helper = findAlarmHelper();
  if (!helper) {
    logFailure("Vostrelle: could not register the alarm helper: the program VostrelleAlarms was not found");
    return 3;
  }
  // An entry the user turned off stays off: only they turn it back on.
  if (entryState() == 0) {
    try {
      ensurePrivateFolder(autostartFolder());
      replaceFileAtomically(autostartEntry(), asBytes(entryText(*helper)), 0644);
      startHelper(*helper);
    } catch (const std::exception& e) {
      logFailure(std::string("Vostrelle: could not register the alarm helper: ") + e.what());
    }
  }
  return loginItemStatus();
}

std::int32_t unregisterLoginItem() {
  if (!isBundled()) return -1;
  std::error_code ignored;
  std::filesystem::remove(autostartEntry(), ignored);
  return loginItemStatus();
}

void openLoginItemSettings() {
  std::filesystem::path folder = autostartFolder();
  try {
    ensurePrivateFolder(folder);
  } catch (const std::exception&) {
    return;
  }
  GCharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  if (uri) g_app_info_launch_default_for_uri(uri.get(), nullptr, nullptr);
}

}  // namespace vostrelle::bridge
