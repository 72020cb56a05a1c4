// The logging facade of the application layers. While a diagnostics sink is installed it
// hands messages that pass the core's minimum level to Diagnostics::emit; otherwise (how the
// daemon runs) it writes one line per message to standard output:
//   "<LEVEL> [<tag>[/<subTag>]] <message>[\n<trace>]"
// Debug lines appear only while LoggerConfiguration's debug switch answers true.
//
// Thread-safety: Logger keeps no state; every operation may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "logging/log_tags.h"

namespace vostrelle::logger {

class LoggerConfiguration {
 public:
  LoggerConfiguration() = delete;
  // Consulted on every debug call; answers false until replaced.
  static bool debugEnabled();
  // The program's entry replaces it once, before its threads start.
  static void setDebugEnabled(std::function<bool()> supplier);
};

class Logger {
 public:
  Logger() = delete;
  static void log(diagnostics::LogLevel level, const LogTags& tag, std::string_view message,
                  std::optional<std::string_view> subTag = std::nullopt, std::exception_ptr error = nullptr);
  static void debug(const LogTags& tag, std::string_view message,
                    std::optional<std::string_view> subTag = std::nullopt);
  static void warning(const LogTags& tag, std::string_view message,
                      std::optional<std::string_view> subTag = std::nullopt,
                      std::exception_ptr error = nullptr) {
    log(diagnostics::LogLevel::WARNING, tag, message, subTag, std::move(error));
  }
  static void error(const LogTags& tag, std::string_view message,
                    std::optional<std::string_view> subTag = std::nullopt,
                    std::exception_ptr error = nullptr) {
    log(diagnostics::LogLevel::ERROR, tag, message, subTag, std::move(error));
  }

  // Text another party supplied, as it may appear in a line: control characters would let it
  // forge lines of its own, so they are shown as '?'.
  static std::string shown(std::string_view text);
  // A failure's message as a line may quote it, shown as above: "null" when it has none.
  static std::string messageOf(const std::exception& e);
};

}  // namespace vostrelle::logger
