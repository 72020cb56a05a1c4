/*
 * Converts alarms and the helper's own state to and from JSON, and derives the ids of snoozed
 * copies. Alarm::toJson and Alarm::fromJson define one record. readAlarmList wraps fromJson so
 * that a bad element is counted and skipped rather than failing the list, while HelperState reuses
 * the same Alarm conversion for its snoozed list and fails as a whole on any unreadable part.
 * Non-finite times are refused when writing, through finite.
 */
#include "alarms/alarm.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "base/errors.h"
#include "base/json/json_parser.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace vostrelle::alarms {

namespace {

using json::Json;
using json::JsonPlace;

constexpr std::string_view kAlarm = "Alarm";
constexpr std::string_view kState = "HelperState";
constexpr std::string_view kSnoozeMark = ".snooze.";

// Builds the place an error names: the record and the key, with no third part.
JsonPlace place(std::string_view record, std::string_view key) {
  return JsonPlace{record, key, std::nullopt};
}

// NaN or an infinity fails through where.fail, so no such value reaches the written JSON; finite
// values pass unchanged.
Json finite(double value, const JsonPlace& where) {
  if (!std::isfinite(value)) where.fail("must be a finite number");
  return value;
}

}  // namespace

Json Alarm::toJson() const {
  json::JsonRecordWriter writer(json::JsonDefaults::LeaveOut);
  // Returns a converter bound to one key, so the same closure serves put for the required texts
  // and putNullable for the optional ones, each failing with its own key.
  const auto text = [](std::string_view key) {
    return [key](const std::string& value) { return json::textValue(value, place(kAlarm, key)); };
  };
  writer.put("id", text("id")(id));
  writer.put("title", text("title")(title));
  writer.putNullable("body", body, text("body"));
  writer.put("at", finite(at, place(kAlarm, "at")));
  writer.putNullable("tag", tag, text("tag"));
  return writer.take();
}

Alarm Alarm::fromJson(const Json& in) {
  json::JsonRecordReader reader(in, kAlarm);
  auto id = reader.required("id", json::readText);
  auto title = reader.required("title", json::readText);
  auto body = reader.nullable("body", json::readText);
  auto when = reader.required("at", json::readDouble);
  auto tag = reader.nullable("tag", json::readText);
  reader.finish();
  return Alarm{std::move(*id), std::move(*title), std::move(body), *when, std::move(tag)};
}

AlarmList readAlarmList(std::string_view text) {
  AlarmList out;
  Json list;
  try {
    // Tolerant, so that a number beyond the range of a double or a lone surrogate costs only
    // the element that holds it.
    list = json::parseJson(text, "alarms.json", json::JsonText::Tolerant);
  } catch (const ArgumentError&) {
    // Text that is not JSON at all gives an empty list with skipped 0, so the caller logs nothing
    // for it.
    return out;
  }
  if (!list.is_array()) return out;
  for (const Json& element : list) {
    try {
      out.alarms.push_back(Alarm::fromJson(element));
    } catch (const ArgumentError& e) {
      // The post-increment tests the old count, so every failure is counted but only the first
      // message is kept; three bad elements give skipped 3 and the first one's reason.
      if (out.skipped++ == 0) out.firstProblem = e.what();
    }
  }
  return out;
}

std::string HelperState::toJsonText() const {
  Json handledJson = Json::object();
  for (const auto& [id, when] : handled) {
    // Each handled id becomes an object member name, checked as text and unwrapped back to a
    // string; each time is checked to be finite.
    json::appendMember(handledJson, json::textValue(id, place(kState, "handled")).get<std::string>(),
                       finite(when, place(kState, "handled")));
  }
  json::JsonRecordWriter writer(json::JsonDefaults::Write);
  writer.put("handled", std::move(handledJson));
  Json snoozedJson = Json::array();
  for (const Alarm& alarm : snoozed) snoozedJson.push_back(alarm.toJson());
  writer.put("snoozed", std::move(snoozedJson));
  return json::dumpJson(writer.take(), "state.json");
}

HelperState HelperState::fromJsonText(std::string_view text) {
  // Unlike readAlarmList this parse is not tolerant, and any error reaches the caller.
  const Json in = json::parseJson(text, "state.json");
  json::JsonRecordReader reader(in, kState);
  auto handled =
      reader.required("handled", json::mapOf<InsertionOrderedMap<std::string, double>>(json::readDouble));
  auto snoozed = reader.required("snoozed", json::listOf(json::nested(&Alarm::fromJson)));
  reader.finish();
  return HelperState{std::move(*handled), std::move(*snoozed)};
}

std::string snoozeId(std::string_view id, double at) {
  // find gives npos when there is no mark, and substr(0, npos) keeps the whole id;
  // "e1.snooze.1800000600" reduces to "e1", so a copy of a copy still carries one mark.
  const std::string_view base = id.substr(0, id.find(kSnoozeMark));
  // Whole seconds printed from the double itself, so no time can overflow an integer.
  char seconds[400];
  // 400 bytes hold the widest whole double %.0f can print (309 digits and a sign). Adding 0.0
  // turns the negative zero that trunc gives for times in (-1, 0) into positive zero, so "-0" is
  // never printed; an `at` of 1800000600.75 prints "1800000600".
  std::snprintf(seconds, sizeof seconds, "%.0f", std::trunc(at) + 0.0);
  return std::string(base) + std::string(kSnoozeMark) + seconds;
}

}  // namespace vostrelle::alarms
