// `SyncEngine`: the replicated log of one shared calendar on this device. Every device owns one
// lane, named after its device (record_ids.h): a gap-free sequence of lane envelopes, each
// carrying one sealed `SyncOp`, chained with SHA-256 (lane_chain.h).
// The engine keeps the lanes in a `LaneStore`, knows which lanes it can check (a base, or an
// envelope under an epoch it holds a key for), authors this device's ops, ingests other
// devices' envelopes, and folds every op into one `SyncState` by last writer wins.
//
// Thread-safety: every entry point takes the engine's `SyncLock` (recursive), so callers may
// also hold it around several calls. Lock order: the engine's lock first, then the shared
// calendar store's lock (through `memberIdentity`) or the freshness store's `ProtocolLock`.
// States handed out are immutable and stay valid while the engine moves on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/epoch_keys.h"
#include "kiv/envelope/freshness_store.h"
#include "kiv/envelope/lane_envelope.h"
#include "kiv/identity/device_identity.h"
#include "kiv/identity/device_keys.h"
#include "sharing/sync/calendar_keyring.h"
#include "sharing/sync/event_series_mapping.h"
#include "sharing/sync/lane_store.h"
#include "sharing/sync/models/state_checkpoint.h"
#include "sharing/sync/note_history.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/sync_lock.h"
#include "sharing/sync/sync_op.h"
#include "sharing/sync/sync_state.h"

namespace vostrelle::sharing::sync {

// A lane's next sequence number and its chain head ("" when the engine has none).
struct LaneSummary {
  std::int32_t count = 0;
  std::string head;
  friend bool operator==(const LaneSummary&, const LaneSummary&) = default;
};

using LaneSummaries = InsertionOrderedMap<std::string, LaneSummary>;
// The entries of `cursor` in lane-name order: the order a cursor is signed and sent in.
std::vector<const LaneSummaries::Entry*> byLaneName(const LaneSummaries& cursor);

class SyncEngine {
 public:
  using MemberIdentity =
      std::function<std::optional<kiv::identity::DeviceIdentity>(const std::string& deviceId)>;
  using StoreCalendarKeyring = std::function<void(const CalendarKeyring&)>;

  static constexpr std::int32_t kUncheckedLimit = 10000;
  // Ciphertext bytes a lane may hold of envelopes this device cannot check yet: at up to
  // 16 MiB an envelope, the count alone would let one lane hold far more than a device can keep.
  static constexpr std::int64_t kUncheckedBytesLimit = std::int64_t{32} << 20;
  // Compaction: the envelopes kept on each compacted lane, and the least worth dropping from one.
  static constexpr std::int32_t kKeep = 200;
  static constexpr std::int32_t kLeastGain = 300;

  // The outcome of opening one envelope.
  class Opened {
   public:
    enum class Kind { Op, Locked, Forged, Unchecked };
    static Opened op(SyncOp op) { return Opened(Kind::Op, std::move(op)); }
    static Opened locked() { return Opened(Kind::Locked, std::nullopt); }
    static Opened forged() { return Opened(Kind::Forged, std::nullopt); }
    static Opened unchecked() { return Opened(Kind::Unchecked, std::nullopt); }

    Kind kind() const noexcept { return kind_; }
    // The op of an `Op`, else nullptr.
    const SyncOp* syncOp() const noexcept { return op_ ? &*op_ : nullptr; }
    // "Op(<record id>)", "Locked", "Forged" or "Unchecked".
    std::string toString() const;
    friend bool operator==(const Opened&, const Opened&) = default;

   private:
    Opened(Kind kind, std::optional<SyncOp> op) : kind_(kind), op_(std::move(op)) {}
    Kind kind_;
    std::optional<SyncOp> op_;
  };

  // What one `ingest` counted (also answered, for callers that report it).
  struct IngestCounts {
    std::int64_t batch = 0;
    std::int32_t fresh = 0;
    std::int32_t refused = 0;
    std::int32_t locked = 0;
    friend bool operator==(const IngestCounts&, const IngestCounts&) = default;
  };

