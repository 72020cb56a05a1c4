/*
 * Cleans titles into single folder names and checks peer-supplied note paths component by
 * component. It also splits paths at slashes and lists or walks a notes tree. Nothing here keeps
 * state; the walks act only on the folders handed in, and only makeFolderAt creates folders.
 */
#include "notes/notes_layout.h"

#include "base/utf8.h"
#include "base/white_space.h"

namespace vostrelle::notes {

bool NotesLayout::isForbidden(char c) noexcept {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

bool NotesLayout::isYear(std::string_view name) noexcept {
  if (name.size() != 4) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string NotesLayout::sanitise(std::string_view name) {
  // Bytes that are not UTF-8 are decoded with replacement characters first, so the later steps see
  // whole characters; a lone 0xFF becomes U+FFFD, three bytes.
  std::string text = isWellFormedUtf8(name) ? std::string(name) : decodeUtf8Lossy(name);
  for (char& c : text) {
    if (isForbidden(c) || c == '\0') c = '_';
  }
  std::string out(trimWhiteSpace(text));
  if (out.size() > static_cast<std::size_t>(kNameLimit)) {
    // The longest prefix of whole characters that fits: one walk forward, never splitting a
    // character (so never a surrogate pair of the UTF-16 form either).
    std::size_t cut = 0;
    std::string_view rest(out);
    while (!rest.empty()) {
      auto next = firstCharacter(rest);
      std::size_t length = next ? next->length : 1;
      // The walk stops at the first character that would pass 120 bytes, and everything after it
      // goes too: 117 'a' and then a four-byte emoji is 117 + 4 = 121, so the cut is at 117.
      if (cut + length > static_cast<std::size_t>(kNameLimit)) break;
      cut += length;
      rest.remove_prefix(length);
    }
    out.resize(cut);
    // The cut can leave white space at the new end: 119 'a' + " b" cuts to 119 'a' and a space,
    // and the space is removed here.
    while (auto last = lastCharacter(out)) {
      if (!isWhiteSpace(last->codePoint)) break;
      out.resize(out.size() - last->length);
    }
  }
  // Only a name of one or two dots is replaced, and only after trimming, so " .. " becomes "__"
  // while "..." stays.
  if (!out.empty() && out.find_first_not_of('.') == std::string::npos && out.size() <= 2) {
    out.assign(out.size(), '_');
  }
  return out;
}

bool NotesWindow::isFrontMatterLine(std::string_view line) noexcept {
  // i ends at the first character outside [a-z_]. For "event_id: " it is 8, and 8 + 2 reaches the
  // size 10, so there is no value and the line is refused.
  std::size_t i = 0;
  while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || line[i] == '_')) ++i;
  // The name, ": " and at least one further character, none of them a line feed.
  if (i == 0 || i + 2 >= line.size() || line[i] != ':' || line[i + 1] != ' ') return false;
  return line.find('\n', i) == std::string_view::npos;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

NotePath splitNotePath(std::string_view path) {
  auto parts = splitPath(path);
  // splitPath always returns at least one component, so back() is valid; a path with no slash
  // gives no folders.
  std::string name = std::move(parts.back());
  parts.pop_back();
  return NotePath{std::move(parts), std::move(name)};
}

bool isSafeSegment(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos && name.size() <= NotesLayout::kMaxSegmentBytes;
}

bool isSafeNotePath(std::string_view path) noexcept {
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    // Segments are counted before each one is looked at, so a path of 10,000 components is refused
    // on the 33rd without scanning the rest.
    if (++segments > NotesLayout::kMaxPathSegments) return false;
    std::size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (!isSafeSegment(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// The folder's documents go in before the walk recurses into each subfolder with the prefix
// extended by its name and "/"; order within a level is whatever documents() and folders() return.
void collect(const NotesFolder& folder, const std::string& prefix,
             std::vector<std::pair<std::string, std::shared_ptr<NotesDocument>>>& out) {
  for (auto& document : folder.documents()) out.emplace_back(prefix + document->name(), std::move(document));
  for (const auto& child : folder.folders()) collect(*child, prefix + child->name() + "/", out);
}

}  // namespace

std::vector<std::pair<std::string, std::shared_ptr<NotesDocument>>> documentsBelow(
    const NotesFolder& folder, const std::string& prefix) {
  std::vector<std::pair<std::string, std::shared_ptr<NotesDocument>>> out;
  collect(folder, prefix, out);
  return out;
}

namespace {

template <typename Step>
std::shared_ptr<NotesFolder> walk(const std::shared_ptr<NotesFolder>& folder,
                                  const std::vector<std::string>& names, Step step) {
  // A null start stays null, and so does any step that finds nothing; an empty name list returns
  // folder unchanged.
  std::shared_ptr<NotesFolder> current = folder;
  for (const auto& name : names) {
    if (!current) return nullptr;
    current = step(*current, name);
  }
  return current;
}

}  // namespace

std::shared_ptr<NotesFolder> folderAt(const std::shared_ptr<NotesFolder>& folder,
                                      const std::vector<std::string>& names) {
  return walk(folder, names, [](NotesFolder& at, const std::string& name) { return at.folder(name); });
}

std::shared_ptr<NotesFolder> makeFolderAt(const std::shared_ptr<NotesFolder>& folder,
                                          const std::vector<std::string>& names) {
  return walk(folder, names, [](NotesFolder& at, const std::string& name) { return at.makeFolder(name); });
}

}  // namespace vostrelle::notes
