// `NoteHistory`: every version of every note record that this device has opened, kept as the
// chain of bases that tells whether one version descends from another: for each version its
// record, its place (lane and seq), the fingerprint of its text and the base it names; and the
// places of the record's removals. Asking
// about one note then costs that note's versions, not a read of every op of every lane. The texts
// stay in the envelopes: a version's text is read from its place when asked for.
//
// Invariant: what it holds only grows, as what a device knows does. A version is added when an
// op of it is opened on this device (authored, taken in, or met as the state is rebuilt) and is
// never taken out: not when its lane is compacted, not when another copy of its lane is taken in,
// not when an ingest group is taken back. Adding a version held already (the same place,
// fingerprint and base) adds nothing, so opening an envelope again changes nothing.
//
// It lives in memory only. The engine rebuilds it at open from every envelope its store holds or
// kept (`LaneStore::kept`), as it rebuilds its state: the same versions as before the restart,
// except those whose envelopes a compaction dropped, which no store holds any more.
//
// Not thread-safe: the engine holds it under its `SyncLock`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv/crypto/crypto_provider.h"
#include "sharing/sync/note_reconciler.h"
#include "sharing/sync/sync_op.h"

namespace vostrelle::sharing::sync {

class NoteHistory {
 public:
  // The note fingerprint: lowercase hexadecimal SHA-256 of the text as UTF-8, text that is not
  // UTF-8 taken as the text it reads as, so that every device agrees.
  static std::string fingerprint(const kiv::CryptoProvider& crypto, const std::string& text);

  // Adds the version `op` holds at (lane, seq), when it is one: an edit of a record whose id reads
  // as a note address, with a text body.
  void add(const kiv::CryptoProvider& crypto, const std::string& lane, std::int32_t seq, const SyncOp& op);

  // The versions of the record, without their texts: lanes in `laneOrder` (lanes not in it after
  // them, by name), each in seq order; versions met at one place (where another copy of the lane
  // was taken in) by their content.
  std::vector<NoteVersion> versionsOf(const std::string& recordId,
                                      const std::vector<std::string>& laneOrder) const;

  // The seqs at which `lane` holds a removal of the record, in order.
  std::vector<std::int32_t> removalsOn(const std::string& recordId, const std::string& lane) const;

  // How many versions it holds.
  std::size_t size() const noexcept { return size_; }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  // A version as held, in 16 bytes: its digests are the record's (`Record::digests`), where a
  // version's base is mostly the fingerprint of the version before it, held once for both.
  struct Version {
    std::uint32_t lane = 0;  // into lanes_
    std::int32_t seq = 0;
    std::uint32_t fingerprint = 0;  // into the record's digests
    // kNoBase; a fingerprint, into the record's digests; or with kTextBase, any other text the
    // op names as its base, into baseTexts_.
    std::uint32_t base = kNoBase;
  };
  static constexpr std::uint32_t kNoBase = 0xffffffff;
  static constexpr std::uint32_t kTextBase = 0x80000000;
  struct Record {
    std::vector<Digest> digests;
    // In place order, then by content: versions met at one place keep one order, whatever order
    // they were met in.
    std::vector<Version> versions;
    // The places (lane, seq) of the record's removals, in order.
    std::vector<std::pair<std::uint32_t, std::int32_t>> removals;
  };
  // A version being added, before its digests are the record's.
  struct Met {
    std::uint32_t lane = 0;
    std::int32_t seq = 0;
    Digest fingerprint{};
    std::uint32_t baseKind = 0;  // 0 none, 1 a fingerprint, 2 a text
    Digest base{};
    const std::string* baseText = nullptr;
  };
  std::uint32_t laneIndex(const std::string& lane);
  static Bytes digestOf(const kiv::CryptoProvider& crypto, const std::string& text);
  // Orders a held version against one met at the same place, by content.
  int compare(const Record& record, const Version& held, const Met& met) const;
  std::string baseOf(const Record& record, const Version& version) const;
  static std::uint32_t intern(Record& record, const Digest& digest);

  std::vector<std::string> lanes_;
  std::unordered_map<std::string, std::uint32_t> laneIndex_;
  std::unordered_map<std::string, Record> records_;
  // Bases that are no fingerprint: rare, so held apart.
  std::vector<std::string> baseTexts_;
  std::size_t size_ = 0;
};

}  // namespace vostrelle::sharing::sync