  // Runs `rebuildChains` over what the store already holds; the owner then calls `rehydrate`
  // once before any other use.
  SyncEngine(const kiv::CryptoProvider& crypto, std::string device, std::shared_ptr<LaneStore> store,
             std::shared_ptr<kiv::envelope::FreshnessStore> freshness, kiv::identity::DeviceKeys deviceKeys,
             MemberIdentity memberIdentity, StoreCalendarKeyring storeCalendarKeyring,
             kiv::envelope::EpochKeys keys, std::optional<CalendarKeyring> keyring);

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // The engine's lock, for callers that read or edit in several steps.
  const SyncLock& lock() const noexcept { return lock_; }
  const std::string& device() const noexcept { return device_; }
  // The lane this device owns (record_ids.h).
  std::string lane() const { return record_ids::deviceLane(device_); }
  const std::string& calendarId() const { return store_->calendarId(); }

  // --- reads ---
  SyncState state() const;
  // The shared event series of the current state; the lock is held only to read the state.
  // The series last worked out are answered again while no record they are made of (an event's
  // base, inner or variant record) changed since, and the time zone is the same: the very list
  // given before, so that a caller tells it unchanged by its address without copying or comparing
  // its series.
  std::shared_ptr<const EventSeriesMapping::SeriesList> sharedEventSeriesList() const;
  // Next sequence numbers of the checked lanes.
  LaneMarks highWaterMarks() const;
  LaneSummaries laneSummaries() const;
  // Summaries of every lane the store holds, checked or not.
  LaneSummaries heldSummaries() const;
  // The envelopes a partner with these marks lacks, unchecked lanes left out.
  std::vector<LaneEnvelope> opsSince(const LaneMarks& marks) const;
  // Where the state stands in the engine's record of changes, for `changedSince`.
  std::uint64_t stateMark() const;
  // The ids of the records that ops changed in the state since `mark`, in order, repeats
  // included; nothing when that cannot be told: the state was rebuilt, seeded or replaced
  // since, or more changed than the engine keeps ids of. Taken under `lock()` together with
  // `state()` and `stateMark()`, the three agree.
  std::optional<std::vector<std::string>> changedSince(std::uint64_t mark) const;

  // --- keys ---
  // Takes the offered keys when their current epoch is higher; never fails.
  void adoptKeys(const kiv::envelope::EpochKeys& offered);
  std::shared_ptr<const kiv::envelope::EpochKeys> keys() const;
  std::shared_ptr<const CalendarKeyring> keyring() const;

  // --- change counters ---
  // The wall clock in milliseconds since 1970, read where the counter floor is raised; tests set
  // one of their own.
  using Clock = std::function<std::int64_t()>;
  void setClock(Clock clock);
  // This device finds that it lacks part of its own lane's history (the relay's copy of it began
  // or runs beyond what this device holds): the counter floor is raised, `served` being what of
  // that copy was read, and the lane's end as held recorded as the point it lacks the lane from.
  // SyncException where the store cannot keep either.
  void missesOwnHistory(const std::vector<LaneEnvelope>& served);

  // --- authoring ---
  // Appends one op on the own lane and applies it. With readers, the op is event-sealed for
  // them; otherwise calendar-sealed when a keyring is held (grant, key and member-name records
  // travel plain). Failures leave the engine as it was.
  SyncOp edit(const std::string& recordId, const FieldChanges& changes,
              const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers = std::nullopt);
  SyncOp remove(const std::string& recordId);
  // The largest envelope a lane may hold, sealed op included.
  static constexpr std::size_t kMaxEnvelopeSize = LaneEnvelope::kMaxSize;
  // Whether `edit` would seal this change now: its envelope would be at most
  // `LaneEnvelope::kMaxSize` bytes. An op over it is refused by `edit` (OpTooLargeException)
  // before it is sealed.
  bool fits(const std::string& recordId, const FieldChanges& changes,
            const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers = std::nullopt) const;
  // The ops authored from here until `commitOwnChanges` may become durable together, at that
  // call, rather than each before its `edit` returns: for a caller that authors many at once
  // and tells no one of them before the commit. Ingest stores its envelopes one by one as
  // ever, committing what was authored before it first.
  void deferOwnChanges();
  // Makes the deferred ops durable. When the store cannot, they are taken back out of the
  // lanes, the chains and the state, and SyncException is thrown.
  void commitOwnChanges();

