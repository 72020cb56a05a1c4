/*
 * Logger's debug switch is a process-wide callable held in an atomic shared pointer, so it can be
 * swapped while other threads read it. Logger::log either hands the message to the installed
 * diagnostics sink or formats it and writes it to standard output. debug checks the switch first
 * and then goes through log, so a debug message must also pass the sink's minimum level. shown and
 * messageOf make outside text safe to quote in a line.
 */
#include "logging/logger.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "diagnostics/error_text.h"

namespace vostrelle::logger {

namespace {

using DebugSwitch = std::function<bool()>;

// Created on first use and answering false until replaced. Each load() takes its own reference, so
// a concurrent setDebugEnabled cannot free the callable while a caller is still running it.
std::atomic<std::shared_ptr<const DebugSwitch>>& debugSwitch() {
  static std::atomic<std::shared_ptr<const DebugSwitch>> current{
      std::make_shared<const DebugSwitch>([] { return false; })};
  return current;
}

}  // namespace

bool LoggerConfiguration::debugEnabled() {
  auto supplier = debugSwitch().load();
  // An empty std::function handed to setDebugEnabled is stored as it is; the middle check turns it
  // into false instead of a bad_function_call.
  return supplier && *supplier && (*supplier)();
}

void LoggerConfiguration::setDebugEnabled(std::function<bool()> supplier) {
  debugSwitch().store(std::make_shared<const DebugSwitch>(std::move(supplier)));
}

void Logger::debug(const LogTags& tag, std::string_view message, std::optional<std::string_view> subTag) {
  if (!LoggerConfiguration::debugEnabled()) return;
  log(diagnostics::LogLevel::DEBUG, tag, message, subTag);
}

void Logger::log(diagnostics::LogLevel level, const LogTags& tag, std::string_view message,
                 std::optional<std::string_view> subTag, std::exception_ptr error) {
  using diagnostics::Diagnostics;
  if (Diagnostics::hasSink()) {
    // A message passes when its level's integer value is at least the minimum's. With the minimum
    // at WARNING, the test sees a DEBUG message dropped and a WARNING kept.
    if (static_cast<int>(level) >= static_cast<int>(Diagnostics::minLevel())) {
      Diagnostics::emit(level, tag, std::string(message),
                        subTag ? std::optional<std::string>(std::string(*subTag)) : std::nullopt,
                        std::move(error));
    }
    // While a sink is installed nothing reaches standard output, including the messages the level
    // check dropped.
    return;
  }
  std::string line(diagnostics::logLevelName(level));
  line += " [";
  line += tag.tag();
  // A present but empty subTag still adds the slash, giving "[Notes/]".
  if (subTag) {
    line += '/';
    line += *subTag;
  }
  line += "] ";
  line += message;
  if (error) {
    line += '\n';
    line += diagnostics::errorTrace(error);
  }
  line += '\n';
  // One write per line keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Logger::shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only bytes below 0x20 and 0x7F are replaced. Bytes from 0x80 up are kept, so multi-byte
    // UTF-8 text such as "é" passes through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string Logger::messageOf(const std::exception& e) {
  const std::string text = e.what();
  // An empty what() is reported as "null"; any other message is passed through shown.
  return text.empty() ? "null" : shown(text);
}

}  // namespace vostrelle::logger
