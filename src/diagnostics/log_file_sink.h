// The system's one diagnostics sink: renders each event as one line and offers it to a
// bounded channel without waiting; a line that does not fit is dropped, so logging never
// stalls its caller. Whoever installs the sink drains the lines (takeLine) and decides
// where they go.
//
// Thread-safety: emit and the take operations may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "diagnostics/diagnostics.h"

namespace vostrelle::diagnostics {

class LogFileSink final : public LogSink {
 public:
  explicit LogFileSink(std::size_t capacity = 1024);

  void emit(const LogEvent& event) override;

  // "<millis> <LEVEL> <tag>[ [<filter>]]: <message>[ | <data>][\n<trace>]", no final line feed.
  static std::string render(const LogEvent& event);

  std::optional<std::string> tryTakeLine();
  // Waits for a line; nothing when the stop is requested first.
  std::optional<std::string> takeLine(std::stop_token stop);

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::string> lines_;
};

}  // namespace vostrelle::diagnostics
