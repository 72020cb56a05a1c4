/*
 * Renders each event into one text line and queues it in a deque capped at `capacity_`, all under
 * one mutex. `emit` appends and then wakes one waiter. `tryTakeLine` polls without waiting, while
 * `takeLine` blocks until a line arrives or a stop is requested. Lines leave in the order they
 * were queued.
 */
#include "diagnostics/log_file_sink.h"

#include <utility>

#include "diagnostics/error_text.h"

namespace vostrelle::diagnostics {

LogFileSink::LogFileSink(std::size_t capacity) : capacity_(capacity) {}

std::string LogFileSink::render(const LogEvent& event) {
  std::string line = std::to_string(event.timestampEpochMillis);
  line += ' ';
  line += logLevelName(event.level);
  line += ' ';
  line += event.tag;
  if (event.filterTag) line += " [" + *event.filterTag + "]";
  line += ": ";
  line += event.message;
  if (event.data) line += " | " + *event.data;
  if (event.throwable) {
    std::string trace = errorTrace(event.throwable);
    // Trailing whitespace of the trace is trimmed so the line has no final line feed; a trace of
    // only whitespace becomes empty, leaving a bare "\n" after the message.
    const auto end = trace.find_last_not_of(" \t\r\n\f\v");
    trace.erase(end == std::string::npos ? 0 : end + 1);
    line += '\n';
    line += trace;
  }
  return line;
}

void LogFileSink::emit(const LogEvent& event) {
  // Rendering happens before the lock is taken, so formatting never holds up other emitters or
  // takers.
  std::string line = render(event);
  {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= capacity_) return;  // full: the line is dropped
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

std::optional<std::string> LogFileSink::tryTakeLine() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

std::optional<std::string> LogFileSink::takeLine(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The wait returns false only when a stop is requested and the deque is still empty; a line
  // already queued is handed out even after a stop.
  if (!ready_.wait(lock, stop, [this] { return !lines_.empty(); })) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace vostrelle::diagnostics
