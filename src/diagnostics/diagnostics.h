// The lowest logging layer: levels, tags, the event record and the process-wide Diagnostics
// object that turns one call into one event for an optional sink. With no sink installed
// (how the daemon runs) every event is dropped and isEnabled answers false.
//
// Thread-safety: every operation may be called from any thread. Diagnostics takes no lock
// of its own on the emit path: each call reads the installed sink once and works on it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/text_form.h"

namespace vostrelle::diagnostics {

// In order of severity; compared by ordinal.
enum class LogLevel : int { DEBUG = 0, WARNING = 1, ERROR = 2 };

// "DEBUG", "WARNING" or "ERROR": the text written into log lines.
std::string_view logLevelName(LogLevel level) noexcept;

// Implemented by every tag enumeration (DaemonTags, the protocol's tags, LogTags).
class LogTag {
 public:
  virtual std::string_view tag() const = 0;

 protected:
  virtual ~LogTag() = default;
};

// The base of a tag enumeration whose entries are constants of the derived type, each with
// its ordinal, its upper-case name and its tag text:
//   class MyTags final : public EnumeratedTag<MyTags> {
//     using EnumeratedTag::EnumeratedTag;
//    public:
//     static const MyTags FIRST;
//   };
//   inline const MyTags MyTags::FIRST{0, "FIRST", "First"};
template <typename Derived>
class EnumeratedTag : public LogTag {
 public:
  std::string_view tag() const override { return tag_; }
  std::string_view name() const { return name_; }
  int ordinal() const { return ordinal_; }
  friend bool operator==(const Derived& a, const Derived& b) { return a.ordinal_ == b.ordinal_; }

 protected:
  constexpr EnumeratedTag(int ordinal, std::string_view name, std::string_view tag)
      : ordinal_(ordinal), name_(name), tag_(tag) {}
  ~EnumeratedTag() = default;

 private:
  int ordinal_;
  std::string_view name_;
  std::string_view tag_;
};

// Where in the code an event came from. Events built by Diagnostics::emit carry empty().
struct CallSite {
  std::optional<std::string> className;
  std::optional<std::string> methodName;
  std::optional<std::string> fileName;
  std::optional<std::int32_t> line;

  static const CallSite& empty();
  std::string toString() const;
  bool operator==(const CallSite&) const = default;
};

struct LogEvent {
  LogLevel level = LogLevel::DEBUG;
  std::string tag;
  std::string message;
  std::optional<std::string> filterTag;
  CallSite callSite;
  std::exception_ptr throwable;
  std::optional<std::string> data;
  std::int64_t timestampEpochMillis = 0;
  std::optional<std::string> subject;

  std::string toString() const;
  bool operator==(const LogEvent&) const = default;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void emit(const LogEvent& event) = 0;
};

class Diagnostics {
 public:
  Diagnostics() = delete;

  // True exactly when a sink is installed and the level is at least the minimum level.
  // Callers ask this first and build their message text only when it answers true.
  static bool isEnabled(LogLevel level) noexcept;

  // Hands one event to the sink; does not test the level. Without a sink it returns before
  // reading the clock.
  static void emit(LogLevel level, const LogTag& tag, std::string message,
                   std::optional<std::string> filterTag = std::nullopt, std::exception_ptr error = nullptr);

  // Installing nullptr removes the sink.
  static void installSink(std::shared_ptr<LogSink> sink);
  static bool hasSink() noexcept;
  static void setMinLevel(LogLevel level) noexcept;
  static LogLevel minLevel() noexcept;
};

}  // namespace vostrelle::diagnostics

template <>
struct std::hash<vostrelle::diagnostics::CallSite>
    : vostrelle::diagnostics::TextFormHash<vostrelle::diagnostics::CallSite> {};
// Equal events share their error, so their texts, which the hash uses, agree.
template <>
struct std::hash<vostrelle::diagnostics::LogEvent>
    : vostrelle::diagnostics::TextFormHash<vostrelle::diagnostics::LogEvent> {};
