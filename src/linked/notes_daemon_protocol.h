// The fixed contract between the notes daemon and the desktop application: the names the
// daemon runs and is addressed under, the configuration file the application writes
// ("notes-sync.json"), the "set-key" payload that hands over the vault's root key, and the
// "notes-status" reply. The daemon reads the first two and writes the third, each through one
// JSON format: unknown keys are ignored, every field is written (absent ones as null), compact,
// in the order the records declare.
//
// Thread-safety: the constants and the format are immutable; records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json/json.h"
#include "base/json/json_reader.h"

namespace vostrelle::linked {

// Text that may hold a secret: its heap buffer is wiped when released.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// "notes-sync.json". The daemon only reads it.
struct NotesDaemonConfig {
  std::string vaultDirectory;
  std::optional<std::string> notesFolder;
  bool developerMode = false;

  // Throws ArgumentError naming the record and the key; never quotes the input.
  static NotesDaemonConfig fromJson(const json::Json& json, json::UnknownKeys unknown);
  bool operator==(const NotesDaemonConfig&) const = default;
};

// The "set-key" payload, written only by the application. It has no printed form, no
// equality and no writer, so the key never ends up in a message or a stray copy.
struct NotesDaemonKey {
  SecretText rootKey;  // standard Base64 with padding
  bool keepInKeychain = false;

  // A fresh copy of the decoded key on each call. Throws ArgumentError (from the Base64
  // decoder, which never quotes its input) for text that is not strict padded Base64.
  SecretBytes rootKeyBytes() const;

  // The string members of `json` that held the key are wiped as they are read.
  static NotesDaemonKey fromJson(json::Json& json, json::UnknownKeys unknown);
};

// Another device's lane that waits for the relay to serve what continues the copy this device
// holds: which lane, where the copy ends, since when (milliseconds since 1970).
struct LaneWait {
  std::string lane;
  std::int32_t from = 0;
  std::int64_t sinceMillis = 0;

  json::Json toJson(json::JsonDefaults defaults) const;
  bool operator==(const LaneWait&) const = default;
};

// The "notes-status" reply: always these seven keys, in this order; then the daemon's own, each
// only where there is any: "ownFilesDamaged" and "lanesWaiting" (the application's reader skips
// keys it does not know). The daemon only writes it.
struct NotesDaemonState {
  bool hasKey = false;
  bool keyFromKeychain = false;
  bool keptInKeychain = false;
  bool appSyncing = false;
  std::optional<std::int64_t> lastSyncAtMillis;
  std::optional<std::string> lastOutcome;
  std::optional<std::string> notesFolder;
  // What the daemon told of files of its own found missing, damaged or unreadable since it
  // started, oldest first, as each warning said it.
  std::vector<std::string> ownFilesDamaged{};
  std::vector<LaneWait> lanesWaiting{};

  json::Json toJson(json::JsonDefaults defaults) const;
  bool operator==(const NotesDaemonState&) const = default;
};

// The one JSON format of the three records.
class NotesDaemonJson {
 public:
  // Each throws ArgumentError for text that is not JSON, not an object, lacks a required key
  // or holds a value of the wrong kind; the message never quotes the text.
  NotesDaemonConfig decodeConfig(std::string_view text) const;
  // Wipes the parsed tree's copy of the key before it returns.
  NotesDaemonKey decodeKey(std::string_view text) const;

  std::string encode(const NotesDaemonState& state) const;

  static constexpr json::UnknownKeys unknownKeys = json::UnknownKeys::Ignore;
  static constexpr json::JsonDefaults defaults = json::JsonDefaults::Write;
};

struct NotesDaemonProtocol {
  static constexpr std::string_view DAEMON_ID = "app.vostrelle.notes-sync";
  static constexpr std::string_view DISPLAY_NAME = "Vostrelle Notes Sync";
  static constexpr std::string_view JOB_NAME = "sync";
  static constexpr std::string_view CONFIG_FILE = "notes-sync.json";
  static constexpr std::string_view COMMAND_SET_KEY = "set-key";
  static constexpr std::string_view COMMAND_CLEAR_KEY = "clear-key";
  static constexpr std::string_view COMMAND_APP_SYNCING = "app-syncing";
  static constexpr std::string_view COMMAND_APP_IDLE = "app-idle";
  static constexpr std::string_view COMMAND_STATUS = "notes-status";
  static constexpr std::int64_t APP_SYNCING_HOLD_MILLIS = 300000;
  static constexpr NotesDaemonJson json{};
};

}  // namespace vostrelle::linked
