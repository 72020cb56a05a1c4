// Notes of shared events as records of the replicated state: a note's address (its event and
// its path in the event's notes folder), the record id made from it, and the synced note that
// a note record holds: its version (`NoteVersion`), privacy flag and author. The address is data here, taken
// exactly as the record id gives it; confining a path to its event's folder is the business of the code that
// writes files. Pure functions over immutable values; safe to call from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sharing/sync/models/note_version.h"
#include "sharing/sync/record_ids.h"
#include "sharing/sync/shared_record.h"

namespace vostrelle::sharing::sync {

struct NoteAddress {
  std::string eventId;  // the event series the note belongs to; never holds ":" when parsed
  std::string path;     // "/"-separated inside the event's notes folder, e.g. "Description.md"

  friend bool operator==(const NoteAddress&, const NoteAddress&) = default;
  std::size_t hash() const;
};

struct SyncedNote {
  NoteAddress address;
  models::NoteVersion version;  // with its text and base, without a place
  bool isPrivate = false;
  std::optional<std::string> author;

  friend bool operator==(const SyncedNote&, const SyncedNote&) = default;
  std::size_t hash() const;
};

struct NoteMapping {
  static constexpr std::string_view recordIdPrefix = record_ids::kNotePrefix;

  // The note prefix (record_ids.h) + eventId + ":" + path, unchecked and unescaped.
  static std::string recordId(const NoteAddress& address);

  // The inverse of recordId: the event id runs to the first ":" after the prefix, the path is
  // everything after it. None without the prefix (case matters) or with an empty event id or
  // path.
  static std::optional<NoteAddress> address(std::string_view recordId);
  // The same as views into the id: event id, then path.
  static std::optional<std::pair<std::string_view, std::string_view>> addressIn(std::string_view recordId);

  // The note fingerprint of a text (`NoteHistory::fingerprint`).
  using Fingerprint = std::function<std::string(const std::string&)>;

  // The version a record holds: its text from NOTE_BODY (which must hold text), fingerprinted
  // by `fingerprint`, and its base where NOTE_BASE holds text. None for an id that is not a note
  // id or a record without a text body. Looks at neither the relation nor the tombstone: the
  // caller picks the records.
  static std::optional<models::NoteVersion> version(const SharedRecord& record,
                                                    const Fingerprint& fingerprint);
  // The note a record holds: its address from the record id, its version as `version` reads it,
  // its privacy flag and author where those fields hold values of their kind; none where
  // `version` finds none.
  static std::optional<SyncedNote> rebuild(const SharedRecord& record, const Fingerprint& fingerprint);
};

}  // namespace vostrelle::sharing::sync

template <>
struct std::hash<vostrelle::sharing::sync::NoteAddress> {
  std::size_t operator()(const vostrelle::sharing::sync::NoteAddress& a) const { return a.hash(); }
};

template <>
struct std::hash<vostrelle::sharing::sync::SyncedNote> {
  std::size_t operator()(const vostrelle::sharing::sync::SyncedNote& n) const { return n.hash(); }
};
