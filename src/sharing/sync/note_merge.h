// Three-way line merge of a note edited on two devices since the version they last shared.
// Changes to separate regions combine; changes that overlap or touch become one conflict
// block holding both versions of the region, ordered by their text, so the result does not
// depend on which side is called local. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrelle::sharing::sync {

class NoteMerge {
 public:
  struct Result {
    std::string text;
    std::int32_t conflicts = 0;
    bool operator==(const Result&) const = default;
    std::size_t hash() const;
  };

  // One change of a version against the base, in base line numbers: base lines
  // [start, end) give way to `lines`.
  struct Hunk {
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::vector<std::string_view> lines;
    bool operator==(const Hunk&) const = default;
  };

  // When the two changed middles' line counts multiply to more than this, no line table is
  // built and the middle is treated as one replacement. With its extra row and column the
  // table then holds at most about 8 million 32-bit counts (32 MB), whatever the texts.
  static constexpr std::int64_t kMaxTableCells = 4'000'000;

  // Line numbers are 32-bit: a text of more lines than that cannot be merged and fails with
  // ArgumentError before any line is cut.
  static Result merge(std::string_view base, std::string_view local, std::string_view remote);

  // Cuts after every line feed; each line keeps its line feed, the last may have none.
  static std::vector<std::string_view> lines(std::string_view text);
  static std::vector<Hunk> hunks(const std::vector<std::string_view>& base,
                                 const std::vector<std::string_view>& version);
};

}  // namespace vostrelle::sharing::sync
