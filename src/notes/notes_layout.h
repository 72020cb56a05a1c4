// The shared vocabulary of the notes layout: the layout's names and limits, the cleaning of
// titles into safe folder names, the checks that keep peer-supplied note paths inside an
// event's folder, and the walks of folder-name lists through a notes tree. Stateless; safe to
// call from any thread (the tree handed in is the caller's business).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "notes/notes_tree.h"

namespace vostrelle::notes {

class NotesLayout {
 public:
  NotesLayout() = delete;

  static constexpr std::string_view kToday = "Today";
  static constexpr std::string_view kPast = "Past";
  static constexpr std::string_view kFuture = "Future";
  static constexpr std::array<std::string_view, 3> kBuckets{kToday, kPast, kFuture};
  static constexpr std::string_view kDescription = "Description.md";
  static constexpr std::string_view kTemplates = ".templates";
  static constexpr std::int32_t kNameLimit = 120;
  // A note path deeper or longer than this is refused: no file system holds it, and a peer
  // could otherwise make the tree as deep as it likes.
  static constexpr std::size_t kMaxPathSegments = 32;
  static constexpr std::size_t kMaxSegmentBytes = 255;
  // The most bytes a note is read at. A larger file is no note this system can share, nor one it
  // wrote (no note it takes in is longer: envelopes are read up to 64 MiB), so it is left unread
  // rather than held in memory, whatever size its file system claims for it.
  static constexpr std::size_t kMostNoteBytes = std::size_t{64} << 20;

  // One of \ / : * ? " < > |
  static bool isForbidden(char c) noexcept;
  // A whole name of exactly four ASCII digits.
  static bool isYear(std::string_view name) noexcept;

  // A safe single name of at most 120 UTF-8 bytes: forbidden characters and NUL become "_",
  // white space is trimmed, the name is cut at a character boundary, and a name of only
  // dots ("." or "..", which would name the folder itself or its parent) becomes as many
  // underscores. Linear in the length of the name. Text that is not UTF-8 is read with
  // replacement characters first.
  static std::string sanitise(std::string_view name);
};

class NotesWindow {
 public:
  NotesWindow() = delete;
  static constexpr std::string_view kEventsStart = "<!-- vostrelle:events -->";
  static constexpr std::string_view kEventsEnd = "<!-- /vostrelle:events -->";
  static constexpr std::int32_t kDays = 7;

  // "^[a-z_]+: .+$" over one line.
  static bool isFrontMatterLine(std::string_view line) noexcept;
};

// Splits at every "/"; empty components stay.
std::vector<std::string> splitPath(std::string_view path);

// A path cut into its folder names and its last component, the document's name.
struct NotePath {
  std::vector<std::string> folders;
  std::string name;
};
NotePath splitNotePath(std::string_view path);

// A name that a peer may use as one component of a note path: not empty, not "." or "..",
// no NUL, at most kMaxSegmentBytes bytes.
bool isSafeSegment(std::string_view name) noexcept;
// A note path whose every component is safe and which has at most kMaxPathSegments of them.
bool isSafeNotePath(std::string_view path) noexcept;

// Every document below `folder`, depth first, each folder's documents (by name) before its
// subfolders' (by name), with paths of `prefix` + the names joined by "/".
std::vector<std::pair<std::string, std::shared_ptr<NotesDocument>>> documentsBelow(const NotesFolder& folder,
                                                                                   const std::string& prefix);
// Walks the names down from `folder`; null once a step finds nothing. No names: `folder`.
std::shared_ptr<NotesFolder> folderAt(const std::shared_ptr<NotesFolder>& folder,
                                      const std::vector<std::string>& names);
// The same walk, making missing folders; null only when a back end cannot make one.
std::shared_ptr<NotesFolder> makeFolderAt(const std::shared_ptr<NotesFolder>& folder,
                                          const std::vector<std::string>& names);

}  // namespace vostrelle::notes
