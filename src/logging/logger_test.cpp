/*
 * GoogleTest checks of the Logger facade, its debug switch and the LogTags table. LoggerTest
 * captures standard output around a callable to compare exact lines. Its TearDown resets the
 * process-wide state the tests change (debug switch, sink and minimum level) so that one test
 * cannot leak into the next. The cases cover the line format, the switch being read on every call,
 * routing to a sink with level filtering, tag ordinals and uniqueness, and control-character
 * replacement.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "diagnostics/test_support.h"

namespace vostrelle::logger {
namespace {

using diagnostics::Diagnostics;
using diagnostics::LogLevel;

using test::RecordingSink;

class LoggerTest : public ::testing::Test {
 protected:
  // Without this reset, a sink left installed by one test would divert every later test's output
  // away from standard output, and those captures would come back empty.
  void TearDown() override {
    LoggerConfiguration::setDebugEnabled([] { return false; });
    Diagnostics::installSink(nullptr);
    Diagnostics::setMinLevel(LogLevel::DEBUG);
  }
  template <typename F>
  static std::string stdoutOf(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(LoggerTest, LineFormatsOnStandardOutput) {
  // Turned on so the first case, a debug call, prints a line at all.
  LoggerConfiguration::setDebugEnabled([] { return true; });
  struct Case {
    std::string out;
    std::string expected;
  };
  // Each stdoutOf runs while the vector is built, so every capture holds exactly one call's
  // output. The fifth case shows the error trace on its own line as "StateError: disk full" after
  // the message.
  std::vector<Case> cases = {
      {stdoutOf([] { Logger::debug(LogTags::NOTES, "hello"); }), "DEBUG [Notes] hello\n"},
      {stdoutOf([] { Logger::log(LogLevel::WARNING, LogTags::RELAY_MAILBOX, "Mailbox: pushed 3", "out"); }),
       "WARNING [RelayMailbox/out] Mailbox: pushed 3\n"},
      {stdoutOf([] { Logger::log(LogLevel::ERROR, LogTags::CALENDAR_SHARING, "Engine: broken"); }),
       "ERROR [CalendarSharing] Engine: broken\n"},
      {stdoutOf([] { Logger::log(LogLevel::WARNING, LogTags::NOTES, "m", ""); }), "WARNING [Notes/] m\n"},
      {stdoutOf([] {
         Logger::error(LogTags::CALENDAR_SHARING, "failed", std::nullopt,
                       std::make_exception_ptr(StateError("disk full")));
       }),
       "ERROR [CalendarSharing] failed\nStateError: disk full\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, c.expected);
}

TEST_F(LoggerTest, DebugLinesOnlyWhileTheSwitchAnswersTrue) {
  bool flag = false;
  // The lambda holds flag by reference. TearDown replaces the switch before flag goes out of
  // scope, so no later call reads it.
  LoggerConfiguration::setDebugEnabled([&flag] { return flag; });
  EXPECT_EQ(stdoutOf([] { Logger::debug(LogTags::CALENDAR_SHARING, "quiet"); }), "");
  flag = true;  // read on every call
  EXPECT_EQ(stdoutOf([] { Logger::debug(LogTags::CALENDAR_SHARING, "loud"); }),
            "DEBUG [CalendarSharing] loud\n");
}

TEST_F(LoggerTest, WithASinkNothingReachesStandardOutput) {
  auto sink = std::make_shared<RecordingSink>();
  Diagnostics::installSink(sink);
  LoggerConfiguration::setDebugEnabled([] { return true; });
  // With the minimum at WARNING, the debug call passes the switch but fails the level check. Only
  // the warning is recorded, with its tag text as tag and its subTag as filterTag.
  Diagnostics::setMinLevel(LogLevel::WARNING);
  const std::string out = stdoutOf([] {
    Logger::debug(LogTags::NOTES, "below the minimum");
    Logger::log(LogLevel::WARNING, LogTags::RELAY_MAILBOX, "Mailbox: slow", "in");
  });
  EXPECT_EQ(out, "");
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].tag, "RelayMailbox");
  EXPECT_EQ(sink->events()[0].filterTag, "in");
  EXPECT_EQ(sink->events()[0].level, LogLevel::WARNING);

  // Lowering the minimum to DEBUG leaves the switch as the only filter: off records nothing new,
  // and on raises the count to 2.
  Diagnostics::setMinLevel(LogLevel::DEBUG);
  LoggerConfiguration::setDebugEnabled([] { return false; });
  Logger::debug(LogTags::NOTES, "switch off");
  EXPECT_EQ(sink->events().size(), 1u);
  LoggerConfiguration::setDebugEnabled([] { return true; });
  Logger::debug(LogTags::NOTES, "switch on");
  EXPECT_EQ(sink->events().size(), 2u);
}

TEST(LogTagsTest, TableOrderAndTexts) {
  const auto& all = LogTags::values();
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i]->ordinal(), static_cast<int>(i));
    texts.insert(all[i]->tag());
  }
  // The set drops duplicates, so equal sizes prove that all 28 tag texts are distinct.
  EXPECT_EQ(texts.size(), all.size());
  EXPECT_EQ(LogTags::DSL.tag(), "DSL");
  EXPECT_EQ(LogTags::OS_CALENDAR_IMPORTER.tag(), "OsCalendarImporter");
  EXPECT_EQ(LogTags::ALERTS.ordinal(), 27);
  EXPECT_EQ(LogTags::CALENDAR_SHARING.name(), "CALENDAR_SHARING");
}

// Text from another party never breaks a line, nor forges one of its own.
TEST(LoggerText, ShownTextAndMessages) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text, é and 😀", "plain text, é and 😀"},
      {"two\nlines\r", "two?lines?"},
      {std::string("a\0b", 3), "a?b"},
      {"\x1b[31mred\x7f", "?[31mred?"},
      {"", ""},
  };
  // The embedded NUL is built with an explicit length of 3 so it is not cut off. The escape byte
  // in "\x1b[31m" becomes '?' while the rest of the sequence stays, and the empty string maps to
  // itself.
  for (const auto& c : cases) EXPECT_EQ(Logger::shown(c.text), c.shown) << c.text;
  EXPECT_EQ(Logger::messageOf(StateError("disk\nfull")), "disk?full");
  EXPECT_EQ(Logger::messageOf(StateError("")), "null");
}

}  // namespace
}  // namespace vostrelle::logger
