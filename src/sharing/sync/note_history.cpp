#include "sharing/sync/note_history.h"

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "base/utf8.h"
#include "sharing/sync/note_mapping.h"
#include "sharing/sync/record_values.h"

namespace vostrelle::sharing::sync {

namespace {

bool isFingerprintText(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Bytes NoteHistory::digestOf(const kiv::CryptoProvider& crypto, const std::string& text) {
  if (isWellFormedUtf8(text)) return crypto.sha256(asBytes(text));
  return crypto.sha256(asBytes(decodeUtf8Lossy(text)));
}

std::string NoteHistory::fingerprint(const kiv::CryptoProvider& crypto, const std::string& text) {
  return toHex(digestOf(crypto, text));
}

std::string NoteHistory::baseOf(const Record& record, const Version& version) const {
  if (version.base == kNoBase) return {};
  if (version.base & kTextBase) return baseTexts_[version.base & ~kTextBase];
  const Digest& base = record.digests[version.base];
  return toHex(ByteView(base.data(), base.size()));
}

int NoteHistory::compare(const Record& record, const Version& held, const Met& met) const {
  const Digest& fingerprint = record.digests[held.fingerprint];
  if (fingerprint != met.fingerprint) return fingerprint < met.fingerprint ? -1 : 1;
  const std::uint32_t kind = held.base == kNoBase ? 0 : (held.base & kTextBase) ? 2 : 1;
  if (kind != met.baseKind) return kind < met.baseKind ? -1 : 1;
  if (kind == 1) {
    const Digest& base = record.digests[held.base];
    return base == met.base ? 0 : base < met.base ? -1 : 1;
  }
  if (kind == 2) return baseTexts_[held.base & ~kTextBase].compare(*met.baseText);
  return 0;
}

std::uint32_t NoteHistory::intern(Record& record, const Digest& digest) {
  // The digest wanted is mostly among the last few met (a version's base is the fingerprint of
  // the one before it): a look that far, and a digest held twice past it costs only its bytes.
  constexpr std::size_t kLook = 4;
  for (std::size_t i = record.digests.size(); i > 0 && i + kLook > record.digests.size(); --i) {
    if (record.digests[i - 1] == digest) return static_cast<std::uint32_t>(i - 1);
  }
  record.digests.push_back(digest);
  return static_cast<std::uint32_t>(record.digests.size() - 1);
}

std::uint32_t NoteHistory::laneIndex(const std::string& lane) {
  const auto [at, added] = laneIndex_.try_emplace(lane, static_cast<std::uint32_t>(lanes_.size()));
  if (added) lanes_.push_back(lane);
  return at->second;
}

void NoteHistory::add(const kiv::CryptoProvider& crypto, const std::string& lane, std::int32_t seq,
                      const SyncOp& op) {
  if (!NoteMapping::addressIn(op.recordId)) return;
  if (op.deleted) {
    auto& removals = records_[op.recordId].removals;
    const std::pair<std::uint32_t, std::int32_t> place{laneIndex(lane), seq};
    const auto at = std::lower_bound(removals.begin(), removals.end(), place);
    if (at == removals.end() || *at != place) removals.insert(at, place);
    return;
  }
  const std::string* body = textOf(op.changes, SharedField::NOTE_BODY);
  if (!body) return;
  Met met;
  met.lane = laneIndex(lane);
  met.seq = seq;
  const Bytes digest = digestOf(crypto, *body);
  std::copy(digest.begin(), digest.end(), met.fingerprint.begin());
  const std::string* base = textOf(op.changes, SharedField::NOTE_BASE);
  if (base && isFingerprintText(*base)) {
    met.baseKind = 1;
    const Bytes bytes = fromHex(*base);
    std::copy(bytes.begin(), bytes.end(), met.base.begin());
  } else if (base && !base->empty()) {
    met.baseKind = 2;
    met.baseText = base;
  }
  auto& record = records_[op.recordId];
  auto& versions = record.versions;
  auto at = std::lower_bound(versions.begin(), versions.end(), met, [&](const Version& held, const Met& m) {
    if (held.lane != m.lane) return held.lane < m.lane;
    if (held.seq != m.seq) return held.seq < m.seq;
    return compare(record, held, m) < 0;
  });
  if (at != versions.end() && at->lane == met.lane && at->seq == met.seq && compare(record, *at, met) == 0)
    return;
  Version version;
  version.lane = met.lane;
  version.seq = met.seq;
  const auto index = at - versions.begin();
  version.fingerprint = intern(record, met.fingerprint);
  if (met.baseKind == 1) {
    version.base = intern(record, met.base);
  } else if (met.baseKind == 2) {
    version.base = static_cast<std::uint32_t>(baseTexts_.size()) | kTextBase;
    baseTexts_.push_back(*met.baseText);
  }
  versions.insert(versions.begin() + index, version);
  ++size_;
}

std::vector<std::int32_t> NoteHistory::removalsOn(const std::string& recordId,
                                                  const std::string& lane) const {
  const auto found = records_.find(recordId);
  const auto index = laneIndex_.find(lane);
  if (found == records_.end() || index == laneIndex_.end()) return {};
  std::vector<std::int32_t> out;
  for (const auto& [at, seq] : found->second.removals) {
    if (at == index->second) out.push_back(seq);
  }
  return out;
}

std::vector<NoteVersion> NoteHistory::versionsOf(const std::string& recordId,
                                                 const std::vector<std::string>& laneOrder) const {
  const auto found = records_.find(recordId);
  if (found == records_.end()) return {};
  const Record& record = found->second;
  // Each lane's rank: its place in `laneOrder`, or after every lane there by name, so that the
  // order never hangs on the order in which versions were met.
  constexpr auto kUnranked = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> rank(lanes_.size(), kUnranked);
  for (std::size_t i = 0; i < laneOrder.size(); ++i) {
    const auto lane = laneIndex_.find(laneOrder[i]);
    if (lane != laneIndex_.end()) rank[lane->second] = i;
  }
  std::vector<std::uint32_t> others;
  for (std::uint32_t i = 0; i < lanes_.size(); ++i) {
    if (rank[i] == kUnranked) others.push_back(i);
  }
  std::sort(others.begin(), others.end(),
            [&](std::uint32_t a, std::uint32_t b) { return lanes_[a] < lanes_[b]; });
  for (std::size_t i = 0; i < others.size(); ++i) rank[others[i]] = laneOrder.size() + i;
  std::vector<const Version*> ordered;
  ordered.reserve(record.versions.size());
  for (const auto& version : record.versions) ordered.push_back(&version);
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Version* a, const Version* b) {
    return rank[a->lane] != rank[b->lane] ? rank[a->lane] < rank[b->lane] : a->seq < b->seq;
  });
  std::vector<NoteVersion> out;
  out.reserve(ordered.size());
  for (const Version* version : ordered) {
    const Digest& fingerprint = record.digests[version->fingerprint];
    out.push_back(NoteVersion{toHex(ByteView(fingerprint.data(), fingerprint.size())), std::nullopt,
                              baseOf(record, *version), std::nullopt, lanes_[version->lane], version->seq});
  }
  return out;
}

}  // namespace vostrelle::sharing::sync