  // --- ingest ---
  IngestCounts ingest(const std::vector<LaneEnvelope>& envelopes);
  // The envelopes ingested from here until `commitIngested` may become durable together, at
  // that call, rather than each before its `ingest` returns; they count as delivered (the
  // freshness store moves on) only once they are durable. For a caller that tells no one what
  // it took in before the commit. Own ops deferred until now are made durable first, and
  // authoring ends the deferral, so that a failed commit never takes back an op of this device.
  void deferIngested();
  // Makes the deferred envelopes durable, then counts them delivered. When the store cannot,
  // they are taken back out of the lanes, the chains and the state, none counts as delivered,
  // and SyncException is thrown.
  void commitIngested();
  // Rebuilds the state from the checkpoints' records and every held envelope, then the chains.
  void rehydrate();

  // --- checkpoints ---
  void seed(const models::StateCheckpoint& checkpoint);
  // Lane -> new base count of every compacted lane.
  std::map<std::string, std::int32_t> compactAgainst(const models::StateCheckpoint& checkpoint,
                                                     std::int32_t keep = kKeep,
                                                     std::int32_t leastGain = kLeastGain);

  // The chain head over the lane's held envelopes below `upTo`, recomputed from the store.
  std::string headAt(const std::string& lane, std::int32_t upTo) const;
  // Whether the lane as held passes through `at`: its chain head after `at.count` ops is
  // `at.head` (always so for a count of 0). False where that point lies below the lane's base
  // or beyond its end, where the engine cannot tell.
  bool passesThrough(const std::string& lane, const LaneSummary& at) const;

  // Where the lane's held envelopes begin: its base count, or 0 without a base.
  std::int32_t laneStart(const std::string& lane) const;
  // Whether `envelopes`, one for each seq from the first, which lies within the held lane or at
  // its end, continue the lane as held below them up to `end`: its count and chain head.
  bool continuesTo(const std::string& lane, const std::vector<LaneEnvelope>& envelopes,
                   const LaneSummary& end) const;

  // --- another copy of a lane ---
  // Makes a lane, our own or another device's, hold `offered` (a copy of it, one envelope for each
  // seq from the first, which lies within the lane as held or at its end, ending at `end`) from
  // where the two part, so that both histories are kept rather than one left behind (only the
  // owner seals its lane, so a fork is its own doing):
  // - on our own lane, the ops the copy lacks go after it as they were sealed, under their own
  //   stamps; only an op whose stamp the copy holds for a different op is sealed again under a
  //   new stamp, unless the lane holds its change already under a stamp not below its own; one
  //   sealed for chosen readers is sealed again for the same readers. Nothing of an op that
  //   carries a note's body is sealed again under a new stamp: the notes pass merges the note;
  // - of another device's lane, every envelope given up is kept (`LaneStore::keep`) and folded in
  //   under its author's stamp: no device writes another's op under a stamp of its own, and only
  //   the author places its ops again on its lane.
  // The state still holds what it held (see `state_`); an op of ours that cannot be placed again
  // (one this device cannot read) is kept and logged, and the lane still takes the copy. Does
  // nothing where the lane as held passes through the copy; a copy that continues it is appended.
  // Answers how many ops it placed again on our lane. SyncException, with nothing changed, where
  // the copy does not continue the lane as held up to `end`, or an envelope of it does not open
  // as the owner's.
  std::int32_t takeLaneCopy(const std::vector<LaneEnvelope>& offered, const LaneSummary& end);
  // Moves the own lane's ops on to follow `to`, the end of another copy of the lane that lies
  // below where the lane begins (a lane started at a count the relay's copy never reached, or
  // reaches no more): each op keeps its seal and stamp and is sealed again at its new seq, and the
  // lane begins at `to` (at 0 for a count of 0). The state does not change. Answers how many ops
  // it moved. SyncException, with nothing changed, where `to` is not below the lane's start or is
  // no place a lane can begin at, or an op of the lane does not open here.
  std::int32_t moveOwnLaneOn(const LaneSummary& to);
  // Starts the own lane again at `at`, the end of another copy of it that serves nothing this
  // device can compare its lane with (the relay drained it beyond where the two part; `served` is
  // what it still serves, on another history than ours): the lane begins at `at`, and its ops
  // follow, each under a new stamp above every one held, for the copy may hold any stamp this
  // device used before it lost its lane, and ours, written since, is the later. An op `served`
  // holds (that very seal, or the same change under its stamp) is not placed again, and only the
  // part of an op that still stands in the state goes on, so that no op placed here wins over a
  // write this device holds that replaced it. Nothing but the envelopes tells which ops partners
  // hold: what only they hold of the lost copy (sent by nobody, as its author lost it) is not known
  // here, and an op placed here under a new stamp wins over it. Every envelope the lane gives up
  // is kept (`LaneStore::keep`), and the state holds what it held. Answers how many ops it placed.
  // SyncException, with nothing changed but the counter floor, where `at` is not above the lane's
  // start or no place a lane can begin at, or an op of the lane does not open here.
  std::int32_t startOwnLaneAt(const LaneSummary& at, const std::vector<LaneEnvelope>& served);

