#include "diagnostics/diagnostics.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "diagnostics/error_text.h"
#include "diagnostics/text_form.h"

namespace vostrelle::diagnostics {

namespace {

std::atomic<std::shared_ptr<LogSink>> currentSink;
// Mirrors whether a sink is installed, so that isEnabled is one load on the hot path.
std::atomic<bool> sinkInstalled{false};
std::atomic<LogLevel> minimumLevel{LogLevel::DEBUG};

}  // namespace

std::string_view logLevelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::DEBUG:
      return "DEBUG";
    case LogLevel::WARNING:
      return "WARNING";
    case LogLevel::ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

const CallSite& CallSite::empty() {
  static const CallSite site;
  return site;
}

std::string CallSite::toString() const {
  return "CallSite(className=" + textOf(className) + ", methodName=" + textOf(methodName) +
         ", fileName=" + textOf(fileName) + ", line=" + textOf(line) + ")";
}

std::string LogEvent::toString() const {
  return "LogEvent(level=" + std::string(logLevelName(level)) + ", tag=" + tag + ", message=" + message +
         ", filterTag=" + textOf(filterTag) + ", callSite=" + callSite.toString() +
         ", throwable=" + (throwable ? failureText(throwable) : "null") + ", data=" + textOf(data) +
         ", timestampEpochMillis=" + std::to_string(timestampEpochMillis) + ", subject=" + textOf(subject) +
         ")";
}

bool Diagnostics::isEnabled(LogLevel level) noexcept {
  return sinkInstalled.load(std::memory_order_acquire) &&
         static_cast<int>(level) >= static_cast<int>(minimumLevel.load(std::memory_order_relaxed));
}

void Diagnostics::emit(LogLevel level, const LogTag& tag, std::string message,
                       std::optional<std::string> filterTag, std::exception_ptr error) {
  if (!sinkInstalled.load(std::memory_order_acquire)) return;
  std::shared_ptr<LogSink> sink = currentSink.load();
  if (!sink) return;
  LogEvent event;
  event.level = level;
  event.tag = std::string(tag.tag());
  event.message = std::move(message);
  event.filterTag = std::move(filterTag);
  event.callSite = CallSite::empty();
  event.throwable = std::move(error);
  event.timestampEpochMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  sink->emit(event);
}

void Diagnostics::installSink(std::shared_ptr<LogSink> sink) {
  const bool installed = sink != nullptr;
  currentSink.store(std::move(sink));
  sinkInstalled.store(installed, std::memory_order_release);
}

bool Diagnostics::hasSink() noexcept {
  return sinkInstalled.load(std::memory_order_acquire);
}

void Diagnostics::setMinLevel(LogLevel level) noexcept {
  minimumLevel.store(level, std::memory_order_relaxed);
}

LogLevel Diagnostics::minLevel() noexcept {
  return minimumLevel.load(std::memory_order_relaxed);
}

}  // namespace vostrelle::diagnostics
