// `SaveTiming`: the waits around a user's save of a note, declared once, and the order that
// ties them.
#pragma once

#include <chrono>

namespace vostrelle::files {

// An editor's save is a burst of changes to the notes folder. The path watcher tells of the
// first change at once and after that of at most one per `watcherLatency`; the daemon runs a
// pass once `quietPeriod` has gone by without a change told; the pass takes a note for its
// user's text only once the note has been left unchanged for `saveSettle` (the wait for a save
// to finish), and otherwise leaves it for a later run.
//
// The order, checked wherever a timing is made, at compile time:
// - `saveSettle` < `quietPeriod`: the run a save sets off begins at least `quietPeriod` after
//   the save's last change, by when the note has settled, so that the run reads it rather than
//   leaving it for another.
// - `watcherLatency` < `quietPeriod`: while a save goes on, the watcher tells of it again
//   before the quiet period is over, so that one burst sets off one run, not one per telling.
struct SaveTiming {
  std::chrono::milliseconds saveSettle;
  std::chrono::milliseconds watcherLatency;
  std::chrono::milliseconds quietPeriod;

  // Does not compile where a wait is not positive or the order above does not hold.
  consteval SaveTiming(std::chrono::milliseconds settle, std::chrono::milliseconds latency,
                       std::chrono::milliseconds quiet)
      : saveSettle(settle), watcherLatency(latency), quietPeriod(quiet) {
    constexpr auto zero = std::chrono::milliseconds::zero();
    if (settle <= zero || latency <= zero || quiet <= zero) throw "every wait of a save timing is positive";
    if (settle >= quiet) throw "a save settles within the quiet period before a run";
    if (latency >= quiet) throw "the watcher tells of a change within the quiet period";
  }
};

// The timing of the daemon and its notes folder. The longest pause seen between the truncation
// and the writes of one save is 0.2 s (an editor rewriting a note in place on a busy machine):
// the save settle time is five times that. The watcher's 0.5 s gathers a burst's changes into
// a few tellings; the 3 s of quiet leave a save room to finish before a run looks at it.
inline constexpr SaveTiming kSaveTiming{std::chrono::milliseconds(1000), std::chrono::milliseconds(500),
                                        std::chrono::seconds(3)};

}  // namespace vostrelle::files
