// Hostile bytes into the alarm helper's two readers: the list the application hands over
// ("alarms.json") and the helper's own "state.json". The list reader never fails and keeps only
// alarms that write and read back the same; the state reader refuses with ArgumentError or reads
// a state that writes back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "alarms/alarm.h"
#include "base/errors.h"
#include "base/json/json_parser.h"

using vostrelle::alarms::Alarm;
using vostrelle::alarms::AlarmList;
using vostrelle::alarms::HelperState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const AlarmList list = vostrelle::alarms::readAlarmList(text);
  vostrelle::json::Json written = vostrelle::json::Json::array();
  for (const Alarm& alarm : list.alarms) {
    written.push_back(alarm.toJson());
    if (Alarm::fromJson(written.back()) != alarm) std::abort();
  }
  const AlarmList again = vostrelle::alarms::readAlarmList(vostrelle::json::dumpJson(written, "fuzz"));
  if (again.alarms != list.alarms || again.skipped != 0) std::abort();

  HelperState state;
  try {
    state = HelperState::fromJsonText(text);
  } catch (const vostrelle::ArgumentError&) {
    return 0;
  }
  const std::string stateText = state.toJsonText();
  if (HelperState::fromJsonText(stateText) != state ||
      HelperState::fromJsonText(stateText).toJsonText() != stateText) {
    std::abort();
  }
  return 0;
}
