// The daemon host's tag enumeration: one entry, Daemon, with the tag text "Daemon".
#pragma once

#include <string_view>

#include "daemon/diagnostics.h"

namespace vostrelle::daemon {

class DaemonTags final : public diagnostics::LogTag {
 public:
  static const DaemonTags Daemon;

  std::string_view tag() const override { return tag_; }
  std::string_view name() const { return name_; }
  int ordinal() const { return ordinal_; }
  bool operator==(const DaemonTags& other) const { return ordinal_ == other.ordinal_; }

 private:
  constexpr DaemonTags(int ordinal, std::string_view name, std::string_view tag)
      : ordinal_(ordinal), name_(name), tag_(tag) {}
  int ordinal_;
  std::string_view name_;
  std::string_view tag_;
};

inline const DaemonTags DaemonTags::Daemon{0, "Daemon", "Daemon"};

}  // namespace vostrelle::daemon
