// What a device does with the relay's copy of a lane, our own or another device's, decided from
// the lane as held and what the relay's copy shows: one pure decision, so that every step of a
// round that meets a copy of a lane (the check of our own lane, the pull, the upload, the take of
// a forked copy) acts alike.
//
// Invariant: no op written on any copy of a lane is lost. Only the owner seals its lane, so two
// copies that part are both the owner's doing (a device restored from a backup); no copy is
// deleted or replaced unless what replaces it holds every op of it, compared by content. What the
// relay states of its copy (count and head, and partners' cursors) is not sealed by anyone: it
// only decides where to look. What is then done is decided by the envelopes themselves, in the
// engine (`SyncEngine::takeOwnLaneCopy`, `SyncEngine::takeLaneCopy`), which takes a copy only where
// it reads whole and opens as the owner's, and writes again every op the lane as held gives up.
//
// | the relay's copy, against the lane as held   | own lane                    | another device's lane   |
// |----------------------------------------------|-----------------------------|-------------------------|
// | the same count and head                      | nothing                     | nothing                 |
// | none, or a prefix of ours                    | upload ours after its end   | upload ours after its end |
// | longer than ours                             | read it back from our end   | fetch it from our end   |
// |   ... and what comes does not chain on ours  | take the copy (a fork)      | take the copy (a fork)  |
// | parts from ours within what we hold          | take the copy (a fork)      | take the copy (a fork)  |
// | ends below where the lane as held begins     | keep both                   | keep both               |
// Taking a forked copy: the lane holds the copy from where the two part; the owner places its own
// ops the copy lacks again after it as they were sealed, under their own stamps, a partner writes
// again on its own lane, under the original counters, what of the ops it gives up still counts;
// an op already held is not written again. An op given up that
// cannot be written again (sealed for readers this device is not among, or in an envelope that does
// not open here) is kept in the vault, never to be deleted, and the lane still takes the copy and
// goes on with the lane's later ops. Only where an envelope of the copy does not open as the
// owner's are both copies kept, nothing added to the relay's, and the lane looked at again once
// the relay's moves.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::relay {

// What is known of one lane before a single envelope of the relay's copy is read.
struct LaneCopyView {
  std::int32_t start = 0;          // where the lane as held begins: its base count, 0 without one
  sync::LaneSummary held;          // the lane as held (count 0: nothing of it)
  sync::LaneSummary relay;         // the relay's copy, as the relay states it (count 0: none)
  bool heldPassesThrough = false;  // the lane as held has the relay's head after its count of ops
};

enum class LaneCopyAction {
  Nothing,      // both hold the same
  UploadAfter,  // the relay's copy is a prefix of ours: ours goes up after its end
  Fetch,        // the relay's copy is longer: read from our end; what does not chain on is a fork
  TakeCopy,     // the copies part within what we hold: read the relay's copy and take it in
  KeepBoth,     // the relay's copy ends below our start: it cannot be judged, nor added to
};

LaneCopyAction decideLaneCopy(const LaneCopyView& view);

}  // namespace vostrelle::sharing::relay
