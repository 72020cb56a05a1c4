// The sharing layer's process-wide settings: `SharingConfiguration`, whose one setting in use is
// the trace switch. Its lines are written by `logger::Logger` under the tag "CalendarSharing",
// with the sub-tag "in" for what was received and "out" for what was sent.
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelle::sharing {

class SharingConfiguration {
 public:
  SharingConfiguration() = delete;
  // Asked afresh on every use; answers false until replaced.
  static bool traceEnabled();
  // The daemon replaces it once at start.
  static void setTraceEnabled(std::function<bool()> supplier);
};

}  // namespace vostrelle::sharing
