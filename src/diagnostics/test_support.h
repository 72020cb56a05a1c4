// Test helpers over the diagnostics core: a sink that records every event, and a scope that
// installs one. Only the diagnostics core is used, so that the protocol's tests can share it.
//
// Thread-safety: the sink may be emitted into from any thread while the test reads it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics.h"

namespace vostrelle::test {

class RecordingSink final : public diagnostics::LogSink {
 public:
  void emit(const diagnostics::LogEvent& event) override;

  std::vector<diagnostics::LogEvent> events() const;
  // The message of every event at `level`.
  std::vector<std::string> messages(diagnostics::LogLevel level) const;
  // "LEVEL tag message", or "LEVEL tag/filterTag message", of every event.
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<diagnostics::LogEvent> events_;
};

// Records the diagnostics events of its lifetime at every level; afterwards no sink is
// installed and the minimum level is what it was.
class RecordedLog {
 public:
  RecordedLog();
  ~RecordedLog();
  RecordedLog(const RecordedLog&) = delete;
  RecordedLog& operator=(const RecordedLog&) = delete;

  std::vector<diagnostics::LogEvent> events() const { return sink_->events(); }
  std::vector<std::string> messages(diagnostics::LogLevel level) const { return sink_->messages(level); }
  std::vector<std::string> lines() const { return sink_->lines(); }
  std::vector<std::string> matching(std::string_view text) const { return sink_->matching(text); }

 private:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  diagnostics::LogLevel previousMinLevel_;
};

}  // namespace vostrelle::test
