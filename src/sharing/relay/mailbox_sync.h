// `MailboxSync`: one exchange (a round) between the local sync engine and one relay slot: it
// reads what partners wrote and hands it to the engine, uploads what this device wrote, keeps
// the relay's copy of the device's own lane whole, swaps the membership log when either side
// changed it, posts this device's cursor when that tells the relay something new, and rings
// the doorbell when the relay took anything. A relay whose state document reads gets the full
// round, which sends nothing when there is nothing to do; one without gets the chatty round,
// which asks for everything.
//
// This device only ever rewrites the relay's copy of its own lane, and only where that loses no
// op: where the copy is a prefix of what it uploads. A copy of any lane that forked from ours is
// taken in instead (our ops it gives up placed again after it, another device's kept), so that a
// device's state is the union of every history of a lane it sees, and it goes on taking the later
// ops of the copy. It only adds to a copy of another device's lane that passes through its own.
// What the relay says (counts, heads, cursors, requests) never makes it delete, withhold or
// replace a lane; it only schedules: where to look, what to send again and when. The envelopes
// decide.
//
// Every step that meets the relay's copy of a lane asks `decideLaneCopy` and acts on its answer
// in one place (`actOn`). A round pulls first; only then does it read back our lane and take in
// the copies that forked from ours, so that nothing placed again is judged against a state that
// misses what the relay already holds.
//
// Failures reach the caller of `runOnce` (the round catches nothing), except the reads and
// writes whose comments below say they are logged and swallowed. The engine is read one call
// at a time under its own lock; no lock is held across a relay request.
//
// Thread-safety: none of its own; two rounds of one MailboxSync must not run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sharing/relay/lane_copy_decision.h"
#include "sharing/relay/mailbox_transport.h"
#include "sharing/relay/relay_client.h"
#include "sharing/sync/peer_ack_ledger.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::sharing::relay {

// The result of one round.
struct MailboxRound {
  std::int32_t pulled = 0;     // envelopes fetched and handed to the engine
  std::int32_t pushed = 0;     // envelopes the relay took in this round (the doorbell's count)
  std::int32_t confirmed = 0;  // own envelopes newly confirmed by partner cursors
  std::optional<std::int32_t> snapshotGeneration;
  std::optional<std::int64_t> removedAtMillis;  // set only when the relay removed this device

  friend bool operator==(const MailboxRound&, const MailboxRound&) = default;
};

// What the round asks of the device that runs it, each called on the round's thread.
struct MailboxHooks {
  // The calendar's membership log stored on this device, serialised; nothing without one.
  std::function<std::optional<Bytes>()> localMembershipLog = [] { return std::nullopt; };
  // Receives the log the relay holds; its failures pass to the round.
  std::function<void(ByteView)> adoptMembershipLog = [](ByteView) {};
  // The partners whose cursors the stranded-lane check looks at; none by default, and then a
  // partner's cursor never makes the round send our lane whole.
  std::function<std::set<std::string>()> partnerDevices = [] { return std::set<std::string>(); };
  // Where the rounds keep, beyond this object (a vault closed and opened again, a restart), when
  // our lane last went up whole for each partner: the text kept last (nothing where none), and
  // keeping a new one (false where it was not kept). By default nothing is kept, and each new
  // object starts afresh.
  std::function<std::optional<std::string>()> loadWholeUploads = [] { return std::nullopt; };
  std::function<bool(const std::string&)> keepWholeUploads = [](const std::string&) { return true; };
  // The wall clock in milliseconds since 1970, by which those uploads are spaced.
  std::function<std::int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
};

class MailboxSync {
 public:
  using Hooks = MailboxHooks;
  // Does no I/O. `engine` must outlive this object.
  // `roundIntakeBytes`: how much of partners' lanes one round takes in (`kRoundIntakeBytes`).
  MailboxSync(sync::SyncEngine& engine, std::shared_ptr<RelayClient> client,
              sync::PeerAckLedger peerAckLedger, std::string device, Hooks hooks = {},
              std::int64_t roundIntakeBytes = kRoundIntakeBytes);

