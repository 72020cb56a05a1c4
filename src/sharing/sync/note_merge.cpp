/*
 * Merges three versions of a text line by line. `hunks` cuts each text into lines that keep their
 * feeds and trims the prefix and suffix it shares with the base. It then describes each side's
 * changes as hunks in base line numbers, built from a longest-common-subsequence table, or as one
 * replacement when the table would be too large. `merge` walks both sides' sorted hunks with a
 * cursor into the base, copying base lines between them. A hunk is taken alone when it ends before
 * the other side's next one starts. Overlapping or touching hunks form one region, written once
 * when both sides give the same lines and as a conflict block otherwise.
 */
#include "sharing/sync/note_merge.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/errors.h"
#include "base/utf8.h"
#include "sharing/sync/models/hashing.h"

namespace vostrelle::sharing::sync {
namespace {

using Lines = std::vector<std::string_view>;

// Appends lines [from, to) of `lines` to `out`; from must not exceed to, and both must be within
// the size of `lines`.
void copy(const Lines& lines, std::size_t from, std::size_t to, Lines& out) {
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(from),
             lines.begin() + static_cast<std::ptrdiff_t>(to));
}

// Gives the last line a feed so the next conflict marker starts a line of its own; an empty output
// is left as it is.
void ensureLineEnd(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// Line-by-line difference of the trimmed middles A[p, p+a) and B[p, p+b), a*b within the
// table limit. T[i][j] is the longest common subsequence of A'[i..] and B'[j..].
std::vector<NoteMerge::Hunk> middleHunks(const Lines& base, const Lines& version, std::size_t p,
                                         std::size_t a, std::size_t b) {
  const std::size_t width = b + 1;
  // The extra row and column hold zeros for the empty suffixes, so at(a, j) and at(i, b) read 0
  // without bound checks; a = b = 2000 gives 2001 * 2001 counts.
  std::vector<std::uint32_t> table((a + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  // Filled backwards so that each cell's right, lower and diagonal neighbours are already known
  // when it is computed.
  for (std::size_t i = a; i-- > 0;) {
    for (std::size_t j = b; j-- > 0;) {
      at(i, j) = base[p + i] == version[p + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::vector<NoteMerge::Hunk> out;
  // The (i, j) where the current run of unmatched lines began; a hunk is open exactly while this
  // holds a value.
  std::optional<std::pair<std::size_t, std::size_t>> open;
  auto close = [&](std::size_t i, std::size_t j) {
    if (!open) return;
    auto [i0, j0] = *open;
    NoteMerge::Hunk hunk;
    // Hunks are in whole-text line numbers, so the trimmed prefix length p is added back.
    hunk.start = static_cast<std::int32_t>(p + i0);
    hunk.end = static_cast<std::int32_t>(p + i);
    copy(version, p + j0, p + j, hunk.lines);
    out.push_back(std::move(hunk));
    open.reset();
  };
  std::size_t i = 0, j = 0;
  while (i < a || j < b) {
    // Matching two equal lines is always part of some longest common subsequence, so a match
    // closes any open hunk without consulting the table.
    if (i < a && j < b && base[p + i] == version[p + j]) {
      close(i, j);
      ++i;
      ++j;
    } else if (j == b || (i < a && at(i, j + 1) < at(i + 1, j))) {
      if (!open) open.emplace(i, j);
      ++i;
    } else {
      // On equal counts the version's line is taken first.
      if (!open) open.emplace(i, j);
      ++j;
    }
  }
  // Closes a hunk still open when both middles end in changes.
  close(i, j);
  return out;
}

// The version's lines of base region [from, to) with the given hunks (all inside it) applied.
Lines apply(const Lines& base, std::size_t from, std::size_t to,
            const std::vector<const NoteMerge::Hunk*>& hunks) {
  Lines out;
  std::size_t position = from;
  for (const auto* hunk : hunks) {
    // Relies on the hunks being sorted, not overlapping and within [from, to): base lines between
    // them are kept, and each hunk's lines replace its range.
    copy(base, position, static_cast<std::size_t>(hunk->start), out);
    out.insert(out.end(), hunk->lines.begin(), hunk->lines.end());
    position = static_cast<std::size_t>(hunk->end);
  }
  copy(base, position, to, out);
  return out;
}

// Whether every line number of the text fits the hunks' 32-bit fields; counted only for texts
// long enough to need it.
bool lineNumbersFit(std::string_view text) {
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // A text of at most INT32_MAX bytes cannot hold more lines than that, so the count is skipped.
  if (text.size() <= most) return true;
  // n feeds make at most n + 1 lines, so fewer than INT32_MAX feeds keep every line number within
  // range.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < most;
}

std::string joined(const Lines& lines) {
  std::string text;
  for (auto line : lines) text += line;
  return text;
}

}  // namespace

std::size_t NoteMerge::Result::hash() const {
  return models::hashAll(text, conflicts);
}

// Example: "a\n\nb" gives "a\n", "\n", "b"; an empty text gives no lines, and a text ending in a
// feed gives no empty last line.
std::vector<std::string_view> NoteMerge::lines(std::string_view text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<NoteMerge::Hunk> NoteMerge::hunks(const Lines& base, const Lines& version) {
  const std::size_t n = base.size(), m = version.size();
  // Length of the common prefix; the suffix scan is bounded by what the prefix leaves, so the two
  // never claim the same line.
  std::size_t p = 0;
  while (p < n && p < m && base[p] == version[p]) ++p;
  std::size_t s = 0;
  while (s < n - p && s < m - p && base[n - 1 - s] == version[m - 1 - s]) ++s;
  // Example: base a,b,c,d against a,X,d gives p = 1, s = 1, a = 2, b = 1.
  const std::size_t a = n - p - s, b = m - p - s;
  if (a == 0 && b == 0) return {};
  // The product of two line counts fits in 64 bits for any text that fits in memory, but
  // compare by division so that no count can overflow it.
  const bool overLimit = a != 0 && b > static_cast<std::size_t>(kMaxTableCells) / a;
  // A pure insertion (a = 0) or deletion (b = 0) needs no table. Past the limit, the whole middle
  // becomes one replacement. The product exceeds kMaxTableCells exactly when b > kMaxTableCells /
  // a: 2000 x 2000 stays within it, and 2001 x 2000 does not, since 4,000,000 / 2001 is 1999.
  if (a == 0 || b == 0 || overLimit) {
    Hunk whole;
    whole.start = static_cast<std::int32_t>(p);
    whole.end = static_cast<std::int32_t>(p + a);
    copy(version, p, p + b, whole.lines);
    return {std::move(whole)};
  }
  return middleHunks(base, version, p, a, b);
}

NoteMerge::Result NoteMerge::merge(std::string_view baseText, std::string_view localText,
                                   std::string_view remoteText) {
  // Checked before any cutting, so no line number is later narrowed by the hunks' int32 casts.
  if (!lineNumbersFit(baseText) || !lineNumbersFit(localText) || !lineNumbersFit(remoteText)) {
    throw ArgumentError("A note of more than 2147483647 lines cannot be merged");
  }
  const Lines base = lines(baseText);
  const Lines localLines = lines(localText);
  const Lines remoteLines = lines(remoteText);
  const std::vector<Hunk> local = hunks(base, localLines);
  const std::vector<Hunk> remote = hunks(base, remoteLines);

  std::string out;
  // Only a capacity hint; conflict blocks can make the result longer.
  out.reserve(std::max({baseText.size(), localText.size(), remoteText.size()}));
  std::int32_t conflicts = 0;
  // pos is the first base line not yet written; li and ri index the next unused local and remote
  // hunk.
  std::size_t pos = 0, li = 0, ri = 0;
  auto appendBase = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out += base[k];
  };
  auto take = [&](const Hunk& hunk) {
    appendBase(pos, static_cast<std::size_t>(hunk.start));
    for (auto line : hunk.lines) out += line;
    pos = static_cast<std::size_t>(hunk.end);
  };

  while (li < local.size() || ri < remote.size()) {
    const Hunk* x = li < local.size() ? &local[li] : nullptr;
    const Hunk* y = ri < remote.size() ? &remote[ri] : nullptr;
    // A hunk is taken alone only when it ends strictly before the other side's next hunk starts;
    // an end equal to a start, as two insertions at one place, counts as touching.
    if (x && (!y || x->end < y->start)) {
      take(*x);
      ++li;
      continue;
    }
    if (y && (!x || y->end < x->start)) {
      take(*y);
      ++ri;
      continue;
    }
    // Overlapping or touching: gather every hunk of either side that reaches into the region.
    std::int32_t lo = std::min(x->start, y->start);
    // Reached only with both hunks present, since a missing side lets one of the branches above
    // take the other.
    std::int32_t hi = std::max(x->end, y->end);
    std::vector<const Hunk*> localGroup{x}, remoteGroup{y};
    ++li;
    ++ri;
    // Keeps absorbing hunks of either side that start at or before hi until neither does. Each one
    // may push hi further, so the group is the same whichever side is tried first.
    for (;;) {
      if (li < local.size() && local[li].start <= hi) {
        lo = std::min(lo, local[li].start);
        hi = std::max(hi, local[li].end);
        localGroup.push_back(&local[li++]);
      } else if (ri < remote.size() && remote[ri].start <= hi) {
        lo = std::min(lo, remote[ri].start);
        hi = std::max(hi, remote[ri].end);
        remoteGroup.push_back(&remote[ri++]);
      } else {
        break;
      }
    }
    appendBase(pos, static_cast<std::size_t>(lo));
    // Both sides' versions of the same base range [lo, hi), each with its own hunks applied and
    // the remaining base lines of the range kept.
    Lines localRegion = apply(base, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), localGroup);
    Lines remoteRegion = apply(base, static_cast<std::size_t>(lo), static_cast<std::size_t>(hi), remoteGroup);
    // Both sides made the same change, so it is written once and counts no conflict.
    if (localRegion == remoteRegion) {
      for (auto line : localRegion) out += line;
    } else {
      const Lines* first = &localRegion;
      const Lines* second = &remoteRegion;
      // Whichever region compareUtf16 orders first goes on top, so swapping local and remote
      // yields the same output.
      if (compareUtf16(joined(remoteRegion), joined(localRegion)) < 0) std::swap(first, second);
      out += "<<<<<<< one version\n";
      for (auto line : *first) {
        out += line;
        // A region may end in a line without a feed; one is added so each marker stays on its own
        // line.
        ensureLineEnd(out);
      }
      out += "=======\n";
      for (auto line : *second) {
        out += line;
        ensureLineEnd(out);
      }
      out += ">>>>>>> other version\n";
      ++conflicts;
    }
    // All base lines of the group were replaced, so copying resumes after hi.
    pos = static_cast<std::size_t>(hi);
  }
  // Copies the base lines after the last hunk.
  appendBase(pos, base.size());
  return {std::move(out), conflicts};
}

}  // namespace vostrelle::sharing::sync
