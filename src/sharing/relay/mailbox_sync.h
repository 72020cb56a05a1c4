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
// taken in instead, the ops ours gives up written again, so that a device's state is the union of
// every history of a lane it sees, and it goes on taking the later ops of the copy. It only adds to
// a copy of another device's lane that passes through its own. What the relay says without the
// owner's signature (counts, heads, cursors) never makes it delete, withhold or replace a lane;
// it only makes it look at the relay's copy, whose envelopes decide.
//
// Failures reach the caller of `runOnce` (the round catches nothing), except the reads and
// writes whose comments below say they are logged and swallowed. The engine is read one call
// at a time under its own lock; no lock is held across a relay request.
//
// Thread-safety: none of its own; two rounds of one MailboxSync must not run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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
  bool allConfirmed = false;   // the partners' acknowledgements cover the whole own lane
  std::optional<std::int32_t> snapshotGeneration;
  RelayCounts snapshotMarks;
  std::optional<std::int64_t> removedAtMillis;  // set only when the relay removed this device

  friend bool operator==(const MailboxRound&, const MailboxRound&) = default;
};

// The relay mailbox's log lines, under the tag "RelayMailbox".
class MailboxLog {
 public:
  MailboxLog() = delete;
  // WARNING with the sub-tag "out".
  static void w(std::string_view message);
  // ERROR without a sub-tag.
  static void e(std::string_view message);
  // A failure's message as a line may quote it: "null" when it has none.
  static std::string messageOf(const std::exception& e);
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
};

class MailboxSync {
 public:
  using Hooks = MailboxHooks;
  // Most "confirmed" trace events one partner's cursor gives in one fold.
  static constexpr std::int32_t kMaxTracedConfirmations = 1024;

  // Does no I/O. `engine` must outlive this object.
  MailboxSync(sync::SyncEngine& engine, std::shared_ptr<RelayClient> client,
              sync::PeerAckLedger peerAckLedger, std::string device, Hooks hooks = {});

  // With a state, the full round; without, the state is read first, and a state that cannot be
  // had for any reason gets the chatty round.
  MailboxRound runOnce(const std::optional<RelayState>& state);

  bool resendForRejoiners(const RelayState& state);

  // --- cursors, membership, doorbell ---
  bool cursorWorthPosting(const LaneSummaries& cursor) const;
  std::int32_t foldCursors(const RelayCursors& cursors);
  void exchangeMembership();
  void ringIfPushed(std::int32_t count);

  const std::optional<Bytes>& lastPublishedMembership() const { return lastPublishedMembership_; }

  // Envelopes this device cannot check that a lane may hold before the round stops fetching it.
  static constexpr std::int32_t kUncheckedLimit = sync::SyncEngine::kUncheckedLimit;
  // Frame bytes of partners' lanes one round takes in at the most; the frame under way when the
  // bound is reached is still taken, and the rest waits for the next round.
  static constexpr std::int64_t kRoundIntakeBytes = std::int64_t{64} << 20;
  // Pulled envelopes reach the engine as they arrive, in pieces of at most this many, or of
  // this many bytes, so that neither a lane nor a round is ever held whole.
  static constexpr std::size_t kIngestPieceEnvelopes = 256;
  static constexpr std::int64_t kIngestPieceBytes = std::int64_t{1} << 20;
  void limitRoundIntake(std::int64_t bytes) { roundIntakeBytes_ = bytes; }

 private:
  MailboxRound round(const RelayState& state);
  MailboxRound chattyRound();