  // --- parts of lanes a device lacks ---
  // A device restored from a backup may find a lane, its own or a partner's, drained by the relay
  // beyond what it holds of it: the relay serves nothing that continues its copy. Its copy of its
  // own lane then begins at the relay's count (`startOwnLaneAt`), what it held of the lane is kept
  // and still counts as the lane's; a partner's lane waits where it ends (`laneWaits`). Either way
  // the point up to which it held the lane from its start is recorded (`LaneStore::lacking`), for
  // the fold. What it lacks comes back only as the envelopes their author signed: while a lane
  // waits, the device's cursor asks for it from where it ends (`askedParts`), and the author, whose
  // lane the relay drained beyond that, sends its lane whole again. A request, like every cursor
  // entry, only schedules: nothing a device holds, skips or gives up rests on it.

  // What this device asks for: each other device's lane that waits, from where it ends as held
  // (count 0 and an empty head where it holds none of it). A request stands while the lane waits,
  // is asked afresh at every new wait, and is retired once the lane goes on (`laneGoesOn`).
  // Bounded by the lanes of the calendar; kept in memory, as the waits are.
  std::map<std::string, LaneBase> askedParts() const;
  // Another device's lane whose copy on the relay is longer than ours while nothing the relay
  // serves continues ours (it states the lane drained, serves it from above our end or with an
  // envelope left out, or serves nothing): the lane waits where it ends, as for a relay that does
  // not answer, and is asked again each round. Only envelopes its author sealed at the next
  // positions move it on; what the relay states of the lane never does. Kept in memory: after a
  // restart the first round finds the wait again.
  struct WaitingLane {
    std::int32_t from = 0;         // where the lane ends as held
    std::int64_t sinceMillis = 0;  // when the wait began, by the engine's clock
    friend bool operator==(const WaitingLane&, const WaitingLane&) = default;
  };
  // Answers true when the lane was not waiting yet; a lane already waiting keeps its start. Where
  // the copy ends is recorded as the point the device lacks the lane from (`lacksFrom`), and the
  // device asks for the rest (`askedParts`) while the author's envelopes do not come.
  bool laneWaits(const std::string& lane, std::int32_t from);
  // What the relay served of a waiting lane beyond its end: each envelope that opens as an op its
  // author wrote is kept (`LaneStore::keep`) and counts in the state as the lane's own, and the
  // lane's end is recorded as the point it lacks the lane from; the lane itself still waits and
  // goes on only through envelopes that continue it, which then hold those ops again. So a relay
  // that withholds part of a lane withholds nothing else its author wrote. Answers how many
  // envelopes it kept.
  std::int32_t keepAhead(const std::string& lane, const std::vector<LaneEnvelope>& served);
  // The lane went on: answers the wait this ended, none where it was not waiting. Its request is
  // retired with the wait: its author's envelopes continue the copy.
  std::optional<WaitingLane> laneGoesOn(const std::string& lane);
  std::map<std::string, WaitingLane> waitingLanes() const;
  // Envelopes no lane holds any more (given up for another copy of their lane, kept) whose ops
  // count in the state here, byte for byte as their authors sealed them: this device carries them
  // to its partners, which lack them (the author too, where it lost them), so that every device
  // folds in the same ops. Also one whose stamp a lane holds for a different op of its record (a
  // stamp used again after a restore), which only its author can stamp anew. At most `kMostCarried`, of at
  // most `kMostCarriedBytes` in all, the first by stamp; made anew whenever the state is rebuilt.
  static constexpr std::size_t kMostCarried = 64;
  static constexpr std::size_t kMostCarriedBytes = std::size_t{256} << 10;
  std::vector<LaneEnvelope> carried() const;
  // Our own lane, when the relay's copy of it runs on where ours cannot be compared with it (the
  // relay drained it beyond where ours ends, as after our vault came back from an older copy):
  // what we lack of it is in partners' hands only, so we ask for it (`askedParts` names our lane
  // from where it ends) and hold our lane back while it may come, rather than begin it again at
  // the relay's count. The wait lasts at most `kOwnLaneWaitMillis` by the engine's clock from its
  // start. Its start raises the counter floor, durably, so that nothing we write meanwhile meets a
  // stamp of the part we lack, and is read back from it after a restart: a floor raised less than
  // two waits ago is the start of the wait, which a restart therefore does not begin again. Answers
  // whether we still wait.
  static constexpr std::int64_t kOwnLaneWaitMillis = std::int64_t{10} * 60 * 1000;
  bool ownLaneWaits();
  bool ownLaneWaiting() const;
  void ownLaneGoesOn();
  // Envelopes of our lane partners carried back (`carryBack`), signed by us before we lost them:
  // where they run without a gap from a seq our lane holds up to `end` (the relay's copy, as the
  // chain shows), they are taken in as another copy of our lane (`takeLaneCopy`), and what we wrote
  // since goes on after them; where they only continue what we hold, short of `end`, they are
  // appended. Of several envelopes carried for one seq (partners carry ours that a copy of our lane
  // gave up, too), the run whose chain reaches `end` is taken. Where our lane begins at a base (the
  // relay's word) that no such run passes through, a run from seq 0 that reaches `end` becomes our
  // lane, and what we hold above the base goes on after it (`placeCarriedBack`). Answers how many
  // envelopes were taken in; 0, with nothing changed, where they are not what we lack.
  std::int32_t takeOwnCopy(const std::vector<LaneEnvelope>& carried, const LaneSummary& end);
  // What this device carries to a device that asks for `lane` from `from`: the envelopes from
  // there on where our copy passes through it (or from its start, for one that holds nothing);
  // else, to the lane's author (`toAuthor`), our copy's last ones (its copy went another way from
  // some point we cannot tell), and to any other device nothing. At most `kMostCarried`, of at
  // most `kMostCarriedBytes` in all; nothing for our own lane.
  std::vector<LaneEnvelope> carryBack(const std::string& lane, const LaneBase& from, bool toAuthor) const;
  // Envelopes a partner carried: each that this device neither holds nor kept, of a lane of this
  // calendar, that opens here as an op its lane's author wrote, is kept (`LaneStore::keep`) and
  // folded in as any kept op, our own lane's included (ops we lost). Nothing is written under a
  // stamp of this device. Answers how many it took.
  std::int32_t takeCarried(const std::vector<LaneEnvelope>& envelopes);
  // Opens one envelope without storing or applying anything.
  Opened openOp(const LaneEnvelope& envelope) const;

