// `NoteHistory`: every version of every note record that this device has opened, kept as the
// chain of bases that tells whether one version descends from another: for each version its
// record, its place (lane and seq), the fingerprint of its text and the base it names. Asking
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
#include <memory>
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

  // How many versions it holds.
  std::size_t size() const noexcept { return size_; }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  // A base as the op names it: none, a fingerprint (kept as its digest), or any other text.
  enum class BaseKind : std::uint8_t { None, Digest, Text };
  struct Version {
    std::uint32_t lane = 0;  // into lanes_
    std::int32_t seq = 0;
    Digest fingerprint{};
    Digest base{};
    BaseKind baseKind = BaseKind::None;
    std::unique_ptr<const std::string> baseText;  // Text only
    std::string baseOf() const;
    // By place, then by content: versions met at one place keep one order, whatever order they
    // were met in.
    bool operator<(const Version& other) const;
  };
  std::uint32_t laneIndex(const std::string& lane);
  static Bytes digestOf(const kiv::CryptoProvider& crypto, const std::string& text);

  std::vector<std::string> lanes_;
  std::unordered_map<std::string, std::uint32_t> laneIndex_;
  // Each record's versions, in `Version` order.
  std::unordered_map<std::string, std::vector<Version>> versions_;
  std::size_t size_ = 0;
};

}  // namespace vostrelle::sharing::sync
