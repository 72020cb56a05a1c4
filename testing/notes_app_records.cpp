/*
 * Turns NotesDaemonConfig into JSON text and status JSON back into NotesDaemonState, as the
 * desktop application does. writeNotesConfig fills a JsonRecordWriter seeded with
 * NotesDaemonJson::defaults and dumps it. readNotesStatus parses the text and reads each key
 * through a JsonRecordReader that applies NotesDaemonJson::unknownKeys. laneWaitFrom reads each
 * lanesWaiting element the same way. The kConfig, kState and kLaneWait names label every parse,
 * read and value.
 */
#include "testing/notes_app_records.h"

#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::testing {

namespace {

using json::Json;
using json::JsonPlace;
using json::JsonRecordReader;
using json::readBool;
using json::readInt64;
using json::readText;
using linked::LaneWait;
using linked::NotesDaemonConfig;
using linked::NotesDaemonJson;
using linked::NotesDaemonState;

constexpr std::string_view kConfig = "NotesDaemonConfig";
constexpr std::string_view kState = "NotesDaemonState";
constexpr std::string_view kLaneWait = "LaneWait";

// A lanesWaiting element needs lane as text, from as a 32-bit integer and sinceMillis as a 64-bit
// integer.
LaneWait laneWaitFrom(const Json& j) {
  JsonRecordReader reader(j, kLaneWait, NotesDaemonJson::unknownKeys);
  auto lane = reader.required("lane", readText);
  auto from = reader.required("from", json::readInt32);
  auto since = reader.required("sinceMillis", readInt64);
  reader.finish();
  return LaneWait{std::move(*lane), *from, *since};
}

}  // namespace

std::string writeNotesConfig(const NotesDaemonConfig& config) {
  json::JsonRecordWriter out(NotesDaemonJson::defaults);
  out.put("vaultDirectory",
          json::textValue(config.vaultDirectory, JsonPlace{kConfig, "vaultDirectory", std::nullopt}));
  // An absent notesFolder is written as null rather than left out.
  out.putNullable("notesFolder", config.notesFolder, [](const std::string& folder) {
    return json::textValue(folder, JsonPlace{kConfig, "notesFolder", std::nullopt});
  });
  out.put("developerMode", config.developerMode, false);
  return json::dumpJson(out.take(), kConfig);
}

NotesDaemonState readNotesStatus(std::string_view text) {
  const Json j = json::parseJson(text, kState);
  JsonRecordReader reader(j, kState, NotesDaemonJson::unknownKeys);
  // Only these four booleans are required; the nullable keys below may hold null, and lanesWaiting
  // may be missing.
  auto key = reader.required("hasKey", readBool);
  auto fromKeychain = reader.required("keyFromKeychain", readBool);
  auto kept = reader.required("keptInKeychain", readBool);
  auto syncing = reader.required("appSyncing", readBool);
  auto lastSync = reader.nullable("lastSyncAtMillis", readInt64);
  auto outcome = reader.nullable("lastOutcome", readText);
  auto notes = reader.nullable("notesFolder", readText);
  // A null ownFilesDamaged becomes an empty list in the result, so null and [] read the same.
  auto damaged = reader.nullable("ownFilesDamaged", json::readTexts);
  auto waiting =
      reader.orDefault("lanesWaiting", json::listOf(json::nested(&laneWaitFrom)), std::vector<LaneWait>());
  reader.finish();
  return NotesDaemonState{*key,
                          *fromKeychain,
                          *kept,
                          *syncing,
                          lastSync,
                          std::move(outcome),
                          std::move(notes),
                          damaged.value_or(std::vector<std::string>{}),
                          std::move(waiting)};
}

}  // namespace vostrelle::testing
