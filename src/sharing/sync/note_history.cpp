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

std::string NoteHistory::Version::baseOf() const {
  switch (baseKind) {
    case BaseKind::None:
      break;
    case BaseKind::Digest:
      return toHex(ByteView(base.data(), base.size()));
    case BaseKind::Text:
      return *baseText;
  }
  return {};
}

bool NoteHistory::Version::operator<(const Version& other) const {
  if (lane != other.lane) return lane < other.lane;
  if (seq != other.seq) return seq < other.seq;
  if (fingerprint != other.fingerprint) return fingerprint < other.fingerprint;
  if (baseKind != other.baseKind) return baseKind < other.baseKind;
  if (baseKind == BaseKind::Digest) return base < other.base;
  if (baseKind == BaseKind::Text) return *baseText < *other.baseText;
  return false;
}

std::uint32_t NoteHistory::laneIndex(const std::string& lane) {
  const auto [at, added] = laneIndex_.try_emplace(lane, static_cast<std::uint32_t>(lanes_.size()));
  if (added) lanes_.push_back(lane);
  return at->second;
}

void NoteHistory::add(const kiv::CryptoProvider& crypto, const std::string& lane, std::int32_t seq,
                      const SyncOp& op) {
  if (op.deleted || !NoteMapping::addressIn(op.recordId)) return;
  const std::string* body = textOf(op.changes, SharedField::NOTE_BODY);
  if (!body) return;
  Version version;
  version.lane = laneIndex(lane);
  version.seq = seq;
  const Bytes digest = digestOf(crypto, *body);
  std::copy(digest.begin(), digest.end(), version.fingerprint.begin());
  const std::string* base = textOf(op.changes, SharedField::NOTE_BASE);
  if (base && isFingerprintText(*base)) {
    version.baseKind = BaseKind::Digest;
    const Bytes bytes = fromHex(*base);
    std::copy(bytes.begin(), bytes.end(), version.base.begin());
  } else if (base && !base->empty()) {
    version.baseKind = BaseKind::Text;
    version.baseText = std::make_unique<const std::string>(*base);
  }
  auto& versions = versions_[op.recordId];
  const auto at = std::lower_bound(versions.begin(), versions.end(), version);
  if (at != versions.end() && !(version < *at)) return;
  versions.insert(at, std::move(version));
  ++size_;
}

std::vector<NoteVersion> NoteHistory::versionsOf(const std::string& recordId,
                                                 const std::vector<std::string>& laneOrder) const {
  const auto found = versions_.find(recordId);
  if (found == versions_.end()) return {};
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
  ordered.reserve(found->second.size());
  for (const auto& version : found->second) ordered.push_back(&version);
  std::stable_sort(ordered.begin(), ordered.end(), [&](const Version* a, const Version* b) {
    return rank[a->lane] != rank[b->lane] ? rank[a->lane] < rank[b->lane] : a->seq < b->seq;
  });
  std::vector<NoteVersion> out;
  out.reserve(ordered.size());
  for (const Version* version : ordered) {
    out.push_back(NoteVersion{toHex(ByteView(version->fingerprint.data(), version->fingerprint.size())),
                              std::nullopt, version->baseOf(), std::nullopt, lanes_[version->lane],
                              version->seq});
  }
  return out;
}

}  // namespace vostrelle::sharing::sync
