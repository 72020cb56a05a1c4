#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "diagnostics/error_text.h"
#include "diagnostics/log_file_sink.h"
#include "diagnostics/test_support.h"

namespace vostrelle::diagnostics {
namespace {

using test::RecordingSink;

// A tag enumeration of the tests' own, built the way each layer builds its tags.
class SampleTags final : public EnumeratedTag<SampleTags> {
  using EnumeratedTag::EnumeratedTag;

 public:
  static const SampleTags Sample;
};

const SampleTags SampleTags::Sample{0, "SAMPLE", "Sample"};

class DiagnosticsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Diagnostics::installSink(nullptr);
    Diagnostics::setMinLevel(LogLevel::DEBUG);
  }
};

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(DiagnosticsTest, WithoutSinkNothingIsEnabledAndEmitIsDropped) {
  for (auto level : {LogLevel::DEBUG, LogLevel::WARNING, LogLevel::ERROR})
    EXPECT_FALSE(Diagnostics::isEnabled(level));
  Diagnostics::emit(LogLevel::ERROR, SampleTags::Sample, "dropped");
  auto sink = std::make_shared<RecordingSink>();
  Diagnostics::installSink(sink);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(DiagnosticsTest, MinimumLevelGatesIsEnabledButNotEmit) {
  auto sink = std::make_shared<RecordingSink>();
  Diagnostics::installSink(sink);
  Diagnostics::setMinLevel(LogLevel::WARNING);
  EXPECT_FALSE(Diagnostics::isEnabled(LogLevel::DEBUG));
  EXPECT_TRUE(Diagnostics::isEnabled(LogLevel::WARNING));
  EXPECT_TRUE(Diagnostics::isEnabled(LogLevel::ERROR));
  // emit trusts its caller to have asked isEnabled.
  Diagnostics::emit(LogLevel::DEBUG, SampleTags::Sample, "below the minimum");
  EXPECT_EQ(sink->events().size(), 1u);
  Diagnostics::installSink(nullptr);
  EXPECT_FALSE(Diagnostics::isEnabled(LogLevel::ERROR));
}

TEST_F(DiagnosticsTest, EmitBuildsTheEventWithEmptyCallSiteNoDataNoSubject) {
  auto sink = std::make_shared<RecordingSink>();
  Diagnostics::installSink(sink);
  const auto before = nowMillis();
  auto error = std::make_exception_ptr(StateError("disk full"));
  Diagnostics::emit(LogLevel::WARNING, SampleTags::Sample, "sync failed (Schedule)", "sync", error);
  const auto after = nowMillis();
  ASSERT_EQ(sink->events().size(), 1u);
  const LogEvent e = sink->events()[0];
  EXPECT_EQ(e.level, LogLevel::WARNING);
  EXPECT_EQ(e.tag, "Sample");
  EXPECT_EQ(e.message, "sync failed (Schedule)");
  EXPECT_EQ(e.filterTag, "sync");
  EXPECT_EQ(e.callSite, CallSite::empty());
  EXPECT_EQ(e.throwable, error);
  EXPECT_FALSE(e.data);
  EXPECT_FALSE(e.subject);
  EXPECT_GE(e.timestampEpochMillis, before);
  EXPECT_LE(e.timestampEpochMillis, after);
}

TEST(LogFileSinkTest, RendersTheLineFormat) {
  LogEvent base;
  base.level = LogLevel::WARNING;
  base.tag = "Daemon";
  base.message = "sync failed (Schedule)";
  base.timestampEpochMillis = 1700000000123;

  struct Case {
    const char* name;
    LogEvent event;
    std::string line;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base, "1700000000123 WARNING Daemon: sync failed (Schedule)"});
  LogEvent withFilter = base;
  withFilter.filterTag = "sync";
  cases.push_back({"filter", withFilter, "1700000000123 WARNING Daemon [sync]: sync failed (Schedule)"});
  LogEvent withData = withFilter;
  withData.data = "k=v";
  cases.push_back({"data", withData, "1700000000123 WARNING Daemon [sync]: sync failed (Schedule) | k=v"});
  LogEvent empty = base;
  empty.message = "";
  empty.level = LogLevel::DEBUG;
  empty.timestampEpochMillis = -5;
  cases.push_back({"empty message", empty, "-5 DEBUG Daemon: "});
  LogEvent withError = base;
  withError.level = LogLevel::ERROR;
  withError.throwable = std::make_exception_ptr(StateError("bad thing  \n\t "));
  cases.push_back({"error trimmed", withError,
                   "1700000000123 ERROR Daemon: sync failed (Schedule)\nStateError: bad thing"});
  for (const auto& c : cases) EXPECT_EQ(LogFileSink::render(c.event), c.line) << c.name;
}

TEST(LogFileSinkTest, OffersWithoutWaitingAndDropsWhenFull) {
  LogFileSink sink(2);
  LogEvent event;
  event.tag = "Daemon";
  for (const char* m : {"one", "two", "three"}) {
    event.message = m;
    sink.emit(event);
  }
  EXPECT_EQ(sink.tryTakeLine(), "0 DEBUG Daemon: one");
  EXPECT_EQ(sink.tryTakeLine(), "0 DEBUG Daemon: two");
  EXPECT_FALSE(sink.tryTakeLine());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sink.takeLine(stopped.get_token()));
}

TEST(ErrorTextTest, ShortTypeNamesMessagesAndCauses) {
  EXPECT_EQ(failureText(std::make_exception_ptr(ArgumentError("bad id"))), "ArgumentError: bad id");
  EXPECT_EQ(failureText(std::make_exception_ptr(StateError(""))), "StateError: null");
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(std::runtime_error("x"))), "runtime_error");
  EXPECT_EQ(errorTypeName(std::make_exception_ptr(42)), "unknown");
  EXPECT_FALSE(errorMessage(std::make_exception_ptr(42)));
  std::exception_ptr nested;
  try {
    try {
      throw IndexError("key too short");
    } catch (...) {
      std::throw_with_nested(StateError("open failed"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(errorTrace(nested), "StateError: open failed\nCaused by: IndexError: key too short");
}

TEST(LogEventTest, TextFormListsEveryFieldWithNullForAbsent) {
  LogEvent event;
  event.level = LogLevel::ERROR;
  event.tag = "Daemon";
  event.message = "m";
  event.timestampEpochMillis = 7;
  EXPECT_EQ(event.toString(),
            "LogEvent(level=ERROR, tag=Daemon, message=m, filterTag=null, callSite=CallSite(className=null, "
            "methodName=null, fileName=null, line=null), throwable=null, data=null, timestampEpochMillis=7, "
            "subject=null)");
}

}  // namespace
}  // namespace vostrelle::diagnostics
