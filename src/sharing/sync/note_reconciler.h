// The vocabulary of deciding what to do with one note of a shared event, weighing the local
// file, the engine's note record and the ledger entry of the version both last agreed on,
// and the decisions that take, share or merge a version. Plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace vostrelle::sharing::sync {

enum class NoteCheck {
  INCOMING,  // every sync: apply remote changes, leave local edits where they are
  FULL,      // full check: also publish, merge or keep both versions of local edits
};

// The ledger entry of one note: the version last agreed between the file and the record.
struct SyncedVersion {
  std::string fingerprint;
  std::optional<std::string> text;
  std::optional<std::string> madeFrom;  // set when this device published or merged it
  std::optional<std::string> madeFromText;
  bool operator==(const SyncedVersion&) const = default;
  std::size_t hash() const;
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
  struct Present {
    std::string body;
    std::string madeFrom;  // base fingerprint; empty when the record carries none
    bool operator==(const Present&) const = default;
    std::size_t hash() const;
  };
  using Variant = std::variant<Absent, Deleted, Present>;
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

struct NoteDecision {
  NoteAction::Variant action;
  std::optional<SyncedVersion> ledger;  // none removes the entry
  bool operator==(const NoteDecision&) const = default;
  std::size_t hash() const;
};

class NoteReconciler {
 public:
  using Fingerprint = std::function<std::string(const std::string&)>;

  // The decisions for one note, given its current ledger entry.
  class Decision {
   public:
    Decision(std::optional<SyncedVersion> entry, Fingerprint fingerprint)
        : entry_(std::move(entry)), fingerprint_(std::move(fingerprint)) {}

    SyncedVersion version(const std::string& text) const;
    NoteDecision takeRemote(const RemoteNote::Variant& remote) const;
    NoteDecision share(const std::optional<std::string>& local) const;
    NoteDecision merged(const std::optional<std::string>& base, const std::string& local,
                        const RemoteNote::Present& remote) const;

   private:
    std::optional<SyncedVersion> entry_;
    Fingerprint fingerprint_;
  };
};

}  // namespace vostrelle::sharing::sync

template <>
struct std::hash<vostrelle::sharing::sync::SyncedVersion> {
  std::size_t operator()(const vostrelle::sharing::sync::SyncedVersion& v) const { return v.hash(); }
};

template <>
struct std::hash<vostrelle::sharing::sync::NoteDecision> {
  std::size_t operator()(const vostrelle::sharing::sync::NoteDecision& d) const { return d.hash(); }
};