  // --- note history ---
  // Every version of the note record this device has opened (`NoteHistory`): lanes in the
  // store's order, each in seq order, as reading every held envelope would find them, and besides
  // those the versions whose envelopes the lanes no longer hold. Each comes with its text where a
  // held envelope still gives it. Costs the record's own versions.
  std::vector<NoteVersion> noteVersions(const std::string& recordId) const;
  // The seqs at which `lane` holds a removal of the note record opened here, in order.
  std::vector<std::int32_t> noteRemovalsOn(const std::string& recordId, const std::string& lane) const;

 private:
  struct Batch;

  LaneSummary summaryOf(const std::string& lane, std::int32_t count) const;
  LaneMarks checkedMarks() const;
  // The chain over an envelope just appended at the lane's end.
  void advanceChain(const LaneEnvelope& envelope);
  // The chain over the next envelope of a lane, in seq order (as `rebuildChains` reads them).
  void stepChain(const LaneEnvelope& envelope);
  void rebuildChains();
  void rebuildState();
  void setKeyring(CalendarKeyring keyring);
  bool acceptGrant(const std::string& lane, const SyncOp& op);

  // The counter of the next op this device stamps anew, `greatestUsed` being the greatest counter
  // held (in the state, and in what is stamped or read since): max(greatestUsed + 1, the own lane's
  // counter floor). Every op this device authors (`appendOp`) or places again under a new stamp
  // (`startOwnLaneAt`, `placeOwnAgain`) is stamped by this one rule, whose invariant is:
  //   a stamp names one op, on every device, for ever.
  // One above every counter held keeps it while this device holds its whole history. Where it
  // finds it does not (`raiseCounterFloor`), the counters its lost ops used are unknown: the floor,
  // stored with the lanes before anything is stamped, is raised above every counter known and to
  // the wall clock in milliseconds. Counting by one from any counter ever reached cannot catch up
  // with the wall clock within a lifetime, so the lost ops, stamped before, lie below it; a clock
  // set back cannot lower a floor stored, which only grows. What is left is clock skew: where the
  // counters it used before came from a clock running ahead of the one it reads when it loses its
  // history (its own clock then, or a partner's whose floor it counted on from), it may land among
  // them, by at most the difference of the two clocks; and a vault restored from before an earlier
  // raise has lost that floor, which only the clock then stands in for. Counters are signed 64-bit
  // and peers only compare them, so counters in milliseconds cost nothing but that a device that
  // raised its floor wins concurrent edits for a while, as any later counter would.
  // SyncException where no counter is left.
  std::int64_t nextCounter(std::int64_t greatestUsed) const;
  // Raises the own lane's counter floor to max(the floor, the clock, `greatestKnown` + 1), durably,
  // before anything is stamped: this device lacks part of its own history.
  void raiseCounterFloor(std::int64_t greatestKnown);