  // With a state, the full round; without, the state is read first, and a state that cannot be
  // had for any reason gets the chatty round.
  MailboxRound runOnce(const std::optional<RelayState>& state);

  bool resendForRejoiners(const RelayState& state);

  // --- cursors, membership, doorbell ---
  bool cursorWorthPosting(const LaneSummaries& cursor) const;
  // Every cursor counts in the acknowledgement ledger, which only tells whether to wait.
  std::int32_t foldCursors(const RelayCursors& cursors);
  void exchangeMembership();
  void ringIfPushed(std::int32_t count);

  // Envelopes this device cannot check that a lane may hold before the round stops fetching it.
  static constexpr std::int32_t kUncheckedLimit = sync::SyncEngine::kUncheckedLimit;
  // Frame bytes of partners' lanes one round takes in at the most; the frame under way when the
  // bound is reached is still taken, and the rest waits for the next round.
  static constexpr std::int64_t kRoundIntakeBytes = std::int64_t{64} << 20;
  // Pulled envelopes reach the engine as they arrive, in pieces of at most this many, or of
  // this many bytes, so that neither a lane nor a round is ever held whole.
  static constexpr std::size_t kIngestPieceEnvelopes = 256;
  static constexpr std::int64_t kIngestPieceBytes = std::int64_t{1} << 20;

 private:
  MailboxRound round(const RelayState& state);
  MailboxRound chattyRound();

  // --- copies of lanes ---
  // Answers how many envelopes the relay took. Where the relay's copy of our lane is a prefix of
  // it, uploads ours after it, or, `whole`, clears it and uploads our lane from seq 0 (only where
  // our lane starts there, so that ours holds every op of it); otherwise acts as `decideLaneCopy`
  // answers for the copy as the relay states it now. Every refusal and failure is logged and
  // leaves both copies as they are.
  std::int32_t replaceOurLane(MailboxTransport& transport, bool whole = false);
  // Answers how many envelopes the relay took.
  std::int32_t pushOrRepair(MailboxTransport& transport, const std::vector<LaneEnvelope>& envelopes);
  std::int32_t foldPartnerCursors();

  // The cursor this device posts: how far it holds each lane, with an entry for each lane it asks
  // for (`SyncEngine::askedParts`), at the point it asks from where it holds none of the lane.
  LaneSummaries ourCursor() const;
  // What goes in it besides: for each lane it asks for, its request from there.
  CursorWord ourWord() const;
  // Whether the relay's copy of our cursor carries `word` as it stands.
  static bool wordTold(const RelayLanes& posted, const CursorWord& word);
  // What partners' cursors carry (`CursorWord::carried`), to the engine (`SyncEngine::takeCarried`).
  void takeCarried(const RelayState& state);
  // What partners hold of lanes that wait here, answering our requests (`CursorWord::copies`).
  void takeAnswers(const RelayState& state);
  // The envelopes of `lane` that a cursor entry holds as a copy of it, appended to `out`.
  static void appendCopy(const RelayLane& entry, const std::string& lane, std::vector<LaneEnvelope>& out);
  // What partners' cursors say of our lane and ask of any lane, read at the start of a round: how
  // far the furthest holds our lane, what they hold of it while our lane waits for it
  // (`SyncEngine::ownLaneWaits`), and what we carry to those that ask for a lane we hold
  // (`SyncEngine::carryBack`), which rides in our cursor (`ourWord`).
  void readPartnersWords(const RelayState& state);

