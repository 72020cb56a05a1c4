/*
 * Decodes the daemon's config and key records from JSON and encodes its state record, naming each
 * record in the JSON helpers' calls. Key decoding wipes the root key's text from the parsed tree
 * whether or not reading succeeds, and `rootKeyBytes` wipes its temporary decoded buffer. State
 * encoding gives the writer false as each flag's default, writes the optional fields through
 * `putNullable`, and adds the two lists only when they are non-empty. `NotesDaemonJson` joins
 * parsing or dumping with its unknown-keys policy and defaults.
 */
#include "linked/notes_daemon_protocol.h"

#include "base/base64.h"
#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/json/json_writer.h"

namespace vostrelle::linked {

namespace {

using json::Json;
using json::JsonPlace;
using json::JsonRecordReader;
using json::JsonRecordWriter;
using json::readBool;
using json::readText;

constexpr std::string_view kConfig = "NotesDaemonConfig";
constexpr std::string_view kKey = "NotesDaemonKey";
constexpr std::string_view kState = "NotesDaemonState";
constexpr std::string_view kLaneWait = "LaneWait";

Json textJson(const std::string& text, std::string_view record, std::string_view key) {
  // Hands `textValue` the record and key that the text belongs to, with no index.
  return json::textValue(text, JsonPlace{record, key, std::nullopt});
}

void wipeStrings(Json& object, std::string_view key) {
  // Only top-level members of an object are looked at; nested objects are not searched.
  if (!object.is_object()) return;
  for (auto& [name, value] : object.items()) {
    // Only string members under exactly that key are wiped in place.
    if (name != key || !value.is_string()) continue;
    auto& text = value.get_ref<std::string&>();
    secureWipe(text.data(), text.size());
  }
}

}  // namespace

NotesDaemonConfig NotesDaemonConfig::fromJson(const Json& j, json::UnknownKeys unknown) {
  JsonRecordReader reader(j, kConfig, unknown);
  // The vault directory is required, the notes folder may be null, and `developerMode` is false
  // when absent.
  auto vault = reader.required("vaultDirectory", readText);
  auto notes = reader.nullable("notesFolder", readText);
  auto developer = reader.orDefault("developerMode", readBool, false);
  reader.finish();
  return NotesDaemonConfig{std::move(*vault), std::move(notes), developer};
}

SecretBytes NotesDaemonKey::rootKeyBytes() const {
  // Decodes straight from the secret's buffer, without copying it into a std::string.
  Bytes decoded = decodeBase64(std::string_view(rootKey.data(), rootKey.size()));
  SecretBytes out(decoded.begin(), decoded.end());
  // The plain Bytes copy is wiped once its bytes are in SecretBytes.
  secureWipe(decoded.data(), decoded.size());
  return out;
}

NotesDaemonKey NotesDaemonKey::fromJson(Json& j, json::UnknownKeys unknown) {
  auto readSecret = [](const Json& member, const JsonPlace& place) {
    if (!member.is_string()) place.fail("must be a string");
    const auto& text = member.get_ref<const std::string&>();
    // Copies the text into a SecretText; the string in the tree is wiped afterwards by
    // `wipeStrings`.
    return SecretText(text.data(), text.size());
  };
  std::optional<SecretText> key;
  std::optional<bool> keep;
  try {
    JsonRecordReader reader(j, kKey, unknown);
    key = reader.required("rootKey", readSecret);
    keep = reader.required("keepInKeychain", readBool);
    reader.finish();
  } catch (...) {
    // Wipes before rethrowing, so a failed decode does not leave the key in the caller's tree.
    wipeStrings(j, "rootKey");
    throw;
  }
  // Wiped on success too, once the key has been copied out.
  wipeStrings(j, "rootKey");
  return NotesDaemonKey{std::move(*key), *keep};
}

Json LaneWait::toJson(json::JsonDefaults defaults) const {
  JsonRecordWriter out(defaults);
  out.put("lane", textJson(lane, kLaneWait, "lane"));
  out.put("from", Json(from));
  out.put("sinceMillis", Json(sinceMillis));
  return out.take();
}

Json NotesDaemonState::toJson(json::JsonDefaults defaults) const {
  JsonRecordWriter out(defaults);
  out.put("hasKey", hasKey, false);
  out.put("keyFromKeychain", keyFromKeychain, false);
  out.put("keptInKeychain", keptInKeychain, false);
  out.put("appSyncing", appSyncing, false);
  out.putNullable("lastSyncAtMillis", lastSyncAtMillis);
  out.putNullable("lastOutcome", lastOutcome,
                  [](const std::string& text) { return textJson(text, kState, "lastOutcome"); });
  out.putNullable("notesFolder", notesFolder,
                  [](const std::string& folder) { return textJson(folder, kState, "notesFolder"); });
  // An empty list is left out of the record.
  if (!ownFilesDamaged.empty()) {
    Json texts = Json::array();
    for (const auto& text : ownFilesDamaged) texts.push_back(textJson(text, kState, "ownFilesDamaged"));
    out.put("ownFilesDamaged", std::move(texts));
  }
  if (!lanesWaiting.empty()) out.put("lanesWaiting", json::recordsToJson(lanesWaiting, defaults));
  return out.take();
}

NotesDaemonConfig NotesDaemonJson::decodeConfig(std::string_view text) const {
  return NotesDaemonConfig::fromJson(json::parseJson(text, kConfig), unknownKeys);
}

NotesDaemonKey NotesDaemonJson::decodeKey(std::string_view text) const {
  // The tree is kept non-const so `fromJson` can wipe the key inside it.
  Json tree = json::parseJson(text, kKey);
  return NotesDaemonKey::fromJson(tree, unknownKeys);
}

std::string NotesDaemonJson::encode(const NotesDaemonState& state) const {
  return json::dumpJson(state.toJson(defaults), kState);
}

}  // namespace vostrelle::linked