  // Stamps the op by `nextCounter`.
  SyncOp appendOp(const std::function<SyncOp(const SharedStamp&)>& build,
                  const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers);
  // The op sealed as the own lane's envelope at `seq`.
  LaneEnvelope sealOp(const SyncOp& op, std::int32_t seq,
                      const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) const;
  // `payload` (an op's bytes as `payloadOf` made them) sealed as the own lane's envelope at `seq`.
  LaneEnvelope sealPayload(ByteView payload, std::int32_t seq) const;
  // The size of that envelope, told before sealing: its fields, and the Cascade's blob, always
  // `Cascade::kOverhead` bytes longer than the payload.
  std::size_t sealedSize(std::size_t payload, std::int32_t seq) const;
  Bytes payloadOf(const SyncOp& op,
                  const std::optional<std::vector<kiv::identity::DeviceIdentity>>& readers) const;

  void ingestOne(const LaneEnvelope& envelope, Batch& batch);
  // The chain head of the lane over what it holds below the first of `envelopes` (one for each
  // seq from there), then over them.
  std::string headAfter(const std::string& lane, const std::vector<LaneEnvelope>& envelopes) const;
  // An op of ours to place again, with the readers it was sealed for (nothing: every member).
  struct OpToWrite {
    SyncOp op;
    std::optional<std::vector<kiv::identity::DeviceIdentity>> readers;
  };
  // The op of a held envelope of ours that is to be placed again, for those of its readers that are
  // members still. SyncException where it does not open here, or where no reader of it is a member.
  OpToWrite opToWriteAgain(const LaneEnvelope& envelope) const;
  // The op of an envelope of another copy of a lane; nothing for one sealed for readers this
  // device is not among. SyncException for one that does not open as its owner's.
  std::optional<SyncOp> openedOf(const LaneEnvelope& envelope) const;
  // What the envelope's outer seal holds (an op's bytes as `payloadOf` made them), or nothing
  // where it does not open here.
  std::optional<Bytes> payloadIn(const LaneEnvelope& envelope) const;
  // Records, where nothing is recorded yet, that this device holds `lane` from its start only up to
  // `count` (`LaneStore::setLacking`).
  void lacksFrom(const std::string& lane, std::int32_t count);
  // The two ways of `takeLaneCopy` with what the lane gives up from `from` for `theirs`, under the
  // lock: our own ops are placed again after the copy (adding to `kept` what it could not place,
  // and keeps); another device's are kept.
  std::int32_t placeOwnAgain(std::int32_t from, const std::vector<LaneEnvelope>& theirs, std::size_t& kept);
  void keepGivenUp(const std::string& lane, std::int32_t from, const std::vector<LaneEnvelope>& theirs);
  // Our own ops a partner carried back (we lost them): each goes on our lane again as it was sealed,
  // under its own stamp, unless the lane holds it already; one whose stamp the lane holds for a
  // different op is kept, and what of it still stands goes on under a new stamp.
  void placeCarriedBack(std::vector<LaneEnvelope> ours);
  static void warnKept(const std::string& lane, std::int32_t from, std::size_t kept);
  // Takes in the store's dropped copy of the own lane's end, if any, as another copy of the lane.
  void takeDroppedCopy();
  // Runs `write`, a rewrite of a lane in the store, with nothing deferred around it, and
  // makes the chains anew whether or not it succeeds.
  void rewriteLane(const std::function<void()>& write);
  // Whether a deferred group has taken in the position already, as the freshness store would
  // answer once it is delivered.
  bool takenInDeferred(const LaneEnvelope& envelope) const;
  // Ends a deferred ingest group before anything that must not be taken back with it.
  void endIngestGroup();
  // `openOp`, telling also whether the change was sealed for chosen readers.
  Opened openOp(const LaneEnvelope& envelope, bool& forChosenReaders) const;
  void ingestUnchecked(const LaneEnvelope& envelope, Batch& batch);
  void delivered(const LaneEnvelope& envelope, const Opened& opened, Batch& batch);
  void replaceUnchecked(const LaneEnvelope& envelope);
  Bytes openEnvelope(const LaneEnvelope& envelope) const;
  // Keeps what `derived_` holds while it was derived from `keys`, else starts it afresh for them.
  void derivingFrom(const std::shared_ptr<const kiv::envelope::EpochKeys>& keys) const;
  // The AEAD key of the author's calendar key of that version, or nullptr without one.
  const SecretBytes* sealKeyFor(const std::shared_ptr<const CalendarKeyring>& ring, const std::string& author,
                                std::int32_t version) const;