  MailboxRound finish(std::int32_t pulled, std::int32_t pushed, std::int32_t confirmed,
                      const std::optional<RelaySnapshotMark>& snapshot) const;
  bool allConfirmed() const;
  void postCursor(const LaneSummaries& cursor);
  // What the decisions over the relay's copies of lanes leave to a round (or to a repair of our
  // lane) once the executor (`actOn`) has run: the lanes to pull, our lane to read back, the
  // copies to take in once the pull is in, and the lanes whose relay copy gets nothing of ours.
  struct LaneCopyPlan {
    LaneMarks fetchFrom;                  // another device's lane -> where its pull starts
    LaneSummaries toFetch;                // ... and the relay's copy the pull reads up to
    std::optional<LaneSummary> readBack;  // the relay's copy of our lane, to read back from our end
    std::vector<LaneEnvelope> served;     // ... and what it served of it when read back
    LaneSummaries takes;                  // copies to take in (`takeCopies`)
    std::set<std::string> apart;          // lanes whose relay copy does not pass through ours
    MailboxTransport* repair = nullptr;   // set while repairing our lane: what it uploads goes now
    std::int32_t pushed = 0;              // envelopes the relay took while repairing
  };
  LaneCopyView viewOf(const std::string& lane, const LaneSummaries& held, const LaneSummary& relay,
                      LaneCopyStage stage) const;
  // The one place that acts on `decideLaneCopy`'s answer for a lane.
  void actOn(const std::string& lane, const LaneCopyView& view, LaneCopyPlan& plan);
  // Every lane of `relaySummaries` through `actOn`, as the relay states it; sends no request.
  LaneCopyPlan planCopies(const LaneSummaries& relaySummaries);
  void planFetch(const std::string& lane, const LaneCopyView& view, LaneCopyPlan& plan);
  // Reads our lane back from where it ends on this device, takes in what continues it, and acts on
  // what is then known of the relay's copy.
  void readBackOurLane(LaneCopyPlan& plan);
  // Starts our lane at the relay's count and head; what we hold of it (`plan.served` telling
  // what the relay's copy still holds) moves on after it, and a repair then uploads it.
  void startAtRelay(const LaneSummary& relay, LaneCopyPlan& plan);
  // Moves our ops on to follow the relay's copy of our lane, which ends below where ours begins
  // and refused what we wrote; a repair then uploads them.
  void moveOurLaneOn(const LaneCopyView& view, LaneCopyPlan& plan);
  // Reads each copy of `plan.takes` from where the lane as held begins and has the engine take it
  // (`SyncEngine::takeLaneCopy`); a copy it cannot take is logged, both are kept, and it is read
  // again only once the relay's copy moves.
  void takeCopies(LaneCopyPlan& plan);
  // Uploads the envelopes of our lane from the relay's count on; answers how many the relay took.
  std::int32_t uploadAfter(MailboxTransport& transport, const LaneSummary& relay);
  void repairFailed(const std::string& message) const;
  // What we hold that the relay's copies, as `relay` states them, lack.
  std::vector<LaneEnvelope> missingOnRelay(const LaneSummaries& relay) const;
  // `outgoing` without the envelopes of the lanes in `apart`: only the owner of a lane rewrites it.
  std::vector<LaneEnvelope> worthUploading(std::vector<LaneEnvelope> outgoing,
                                           const std::set<std::string>& apart) const;
  // Per lane, what a pull served beyond an envelope that did not continue our copy.
  using Ahead = std::map<std::string, std::vector<LaneEnvelope>>;
  // After a pull, read to its end (`whole`) or cut short by the round's share: acts on what is
  // known of each lane pulled; of a lane that then waits, what was served `ahead` of it is kept.
  void afterPull(const LaneSummaries& toFetch, bool whole, const Ahead& ahead, LaneCopyPlan& plan);
  // Runs `call`, a relay request whose failure a round goes on past: a closed connection still
  // ends the round (rethrown), any other failure is handed to `failed` with its message (by
  // default a WARNING "Mailbox: " + `what` + ": " + message). Answers whether `call` succeeded.
  static bool tolerated(std::string_view what, const std::function<void()>& call,
                        const std::function<void(const std::string&)>& failed = {});
  // The envelopes of our own lane the engine holds, as it would send them to a partner holding none.
  std::vector<LaneEnvelope> ourLane() const;
  // Clears the relay's copy of our lane and uploads `ops`, our lane whole; answers how many the
  // relay took. Failures are logged and swallowed.
  std::int32_t uploadOurLaneWhole(MailboxTransport& transport, const std::vector<LaneEnvelope>& ops);
  // Streams the planned lanes into the engine, made durable together at the end, and acts on
  // what then is known of each; answers how many envelopes it handed over.
  std::int32_t pull(MailboxTransport& transport, LaneCopyPlan& plan);

