/*
 * Hashes the note vocabulary's variants and values, gives log texts for the decision rules, and
 * computes two things behind note decisions. `descent` walks chains of base fingerprints through
 * the held versions and the agreed version's own base. It tells whether a remote version descends
 * from the agreed one and, if not, which held text both share as a merge base. `Decision` pairs
 * each action with the ledger entry that should follow it: taking the remote side, publishing the
 * local text, or merging three ways through NoteMerge.
 */
#include "sharing/sync/note_reconciler.h"

#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "sharing/sync/models/hashing.h"
#include "sharing/sync/note_merge.h"

namespace vostrelle::sharing::sync {

using models::hashAll;

namespace {

// The variant's index first, so that two field-less variants differ.
template <typename Variant>
std::size_t hashVariant(const Variant& value) {
  // Field-less alternatives all hash to 0, so without the index, Absent and Deleted, or Nothing,
  // Remove and Withdraw, would collide.
  return hashAll(value.index(), std::visit([](const auto& v) { return v.hash(); }, value));
}

}  // namespace

std::size_t RemoteNote::Absent::hash() const {
  return 0;
}
std::size_t RemoteNote::Deleted::hash() const {
  return 0;
}
std::size_t RemoteNote::hash(const Variant& remote) {
  return hashVariant(remote);
}

std::size_t NoteAction::Nothing::hash() const {
  return 0;
}
std::size_t NoteAction::Write::hash() const {
  return hashAll(body);
}
std::size_t NoteAction::Remove::hash() const {
  return 0;
}
std::size_t NoteAction::Publish::hash() const {
  return hashAll(body, madeFrom);
}
std::size_t NoteAction::Withdraw::hash() const {
  return 0;
}
std::size_t NoteAction::Merge::hash() const {
  return hashAll(body, madeFrom, conflicts);
}
std::size_t NoteAction::Conflict::hash() const {
  return hashAll(remote, local);
}
std::size_t NoteAction::hash(const Variant& action) {
  return hashVariant(action);
}

std::size_t NoteDecision::hash() const {
  // The rule is hashed too, matching the defaulted equality, which compares it.
  return hashAll(NoteAction::hash(action), ledger, static_cast<int>(rule));
}

std::string_view describe(NoteRule rule) noexcept {
  switch (rule) {
    case NoteRule::Unnamed:
      return "no rule named";
    case NoteRule::NothingAnywhere:
      return "neither a record nor a local note";
    case NoteRule::NotSharedWaits:
      return "not shared yet; left for the full check";
    case NoteRule::NotShared:
      return "not shared yet";
    case NoteRule::GoneOnBothSides:
      return "gone on both sides";
    case NoteRule::SameText:
      return "the local text is the shared one";
    case NoteRule::MadeFromLocalText:
      return "the shared version was made from the local text";
    case NoteRule::FromOurEarlierBase:
      return "the shared version was made from the version this device's last edit came from";
    case NoteRule::MadeWithoutAgreed:
      return "the shared version was made without the version last in step here";
    case NoteRule::RemoteChanged:
      return "changed on the other side only";
    case NoteRule::LocalEditWaits:
      return "changed here; left for the full check";
    case NoteRule::LocalEdit:
      return "changed here only";
    case NoteRule::LocalGoneRemoteChanged:
      return "removed here, changed on the other side";
    case NoteRule::LocalEditDeletedRemotely:
      return "changed here, deleted on the other side";
    case NoteRule::BothEdited:
      return "changed on both sides";
    case NoteRule::BothEditedWithoutAgreed:
      return "changed on both sides, the shared version made without the version last in step here";
    case NoteRule::KeptOverOwnRemoval:
      return "removed here before an edit made elsewhere was taken in, which is shared again";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "no rule named";
}

NoteDescent NoteReconciler::descent(const NoteVersion& agreed, const std::string& remoteBase,
                                    std::span<const NoteVersion> held, const Fingerprint& fingerprint,
                                    const std::string* remoteText) {
  // Made directly from the agreed version: it descends, and no base is needed.
  if (remoteBase == agreed.fingerprint) return {};
  // Each held fingerprint's bases (a text may have been made more than once) and its text.
  std::unordered_map<std::string, std::vector<const std::string*>> bases;
  std::unordered_map<std::string, const std::string*> texts;
  // A fingerprint held more than once keeps every base it was made from, but only the first text
  // found.
  for (const auto& version : held) {
    if (!version.base.empty()) bases[version.fingerprint].push_back(&version.base);
    if (version.text) texts.try_emplace(version.fingerprint, &*version.text);
  }
  if (!agreed.base.empty()) {
    bases[agreed.fingerprint].push_back(&agreed.base);
    // The agreed base's text counts only if it fingerprints to that base, so a text that does not
    // match is never used as a merge base.
    if (agreed.baseText && fingerprint(*agreed.baseText) == agreed.base)
      texts.try_emplace(agreed.base, &*agreed.baseText);
  }
  // The versions a chain of bases leads back to from `from`, nearest first, each once.
  auto ancestry = [&](const std::string& from) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::deque<const std::string*> next;
    // An empty start, as for a version made from none, gives an empty chain.
    if (!from.empty()) next.push_back(&from);
    while (!next.empty()) {
      const std::string& at = *next.front();
      next.pop_front();
      // Fingerprints already seen are skipped, so a chain that loops or rejoins lists each version
      // once; breadth-first order keeps nearer ancestors first.
      if (!seen.insert(at).second) continue;
      out.push_back(at);
      const auto found = bases.find(at);
      if (found == bases.end()) continue;
      // These pointers refer to strings inside `held` and `agreed`, which outlive the walk.
      for (const std::string* base : found->second) next.push_back(base);
    }
    return out;
  };
  const auto remoteLine = ancestry(remoteBase);
  for (const auto& at : remoteLine) {
    // The chain includes remoteBase itself, so the agreed version anywhere on it means the remote
    // descends from it.
    if (at == agreed.fingerprint) return {};
  }
  const auto agreedLine = ancestry(agreed.fingerprint);
  const std::unordered_set<std::string> agreedFrom(agreedLine.begin(), agreedLine.end());
  // The agreed version already descends from the remote text, so that text is the base: merged
  // over it, every agreed line is kept.
  if (remoteText && agreedFrom.contains(fingerprint(*remoteText))) return {false, *remoteText};
  // Nearest first: the first ancestor of the remote base that the agreed version also descends
  // from and whose text is held becomes the base. Example: agreed F2 made from F1 with F1's text
  // verified, remote made from F1: the remote chain starts at F1, which lies on the agreed chain,
  // so F1's text is returned.
  for (const auto& at : remoteLine) {
    if (!agreedFrom.contains(at)) continue;
    const auto text = texts.find(at);
    if (text != texts.end()) return {false, *text->second};
  }
  // Concurrent, but no shared ancestor with a held text exists, so there is no three-way merge
  // base.
  return {false, std::nullopt};
}

NoteVersion NoteReconciler::Decision::version(const std::string& text) const {
  return NoteVersion{fingerprint_(text), text};
}

NoteDecision NoteReconciler::Decision::takeRemote(const RemoteNote::Variant& remote) const {
  // Only a present record carries text; Absent and Deleted both remove the local file and the
  // ledger entry.
  if (const auto* present = std::get_if<NoteVersion>(&remote)) {
    // The ledger keeps the record's fingerprint and text, without a base.
    return {NoteAction::Write{*present->text}, NoteVersion{present->fingerprint, present->text}};
  }
  return {NoteAction::Remove{}, std::nullopt};
}

NoteDecision NoteReconciler::Decision::share(const std::optional<std::string>& local) const {
  // No local text withdraws the record and drops the entry.
  if (!local) return {NoteAction::Withdraw{}, std::nullopt};
  NoteVersion published{fingerprint_(*local), *local};
  // Recording the current entry as base, with its text, lets a later descent follow the chain back
  // to it and use that text as a merge base.
  if (entry_) {
    published.base = entry_->fingerprint;
    published.baseText = entry_->text;
  }
  return {NoteAction::Publish{*local, published.base}, std::move(published)};
}

NoteDecision NoteReconciler::Decision::merged(const std::optional<std::string>& base,
                                              const std::string& local, const NoteVersion& remote) const {
  const std::string& theirs = *remote.text;
  const NoteVersion taken{remote.fingerprint, remote.text};
  // Without a base no three-way merge can run; both texts are kept, and the remote version becomes
  // the agreed one.
  if (!base) return {NoteAction::Conflict{theirs, local}, taken};

  NoteMerge::Result result;
  // When the remote text equals the base or the local text, the local text stands; when only the
  // remote changed, it is taken. Example: base "a", local "b", remote "a" gives "b", published as
  // a Merge; local "a", remote "c" gives "c", a Write.
  if (local == theirs || theirs == *base) {
    result = {local, 0};
  } else if (local == *base) {
    result = {theirs, 0};
  } else {
    result = NoteMerge::merge(*base, local, theirs);
  }
  // A merge that reproduces the remote text is only a write, whatever its count.
  if (result.text == theirs) return {NoteAction::Write{theirs}, taken};

  // The merged text becomes a new version whose base is the remote version, with the remote text
  // as base text, so descent finds the remote version on its chain.
  std::string mergedFingerprint = fingerprint_(result.text);
  return {NoteAction::Merge{result.text, remote.fingerprint, result.conflicts},
          NoteVersion{std::move(mergedFingerprint), result.text, remote.fingerprint, theirs}};
}

}  // namespace vostrelle::sharing::sync
