// The daemon host's tag enumeration: one entry, Daemon, with the tag text "Daemon".
#pragma once

#include <string_view>

#include "diagnostics/diagnostics.h"

namespace vostrelle::daemon {

class DaemonTags final : public diagnostics::EnumeratedTag<DaemonTags> {
  using EnumeratedTag::EnumeratedTag;

 public:
  static const DaemonTags Daemon;
};

inline const DaemonTags DaemonTags::Daemon{0, "Daemon", "Daemon"};

}  // namespace vostrelle::daemon
