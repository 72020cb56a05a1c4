// Brings recurrence rule texts written by older clients up to the current keyword spelling:
// "MOON(...)" becomes "Moon(...)", "EASTER" with its arguments becomes "Easter" with the feast
// and reckoning names, and the bare sun keywords "Dawn" and "Dusk" become "Sunrise(CIVIL)" and
// "Sunset(CIVIL)". Everything else in the text is copied unchanged, and no text is refused.
//
// Thread-safety: constant data only; every operation may run on any thread at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrelle::models::rules {

struct KeywordMatch {
  std::size_t start = 0;  // byte offsets of the whole match in the text
  std::size_t end = 0;
  std::string_view keyword;                   // group 1
  std::optional<std::string_view> arguments;  // group 2 with its parentheses, when present
};

// A compiled keyword pattern: a keyword from a list of alternatives, not joined to an ASCII
// letter or digit on either side, optionally followed by one argument list in parentheses
// that holds no parenthesis itself. Case-sensitive.
class KeywordPattern {
 public:
  // ArgumentError when the alternatives do not compile.
  explicit KeywordPattern(std::string_view alternatives);

  // The pattern text.
  const std::string& source() const noexcept { return source_; }

  // The first match that starts at or after `from`; what lies before `from` still counts for
  // the check that nothing joins the keyword on its left.
  std::optional<KeywordMatch> find(std::string_view text, std::size_t from = 0) const;

  // Every match, left to right, none overlapping another.
  std::vector<KeywordMatch> findAll(std::string_view text) const;

 private:
  struct Compiled;
  struct MatchData;
  std::optional<KeywordMatch> find(std::string_view text, std::size_t from, MatchData& data) const;

  std::string source_;
  std::shared_ptr<const Compiled> compiled_;
};

class RuleSpelling {
 public:
  // The rule in the current spelling.
  static std::string rewrite(std::string_view rule);

  // "(?<![A-Za-z0-9])(" + alternatives + ")(\([^()]*\))?(?![A-Za-z0-9])", compiled.
  static KeywordPattern keywordRegex(std::string_view alternatives);

  // The replacement for one legacy keyword and its argument list (with its parentheses).
  static std::string modernise(std::string_view keyword, std::optional<std::string_view> arguments);

  // The canonical spelling of one argument of the Easter keyword: the feast's or reckoning's
  // entry name, or the trimmed argument itself when it names neither.
  static std::string easterArgs(std::string_view argument);
};

}  // namespace vostrelle::models::rules
