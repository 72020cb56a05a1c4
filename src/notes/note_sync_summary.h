// `NoteSyncSummary`: the counts of one notes pass or check, by what it did to the notes.
#pragma once

#include <cstdint>
#include <string>

namespace vostrelle::notes {

struct NoteSyncSummary {
  std::int32_t written = 0;
  std::int32_t removed = 0;
  std::int32_t published = 0;
  std::int32_t conflicts = 0;
  std::int32_t merged = 0;
  // Note paths refused because they would leave the event's folder.
  std::int32_t refused = 0;
  // Notes left as they were because a read or write did not go through; tried again later.
  std::int32_t failed = 0;
  // Notes left as they were because a save was still going on in them; taken up by a run once
  // they have settled.
  std::int32_t settling = 0;
  // Notes the system cannot carry (a name that is not UTF-8, a text too big for one change),
  // left as they are and named in a warning; every other note goes on.
  std::int32_t skipped = 0;

  NoteSyncSummary& operator+=(const NoteSyncSummary& other);
  friend NoteSyncSummary operator+(NoteSyncSummary a, const NoteSyncSummary& b) { return a += b; }
  friend bool operator==(const NoteSyncSummary&, const NoteSyncSummary&) = default;
  std::string toString() const;
};

}  // namespace vostrelle::notes
