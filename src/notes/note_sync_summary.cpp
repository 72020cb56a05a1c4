#include "notes/note_sync_summary.h"

namespace vostrelle::notes {

NoteSyncSummary& NoteSyncSummary::operator+=(const NoteSyncSummary& other) {
  written += other.written;
  removed += other.removed;
  published += other.published;
  conflicts += other.conflicts;
  merged += other.merged;
  refused += other.refused;
  failed += other.failed;
  settling += other.settling;
  skipped += other.skipped;
  return *this;
}

std::string NoteSyncSummary::toString() const {
  std::string out = "NoteSyncSummary(written=" + std::to_string(written) +
                    ", removed=" + std::to_string(removed) + ", published=" + std::to_string(published) +
                    ", conflicts=" + std::to_string(conflicts) + ", merged=" + std::to_string(merged);
  if (refused != 0) out += ", refused=" + std::to_string(refused);
  if (failed != 0) out += ", failed=" + std::to_string(failed);
  if (settling != 0) out += ", settling=" + std::to_string(settling);
  if (skipped != 0) out += ", skipped=" + std::to_string(skipped);
  return out + ")";
}

}  // namespace vostrelle::notes
