/*
 * Decodes a co-device snapshot from bytes and hashes the decoded values. decode reads the bytes as
 * lossy UTF-8 and parses the JSON under the place name "CoDeviceSnapshot". readSnapshot then walks
 * the document with one JsonRecordReader per record and hands nested records to readTag, readSlug,
 * readEventDefaults, readDefaultAlert and readDates, so an error's place grows by one step at each
 * level. Each reader collects its keys with required, nullable or orDefault, calls finish, and
 * only then moves the values into the struct. The hash methods feed every field to hashAll, except
 * that category dates are summed so that their order does not count.
 */
#include "sharing/snapshot/co_device_snapshot.h"

#include "base/utf8.h"
#include "sharing/sync/models/hashing.h"
#include "sharing/sync/models/json_io.h"

namespace vostrelle::sharing::snapshot {
namespace {

using json::Json;
using json::JsonPlace;
using json::JsonRecordReader;
using sync::models::hashAll;

SnapshotTag readTag(const Json& json) {
  JsonRecordReader reader(json, "SnapshotTag");
  auto id = reader.required("id", json::readText);
  auto name = reader.required("name", json::readText);
  auto light = reader.required("light", json::readText);
  auto dark = reader.required("dark", json::readText);
  // An absent "defaults" gives a SharedTagDefaults with every field at its default; a present one
  // is read by SharedTagDefaults::fromJson.
  auto defaults = reader.orDefault("defaults", json::nested(&sync::models::SharedTagDefaults::fromJson),
                                   sync::models::SharedTagDefaults{});
  reader.finish();
  return SnapshotTag{std::move(*id), std::move(*name), std::move(*light), std::move(*dark),
                     std::move(defaults)};
}

SnapshotSlug readSlug(const Json& json) {
  JsonRecordReader reader(json, "SnapshotSlug");
  auto slug = reader.required("slug", json::readText);
  auto colour = reader.required("colour", json::readText);
  // "last" may be absent or null, and both give nullopt; "renames" may be absent but not null,
  // because orDefault refuses null as a value of the wrong kind.
  auto last = reader.nullable("last", json::readText);
  auto renames = reader.orDefault("renames", json::readTexts, std::vector<std::string>{});
  reader.finish();
  return SnapshotSlug{std::move(*slug), std::move(*colour), std::move(last), std::move(renames)};
}

SnapshotDefaultAlert readDefaultAlert(const Json& json) {
  JsonRecordReader reader(json, "SnapshotDefaultAlert");
  auto scope = reader.required("scope", json::readText);
  auto alert = reader.required("alert", json::nested(&sync::models::SharedAlert::fromJson));
  reader.finish();
  return SnapshotDefaultAlert{std::move(*scope), std::move(*alert)};
}

SnapshotEventDefaults readEventDefaults(const Json& json) {
  JsonRecordReader reader(json, "SnapshotEventDefaults");
  auto countdown = reader.required("countdown", json::readBool);
  auto lead = reader.required("lead", json::readInt32);
  // Only "alerts" may be null here; "countdown" and "lead" must be present.
  auto alerts = reader.nullable("alerts", json::listOf(json::nested(&readDefaultAlert)));
  reader.finish();
  return SnapshotEventDefaults{*countdown, *lead, std::move(alerts)};
}

CoDeviceSnapshot::CategoryDates readDates(const Json& json, const JsonPlace& place) {
  using Inner = CoDeviceSnapshot::CategoryDates::Entry::second_type;
  // Reads {category: {key: [text]}} and keeps both levels in document order; a list entry that is
  // not text fails, with its list index as its place.
  return json::readMap<CoDeviceSnapshot::CategoryDates>(json, place, json::mapOf<Inner>(json::readTexts));
}

CoDeviceSnapshot readSnapshot(const Json& json) {
  JsonRecordReader reader(json, "CoDeviceSnapshot");
  CoDeviceSnapshot s;
  // An absent "v" reads as 1, but a null "v" fails.
  s.version = reader.orDefault("v", json::readInt32, std::int32_t{1});
  auto checkpoint = reader.required("cp", json::nested(&sync::models::StateCheckpoint::fromJson));
  s.tags = reader.orDefault("tags", json::listOf(json::nested(&readTag)), std::vector<SnapshotTag>{});
  s.slugs = reader.orDefault("slugs", json::listOf(json::nested(&readSlug)), std::vector<SnapshotSlug>{});
  s.categoryDates = reader.orDefault("dates", readDates, CoDeviceSnapshot::CategoryDates{});
  s.region = reader.nullable("region", json::readText);
  s.eventDefaults = reader.nullable("defaults", json::nested(&readEventDefaults));
  reader.finish();
  // The checkpoint is the one required member here, and it is dereferenced only after finish.
  s.checkpoint = std::move(*checkpoint);
  return s;
}

}  // namespace

std::size_t SnapshotTag::hash() const {
  return hashAll(id, name, lightHex, darkHex, defaults);
}

std::size_t SnapshotSlug::hash() const {
  return hashAll(slug, colourHex, lastOccurrence, renameHistory);
}

std::size_t SnapshotDefaultAlert::hash() const {
  return hashAll(scope, alert);
}

std::size_t SnapshotEventDefaults::hash() const {
  return hashAll(countdownEnabled, countdownLeadMinutes, alerts);
}

std::size_t CoDeviceSnapshot::hash() const {
  // A sum, so that the hash does not depend on the maps' order, as their equality does not.
  std::size_t dates = categoryDates.size();
  for (const auto& [category, byKey] : categoryDates) {
    // Category, key and values are hashed together, so moving a key's list to another category
    // changes its term.
    for (const auto& [key, values] : byKey) dates += hashAll(category, key, values);
  }
  return hashAll(version, checkpoint, tags, slugs, dates, region, eventDefaults);
}

CoDeviceSnapshot CoDeviceSnapshotCodec::decode(ByteView bytes) {
  // decodeUtf8Lossy runs before parsing, so a malformed byte becomes U+FFFD inside a string rather
  // than failing the decode.
  return readSnapshot(json::parseJson(decodeUtf8Lossy(asText(bytes)), "CoDeviceSnapshot"));
}

}  // namespace vostrelle::sharing::snapshot