  const kiv::CryptoProvider& crypto_;
  const std::string device_;
  const std::shared_ptr<LaneStore> store_;
  const std::shared_ptr<kiv::envelope::FreshnessStore> freshness_;
  Clock clock_;
  std::map<std::string, WaitingLane> waiting_;  // guarded by lock_
  std::optional<std::int64_t> ownWaitSince_;    // guarded by lock_
  const kiv::identity::DeviceKeys deviceKeys_;
  const MemberIdentity memberIdentity_;
  const StoreCalendarKeyring storeCalendarKeyring_;
  std::atomic<std::shared_ptr<const kiv::envelope::EpochKeys>> keys_;
  std::atomic<std::shared_ptr<const CalendarKeyring>> keyring_;
  SyncLock lock_;

  // Guarded by lock_.
  // What this device knows only grows: the state is the fold of every authentic op it ever took
  // in or authored, whether the lanes still hold its envelope or gave it up for another copy of
  // the lane. Taking another copy changes which envelopes fill a lane's positions (what is
  // uploaded, which cursors are posted), never what the state holds: every envelope given up
  // that is not placed again is kept (`LaneStore::keep`) and folded in after the lanes, so a
  // restart builds the same state. A kept op adds only what the state does not hold already: a
  // field the lanes hold at the same value (written again by a partner) stays as the lanes say,
  // so that devices that hold the same values hold the same state. Left to the lanes are a
  // note's body and the version it names, which the notes pass merges with the text it holds
  // (the versions given up stay traced, with their texts); and an op under a stamp a lane holds
  // (the same op placed again, or a stamp reused after a restore). An op kept below where a lane
  // this device lacks part of began again (`startOwnLaneAt`, or another device's lane as earlier
  // versions began it at the relay's count) is no fork's: it folds in whole, as the lane's own.
  SyncState state_;
  SyncState baseState_;
  // The stamps of the kept ops, and the records they added to in `state_`: an op taken in under
  // one of those stamps, or of one of those records, makes the state anew, so that it is what a
  // restart would build.
  std::set<SharedStamp> keptStamps_;
  std::set<std::string> keptRecords_;
  // The positions of kept envelopes folded in as ahead of their lane: an envelope taken in at one
  // of them makes the state anew too, as the kept one no longer counts as the lane's.
  std::set<std::pair<std::string, std::int32_t>> keptAhead_;
  // What `carried` answers.
  std::vector<LaneEnvelope> offLanes_;
  // The ids of the records changed in `state_` since mark `changesStart_`; a change that is not
  // op by op starts it afresh past every earlier mark.
  static constexpr std::size_t kChangesKept = 16384;
  std::vector<std::string> changes_;
  std::uint64_t changesStart_ = 0;
  // The series `sharedEventSeriesList` last worked out, with the state, mark and zone they are of.
  struct SeriesMemo {
    std::uint64_t mark = 0;
    std::string zone;
    SyncState state;
    std::shared_ptr<const EventSeriesMapping::SeriesList> series;
  };
  mutable std::shared_ptr<const SeriesMemo> seriesMemo_;
  void changedRecord(const std::string& recordId);
  void changedEveryRecord();
  std::unordered_map<std::string, Bytes> heads_;
  std::unordered_set<std::string> checkedLanes_;
  bool deferring_ = false;  // own ops wait for `commitOwnChanges` to be durable
  // Ingested envelopes wait for `commitIngested` to be durable, and to count as delivered: the
  // last position taken in on each lane, as (epoch, seq), in the freshness store's order.
  bool ingestDeferred_ = false;
  bool resumeOwnDeferral_ = false;
  std::unordered_map<std::string, std::pair<std::int32_t, std::int32_t>> undelivered_;
  // Chain heads of each lane below its end, by count: one at every kChainMarkEvery-th count,
  // kept as the chain advances, so that finding the head at any count reads fewer than
  // kChainMarkEvery envelopes. Appends leave them true; whatever else changes a lane makes them
  // anew (`rebuildChains`).
  static constexpr std::int32_t kChainMarkEvery = 256;
  std::unordered_map<std::string, std::map<std::int32_t, Bytes>> chainMarks_;
  // The chain head of each lane at the count `passesThrough` was last asked about: a relay
  // that lags behind asks about the same point, or a later one, round after round. Dropped
  // with the marks.
  mutable std::unordered_map<std::string, std::pair<std::int32_t, Bytes>> lastAsked_;
  // Ciphertext bytes held on each lane that is not checked.
  std::unordered_map<std::string, std::int64_t> uncheckedBytes_;
  // Every note version opened here, added wherever an op is opened to be applied: as it is
  // authored (`appendOp`), taken in (`delivered`) or met while the state is rebuilt
  // (`rebuildState`, which at `rehydrate` also opens what the store kept). Never shrinks.
  NoteHistory noteHistory_;
  void addToHistory(const LaneEnvelope& envelope, const SyncOp& op);

  // Keys derived from the epoch keys and the keyring, kept while those stay the same, so that
  // opening an envelope costs its ciphers and not three key derivations. Guarded by lock_.
  struct DerivedKeys {
    std::shared_ptr<const kiv::envelope::EpochKeys> keys;
    std::int32_t lowestEpoch = 0;
    std::unordered_map<std::int32_t, std::pair<SecretBytes, SecretBytes>> layers;  // epoch -> Cascade keys
    std::shared_ptr<const CalendarKeyring> keyring;
    std::map<std::pair<std::string, std::int32_t>, SecretBytes> seals;  // (author, version) -> AEAD key
  };
  mutable DerivedKeys derived_;
};

}  // namespace vostrelle::sharing::sync
