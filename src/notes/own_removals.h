// `OwnRemovals`: what this device held of the other lanes when it removed a note, so that a
// removal of ours is never taken for one made after an edit it had not taken in. Stamps cannot
// tell that: a partner that had not seen our removal counts its edit from what it knew, so the
// edit may well stamp below the removal and lie buried under it.
//
// For each note record whose removal this device authored: the removal's stamp, and for every
// other device's lane the count and chain head it held then. A version of the note on lane L at
// seq s was held at the removal where s lies below L's count and the lane still passes through
// that point (`SyncEngine::passesThrough`), unless it never reached the note: it is neither the
// version removed nor one that version or a version of ours descends from, and holds a line the
// version removed does not (an edit that lost to another by stamp before a full check merged
// it). Where the lane no longer does (another copy of it
// was taken in below that point, or it was compacted past it), what it held there cannot be
// told, and the stamps decide for that lane, as they do for a removal of which nothing is
// recorded: one made by a phone or the desktop app, one whose record was dropped, or one of
// ours the lane placed again under another stamp.
//
// Bounded: at most `kMost` removals, those of the lowest stamps dropped first; each holds one
// point per lane (a lane per device of the calendar). A record goes once the note's tombstone
// lies below its removal (ours was placed again under another stamp); one that a later removal
// stands above stays, as ours still buried what it had not taken in.
//
// Kept as one text (a sealed record of the vault that the phone and the desktop app do not
// read), written whole when it changed and its holder asks (`keep`), and again at the next `keep`
// where that write did not go through. A text that does not read counts as holding nothing, and the
// stamps decide; it is told once (`damage`) and written over at the next removal.
//
// One thread at a time; no locks.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "sharing/sync/models/shared_stamp.h"
#include "sharing/sync/sync_engine.h"

namespace vostrelle::notes {

class OwnRemovals {
 public:
  using Load = std::function<std::optional<std::string>()>;
  // Answers whether the text was written.
  using Keep = std::function<bool(const std::string&)>;
  static constexpr std::size_t kMost = 1000;

  struct Removal {
    sharing::sync::models::SharedStamp at;
    std::map<std::string, sharing::sync::LaneSummary> held;  // every lane but our own
    std::string removed;  // the fingerprint of the version removed; empty where none was in step
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  // Kept in memory only.
  OwnRemovals() = default;
  OwnRemovals(Load load, Keep keep) : load_(std::move(load)), keep_(std::move(keep)) {}

  const Removal* find(const std::string& recordId);
  void put(const std::string& recordId, Removal removal);
  void drop(const std::string& recordId);
  // Writes what changed since it was loaded or last kept.
  void keep();
  // What was wrong with the text loaded, where it did not read.
  const std::optional<std::string>& damage();

  static std::string format(const std::unordered_map<std::string, Removal>& removals);
  // None where the text does not read.
  static std::optional<std::unordered_map<std::string, Removal>> parse(const std::string& text);

 private:
  void load();
  Load load_;
  Keep keep_;
  bool loaded_ = false;
  bool changed_ = false;
  std::optional<std::string> damage_;
  std::unordered_map<std::string, Removal> removals_;
};

}  // namespace vostrelle::notes
