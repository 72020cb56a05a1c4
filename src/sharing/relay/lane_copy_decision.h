// What a device does with the relay's copy of a lane, our own or another device's, decided from
// the lane as held and what the relay's copy shows, before any of it is read and again once what
// was read from our end is in: one pure decision, and one executor in the round
// (`MailboxSync::actOn`) that switches on its answer, so that every step that meets a copy of a
// lane acts alike.
//
// Invariant: no op written on any copy of a lane is lost. Only the owner seals its lane, so two
// copies that part are both the owner's doing (a device restored from a backup); no copy is
// deleted or replaced unless what replaces it holds every op of it, compared by content. What the
// relay states of its copy (count and head, and partners' cursors) is not sealed by anyone: it
// only decides where to look, and a false count can only delay. What is then done is decided by
// the envelopes themselves, in the engine (`SyncEngine::takeLaneCopy`), which takes a copy only
// where it reads whole and opens as the owner's, and writes again every op the lane as held gives
// up that it does not hold already.
//
// The rule, the relay's copy against the lane as held ("ours"):
//
// | stage   | the relay's copy                                   | own lane      | another's lane |
// |---------|----------------------------------------------------|---------------|----------------|
// | either  | the same count and head                            | Nothing       | Nothing        |
// | summary | longer than ours                                   | Fetch         | Fetch          |
// | summary | none, or a prefix of ours                          | UploadAfter   | UploadAfter    |
// | summary | ends below where ours begins                       | KeepBoth      | KeepBoth       |
// | summary | ... and the relay refused what we wrote after it   | MoveOn        | KeepBoth       |
// | summary | parts from ours within what we hold                | TakeCopy      | TakeCopy       |
// | fetched | still longer, the read cut short or failed         | TakeCopy      | Fetch          |
// | fetched | still longer: we hold nothing of the lane          | StartAtRelay  | TakeCopy       |
// | fetched | it serves nothing that meets ours                  | StartAtRelay  | Wait           |
// | fetched | still longer: what came does not continue ours     | TakeCopy      | TakeCopy       |
// | fetched | as long as ours or shorter                         | as at summary | as at summary  |
//
// "None" and "ends below" are told apart by our start: a copy of count 0 is a prefix of a lane
// that begins at 0, and ends below one that begins above it. "Fetched" is the stage once what the
// relay holds of the lane from our end was read and what continues ours taken in. Another
// device's lane whose read the round's share cut short goes on in a later round; our own lane is
// made whole before we write on it, so a read-back that failed reads the copy again from where
// our lane begins and takes it in. A copy still longer that was read to its end parts from ours,
// or, where we hold nothing of our own lane, holds nothing we can continue (the relay drained it
// below its end): our lane then starts at the relay's count. So it does where what the relay still
// serves of its copy meets nothing of ours: it begins beyond where ours ends, or, read from where
// ours begins, above that and on another history (the relay drained the copy beyond where the two
// part: a device that lost its lane wrote before it met the relay), or at a base ours begins at
// and on another history below it (ours began at a count and head the relay stated, which its
// copy now belies); partners that hold the copy may carry it to us meanwhile (a bounded wait,
// `SyncEngine::ownLaneWaits`). What we hold then follows the relay's count, under stamps above
// every one held, since the copy may hold the stamps it reused;
// but for the ops below where a partner confirmed the very envelopes our lane holds (a cursor that
// partner signed and our lane passes through, by count and head): the partner holds them, and, placed
// again under new stamps, they would win over what the lost copy changed after them. Should the
// relay then refuse what we write there and state a copy that ends below it (its count was stale,
// or false), our ops move on to follow that end: a count, true or false, only decides where our
// ops go, so a relay that lies about one can delay them, as it can by not answering, and no more;
// a cursor that names no envelopes as our lane holds them confirms none.
//
// Another device's lane is only ever continued, by envelopes its author sealed at the next
// positions: where the relay's copy, read to its end, serves nothing more that does (it states
// the lane drained, serves it from above our end or with an envelope left out, or serves nothing),
// the lane waits at its end, as for a relay that does not answer, and is asked again each round
// (`SyncEngine::laneWaits`). The relay's word may delay that lane; it never makes us skip a part
// of it. Only for our own lane is its drain read.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>

#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::relay {

enum class LaneCopyStage {
  Summary,  // only what the relay states of its copy is known
  Fetched,  // what the relay holds from our end was read, and what continues ours taken in
};

// What is known of one lane when the decision is asked.
struct LaneCopyView {
  bool own = false;  // the lane is this device's own
  LaneCopyStage stage = LaneCopyStage::Summary;
  std::int32_t start = 0;          // where the lane as held begins: its base count, 0 without one
  sync::LaneSummary held;          // the lane as held (count 0: nothing of it)
  sync::LaneSummary relay;         // the relay's copy, as the relay states it (count 0: none)
  bool heldPassesThrough = false;  // the lane as held has the relay's head after its count of ops
  bool readToEnd = true;           // fetched: the read reached the relay's count and did not fail
  bool meetsOurs = true;           // fetched: what the relay serves of its copy meets ours: it does
                                   // not begin beyond our end, nor above our start apart from ours
  bool refused = false;            // the relay refused what we wrote after where ours stands
};

enum class LaneCopyAction {
  Nothing,       // both hold the same, or the relay's copy continues ours
  UploadAfter,   // the relay's copy is a prefix of ours: ours goes up after its end
  Fetch,         // the relay's copy is longer: read from our end and take in what continues ours
  TakeCopy,      // the copies part within what we hold: read the relay's copy and take it in
  KeepBoth,      // the relay's copy ends below our start: it cannot be judged, nor added to
  StartAtRelay,  // our own lane: the relay's copy holds nothing we can take in or compare ours
                 // with: the lane starts at the relay's count and head, and what we hold of it
                 // moves on after it
  MoveOn,        // our lane begins above the end of the relay's copy, which refused what we wrote
                 // there: our ops move on to follow that end
  Wait,          // another device's lane: the relay's copy is longer, and serves nothing more
                 // that continues ours; the lane stays as it is and is asked again
};

LaneCopyAction decideLaneCopy(const LaneCopyView& view);

}  // namespace vostrelle::sharing::relay
