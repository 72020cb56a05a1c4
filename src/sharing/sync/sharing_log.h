// The sharing layer's process-wide objects: `SharingConfiguration`, whose one setting in use is
// the trace switch, and `SharingLog`, the logger that tags every line "CalendarSharing" with a
// direction sub-tag, "in" for what was received and "out" for what was sent.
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

class SharingLog {
 public:
  SharingLog() = delete;
  static constexpr std::string_view kIn = "in";
  static constexpr std::string_view kOut = "out";

  // A WARNING line, with `direction` as its sub-tag.
  static void w(std::string_view message, std::string_view direction = kIn);
  // A DEBUG line, written only in developer mode; without a direction it has no sub-tag.
  static void d(std::string_view message, std::optional<std::string_view> direction = std::nullopt);

  // Peer-supplied text as it may appear in a line: control characters would let a peer forge
  // lines of its own, so they are shown as '?'.
  static std::string shown(std::string_view text);
};

}  // namespace vostrelle::sharing