  sync::SyncEngine& engine_;
  std::shared_ptr<RelayClient> client_;
  // How far partners confirmed our lane: per lane, the greatest count any partner's cursor
  // reported, whatever copy of the lane it was on (the desktop application writes it too). It
  // says nothing of which envelopes a partner holds, and decides nothing but whether to wait.
  sync::PeerAckLedger peerAckLedger_;
  std::string device_;
  Hooks hooks_;

  std::optional<Bytes> lastPublishedMembership_;
  std::optional<LaneSummaries> lastPostedCursor_;
  std::optional<std::string> lastMembershipHead_;
  // Copies of lanes (lane, count, head) this process found it cannot take in: read again only once
  // the relay's copy moves.
  std::set<std::tuple<std::string, std::int32_t, std::string>> refusedCopies_;
  // The relay's copy of our lane last found to end below where our lane begins: told once.
  std::optional<LaneSummary> shortOwnCopy_;
  // Carried envelopes met in partners' cursors, each read once per process; emptied once it holds
  // kMostCarriedSeen, as a relay may post made-up ones without end (that costs reading one again).
  static constexpr std::size_t kMostCarriedSeen = 4096;
  std::set<Bytes> carriedSeen_;
  // From `readPartnersWords`, for the round: `ownCarried_` bounded by the partners' cursors, each
  // of which carries at most `SyncEngine::kMostCarried` envelopes a lane; what we carry for
  // partners' requests (`carryingBack_`) at most as much in all, with what `SyncEngine::carried`
  // gives. `partnersHoldOurs_` is the furthest count of our lane a partner's cursor states on a
  // copy ours does not pass through.
  std::int32_t partnersHoldOurs_ = 0;
  // What the relay stated of its copy of our lane in this round and in the one before.
  std::optional<LaneSummary> ownWord_;
  std::optional<LaneSummary> ownWordBefore_;
  // A waiting lane's copy on the relay as last read to its end (count, head, and how much of it
  // the relay drained): read again only once it changes, as what it served then continued nothing
  // we hold. One entry a waiting lane, gone when the lane goes on.
  std::map<std::string, std::tuple<std::int32_t, std::string, std::int32_t>> waitFetched_;
  std::map<std::string, std::int32_t> relayDrained_;
  std::vector<LaneEnvelope> ownCarried_;
  InsertionOrderedMap<std::string, std::vector<Bytes>> carryingBack_;
  // Per partner our lane went up whole for: how many times, and when last (`MailboxHooks::now`).
  // Only devices `partnerDevices` names get an entry, so a cursor under a made-up device id adds
  // none, and one made-up point after another only meets the doubling wait. Read from what the
  // hooks kept at the first round and kept again whenever our lane goes up whole (one not kept is
  // kept at the next round), so that the wait holds through a vault closed and opened again and a
  // restart: {"partners": {device: [times, millis]}}, at most kMostWholePartners partners.
  struct WholeUploads {
    int times = 0;
    std::int64_t atMillis = 0;
  };
  std::map<std::string, WholeUploads> wholeFor_;
  static constexpr std::size_t kMostWholePartners = 1024;
  // The first wait between two whole uploads for one partner, about a round's interval; each next
  // is twice the one before.
  static constexpr std::int64_t kFirstWholeWaitMillis = 60'000;
  bool wholeLoaded_ = false;
  bool wholeUnkept_ = false;
  void loadWholeUploads();
  void keepWholeUploads();
  const std::int64_t roundIntakeBytes_;
};

}  // namespace vostrelle::sharing::relay