  // --- the own lane's integrity ---
  void checkRelayIntegrity(const LaneSummaries& relaySummaries);
  void catchUpOnOurLane(const LaneSummaries& relaySummaries);
  // Answers how many envelopes the relay took. Where the relay's copy is a prefix of our lane,
  // uploads ours after it, or, `whole`, clears it and uploads our lane from seq 0 (only where our
  // lane starts there, so that ours holds every op of it); takes a forked copy in instead
  // (`takeRelaysCopy`). Every refusal and failure is logged and leaves both copies as they are.
  std::int32_t replaceOurLane(MailboxTransport& transport, bool whole = false);
  // Answers how many envelopes the relay took.
  std::int32_t pushOrRepair(MailboxTransport& transport, const std::vector<LaneEnvelope>& envelopes);
  // Takes in the relay's copy of each other device's lane that forked from ours: one we hold more
  // of that ours does not pass through, or one of `lanes` (what a pull of it did not chain on).
  // A copy it cannot take is logged and both are kept. Answers how many ops it wrote again.
  std::int32_t takeForkedCopies(const LaneSummaries& relaySummaries, const std::set<std::string>& lanes = {});
  std::int32_t foldPartnerCursors();

  MailboxRound finish(std::int32_t pulled, std::int32_t pushed, std::int32_t confirmed,
                      const std::optional<RelaySnapshotMark>& snapshot) const;
  bool allConfirmed() const;
  // The lanes of `relaySummaries` worth fetching, each from what the engine holds of it.
  void planFetch(const LaneSummaries& relaySummaries, LaneMarks& fetchFrom, LaneSummaries& toFetch) const;
  void postCursor(const LaneSummaries& cursor);
  // `outgoing` without the envelopes that would extend a copy the relay holds of a lane that
  // does not pass through ours (only the owner of a lane rewrites it).
  std::vector<LaneEnvelope> worthUploading(std::vector<LaneEnvelope> outgoing,
                                           const LaneSummaries& relay) const;
  // After a pull: takes back what was taken in of each lane whose chain does not end at the head
  // the relay gave for it, and answers those lanes.
  std::set<std::string> keepOnlyWhatChains(const LaneMarks& fetchFrom, const LaneSummaries& toFetch);
  // The decision over the relay's copy of a lane (`decideLaneCopy`), against the lane as held
  // (`mine`, nothing where none of it is held).
  LaneCopyAction judge(const std::string& lane, const LaneSummary* mine, const LaneSummary& relay) const;
  void repairFailed(const std::string& message) const;
  // Reads the relay's copy of the own lane from `from` on and has the engine take it, authoring
  // again after it the local ops it lacks; logs a copy it cannot take.
  void takeRelaysCopy(const LaneSummary& relay, std::int32_t from);
  // The envelopes of our own lane the engine holds, as it would send them to a partner holding none.
  std::vector<LaneEnvelope> ourLane() const;
  // Clears the relay's copy of our lane and uploads `ops`, our lane whole; answers how many the
  // relay took. Failures are logged and swallowed.
  std::int32_t uploadOurLaneWhole(MailboxTransport& transport, const std::vector<LaneEnvelope>& ops);
  // Streams the planned lanes into the engine, made durable together at the end; answers how
  // many envelopes it handed over. `forked` gains the lanes whose copy did not chain on from ours.
  std::int32_t pull(MailboxTransport& transport, const LaneMarks& fetchFrom, const LaneSummaries& toFetch,
                    std::set<std::string>& forked);

  sync::SyncEngine& engine_;
  std::shared_ptr<RelayClient> client_;
  sync::PeerAckLedger peerAckLedger_;
  std::string device_;
  Hooks hooks_;

  std::optional<Bytes> lastPublishedMembership_;
  std::optional<LaneSummaries> lastPostedCursor_;
  std::optional<std::string> lastMembershipHead_;
  // Copies of other devices' lanes (lane, count, head) this process found it cannot take in: read
  // again only once the relay's copy moves.
  std::set<std::tuple<std::string, std::int32_t, std::string>> refusedCopies_;
  // The relay's copy of our lane last found to end below where our lane begins: told once.
  std::optional<LaneSummary> shortOwnCopy_;
  std::int64_t roundIntakeBytes_ = kRoundIntakeBytes;
};

}  // namespace vostrelle::sharing::relay
