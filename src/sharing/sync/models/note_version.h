// `NoteVersion`: one version of a shared note's text, the one shape in which the engine's
// history, the record the notes pass weighs and the note ledger's entry all speak of it.
//
// A version is known by its fingerprint: the note fingerprint of its text (lowercase hexadecimal
// SHA-256 of the text as UTF-8), so two versions with one fingerprint are one text, wherever
// either was made. Where a version holds its text, the fingerprint is that text's, except in a
// ledger entry read from an older document, whose fingerprint is whatever the document held (the
// ledger tells which). `base` names the version it was made from by that version's fingerprint;
// a chain of bases is how one version is told to descend from another. A version without its
// text (an envelope that gave it is no longer held) still links its chain.
//
// Which fields a version carries depends on where it was met: the engine's history gives the
// place of the op that holds it (`lane`, `seq`); the note ledger keeps the base and its text only
// for a version this device made. A plain value: copy it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync::models {

struct NoteVersion {
  std::string fingerprint;
  std::optional<std::string> text;  // none where it is not held
  std::string base = {};            // the fingerprint of the version it was made from; empty for none
  std::optional<std::string> baseText = {};  // the base's text, where kept with the version
  std::string lane = {};                     // where an op of it was placed, for a version a lane holds
  std::int32_t seq = 0;
  // With an empty `base`: the version names its base as none, made from no version, as a note
  // ledger entry does with an empty made-from ("mf":""), which stays apart from an entry that
  // names no base at all.
  bool baseNamed = false;

  bool operator==(const NoteVersion&) const = default;
  std::size_t hash() const { return hashAll(fingerprint, text, base, baseText, lane, seq, baseNamed); }
};

}  // namespace vostrelle::sharing::sync::models

template <>
struct std::hash<vostrelle::sharing::sync::models::NoteVersion> {
  std::size_t operator()(const vostrelle::sharing::sync::models::NoteVersion& v) const { return v.hash(); }
};
