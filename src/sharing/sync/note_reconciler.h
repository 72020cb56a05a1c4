// The vocabulary of deciding what to do with one note of a shared event, weighing the local
// file, the engine's note record and the ledger entry of the version both last agreed on,
// and the decisions that take, share or merge a version. Plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sharing/sync/models/note_version.h"

namespace vostrelle::sharing::sync {

using models::NoteVersion;

enum class NoteCheck {
  INCOMING,  // every sync: apply remote changes, leave local edits where they are
  FULL,      // full check: also publish, merge or keep both versions of local edits
};

// The engine's side of one note.
struct RemoteNote {
  struct Absent {
    bool operator==(const Absent&) const = default;
    std::size_t hash() const;
  };
  struct Deleted {
    bool operator==(const Deleted&) const = default;
    std::size_t hash() const;
  };
  // The third: the record's version, present, always with its text and its fingerprint.
  using Variant = std::variant<Absent, Deleted, NoteVersion>;
  static std::size_t hash(const Variant& remote);
};

struct NoteAction {
  struct Nothing {
    bool operator==(const Nothing&) const = default;
    std::size_t hash() const;
  };
  struct Write {  // the remote text goes into the local file
    std::string body;
    bool operator==(const Write&) const = default;
    std::size_t hash() const;
  };
  struct Remove {  // the local file is removed
    bool operator==(const Remove&) const = default;
    std::size_t hash() const;
  };
  struct Publish {  // the local text becomes the record's body
    std::string body;
    std::string madeFrom;
    bool operator==(const Publish&) const = default;
    std::size_t hash() const;
  };
  struct Withdraw {  // the note record is deleted
    bool operator==(const Withdraw&) const = default;
    std::size_t hash() const;
  };
  struct Merge {  // the merged text is written locally and published
    std::string body;
    std::string madeFrom;
    std::int32_t conflicts = 0;
    bool operator==(const Merge&) const = default;
    std::size_t hash() const;
  };
  struct Conflict {  // local text to a conflict copy, remote text to the note's path
    std::string remote;
    std::string local;
    bool operator==(const Conflict&) const = default;
    std::size_t hash() const;
  };
  using Variant = std::variant<Nothing, Write, Remove, Publish, Withdraw, Merge, Conflict>;
  static std::size_t hash(const Variant& action);
};

// The rule of the notes pass's decision order that made a decision, named after the step that
// matched. Carried by the decision, so that what the pass did with a note, and why a note became
// a conflict copy, is told where it acts rather than found again afterwards.
enum class NoteRule : std::uint8_t {
  Unnamed,                   // not made by the decision order
  NothingAnywhere,           // no record and no local note
  NotSharedWaits,            // no record; an incoming pass leaves the local note to the full check
  NotShared,                 // no record; the local note is shared
  GoneOnBothSides,           // deleted remotely, and no local note
  SameText,                  // the local text is the record's
  MadeFromLocalText,         // the record's version was made from the local text
  FromOurEarlierBase,        // local unchanged; the remote version was made from what ours was made from
  MadeWithoutAgreed,         // local unchanged; the remote version does not descend from the agreed one
  RemoteChanged,             // local unchanged; the record's side is taken
  LocalEditWaits,            // local changed; an incoming pass leaves it to the full check
  LocalEdit,                 // local changed; the record still the agreed version
  LocalGoneRemoteChanged,    // local note gone, the record changed
  LocalEditDeletedRemotely,  // local changed, the record deleted
  BothEdited,                // both changed since the agreed version, or none was agreed
  BothEditedWithoutAgreed,   // both changed; the remote version does not descend from the agreed one
  KeptOverOwnRemoval,        // deleted by this device before it took in an edit, which is shared again
};

// A few words on what the rule found, for log lines.
std::string_view describe(NoteRule rule) noexcept;

struct NoteDecision {
  NoteAction::Variant action;
  std::optional<NoteVersion> ledger;  // none removes the entry
  NoteRule rule = NoteRule::Unnamed;
  bool operator==(const NoteDecision&) const = default;
  std::size_t hash() const;
};

// How a remote version stands to the version this device holds as agreed, told by content: it
// descends from the agreed one when the agreed fingerprint is its base or lies on the chain of
// bases that runs back from there through the versions held. Otherwise it is a concurrent edit,
// made without the agreed text, and `base` is the text of the nearest version on that chain
// that the agreed one descends from too, when one is held. Only a base both sides descend from
// lets a three-way merge keep every line: against any other, lines of one side's history read as
// removed by the other.
struct NoteDescent {
  bool descends = true;
  std::optional<std::string> base;  // concurrent only
  bool operator==(const NoteDescent&) const = default;
};

class NoteReconciler {
 public:
  using Fingerprint = std::function<std::string(const std::string&)>;

  // Where the remote version made from `remoteBase` stands to `agreed`, given every version the
  // lanes hold of the note's record. The agreed version's own base, with its text, counts as
  // held. A version held without its text still links its chain, but is no base to merge
  // against. A chain that runs out (ops compacted away before this device took them in, or a
  // version made from none) cannot show descent: such a version is concurrent. A remote version
  // whose text `remoteText` is one the agreed version descends from (the lanes went back to it
  // when another copy of one was taken) is concurrent too, with its own text for base: merged
  // over it, the agreed text keeps every line, and none is read as removed.
  static NoteDescent descent(const NoteVersion& agreed, const std::string& remoteBase,
                             std::span<const NoteVersion> held, const Fingerprint& fingerprint,
                             const std::string* remoteText = nullptr);

  // The decisions for one note, given its current ledger entry.
  class Decision {
   public:
    Decision(std::optional<NoteVersion> entry, Fingerprint fingerprint)
        : entry_(std::move(entry)), fingerprint_(std::move(fingerprint)) {}

    NoteVersion version(const std::string& text) const;
    NoteDecision takeRemote(const RemoteNote::Variant& remote) const;
    NoteDecision share(const std::optional<std::string>& local) const;
    NoteDecision merged(const std::optional<std::string>& base, const std::string& local,
                        const NoteVersion& remote) const;

   private:
    std::optional<NoteVersion> entry_;
    Fingerprint fingerprint_;
  };
};

}  // namespace vostrelle::sharing::sync

template <>
struct std::hash<vostrelle::sharing::sync::NoteDecision> {
  std::size_t operator()(const vostrelle::sharing::sync::NoteDecision& d) const { return d.hash(); }
};
