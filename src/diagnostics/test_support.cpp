/*
 * RecordingSink keeps a copy of every event under its mutex, and its query methods filter a
 * snapshot taken by `events()`, holding no lock while they work. RecordedLog installs its shared
 * sink and lowers the minimum level to DEBUG when constructed. On destruction it uninstalls the
 * sink and restores the saved level.
 */
#include "diagnostics/test_support.h"

namespace vostrelle::test {

using diagnostics::Diagnostics;
using diagnostics::LogEvent;
using diagnostics::LogLevel;

void RecordingSink::emit(const LogEvent& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  events_.push_back(event);
}

std::vector<LogEvent> RecordingSink::events() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return events_;
}

std::vector<std::string> RecordingSink::messages(LogLevel level) const {
  std::vector<std::string> out;
  // `events()` returns a copy made under the lock, so emits from other threads during this loop do
  // not disturb it.
  for (const LogEvent& event : events()) {
    if (event.level == level) out.push_back(event.message);
  }
  return out;
}

std::vector<std::string> RecordingSink::lines() const {
  std::vector<std::string> out;
  for (const LogEvent& event : events()) {
    std::string line(diagnostics::logLevelName(event.level));
    line += " " + event.tag;
    if (event.filterTag) line += "/" + *event.filterTag;
    line += " " + event.message;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> RecordingSink::matching(std::string_view text) const {
  std::vector<std::string> out;
  // `lines()` returns a fresh vector, so the matched strings can be moved out of it instead of
  // copied.
  for (std::string& line : lines()) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

// The previous level is captured in the initializer, before the body's `setMinLevel` changes it.
RecordedLog::RecordedLog() : previousMinLevel_(Diagnostics::minLevel()) {
  Diagnostics::installSink(sink_);
  Diagnostics::setMinLevel(LogLevel::DEBUG);
}

RecordedLog::~RecordedLog() {
  Diagnostics::installSink(nullptr);
  Diagnostics::setMinLevel(previousMinLevel_);
}

}  // namespace vostrelle::test
