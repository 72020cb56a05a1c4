#include "models/rule_spelling.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>

#include "base/errors.h"
#include "base/utf8.h"
#include "base/white_space.h"
#include "models/easter.h"
#include "models/unicode_text.h"

namespace vostrelle::models::rules {

struct KeywordPattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

namespace {

using namespace easter;

constexpr std::array<std::string_view, 5> unitNames = {"DAY", "WEEK", "MONTH", "YEAR", "SPAN"};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The call name that ends the text: the longest run of letters, digits, '&' and '@' at its end.
std::string_view trailingCallName(std::string_view text) {
  std::size_t start = text.size();
  while (auto c = lastCharacter(text.substr(0, start))) {
    if (!isLetterOrDigit(c->codePoint) && c->codePoint != U'&' && c->codePoint != U'@') break;
    start -= c->length;
  }
  return text.substr(start);
}

const KeywordPattern& legacyKeywords() {
  static const KeywordPattern pattern = RuleSpelling::keywordRegex("MOON|EASTER|Dawn|Dusk");
  return pattern;
}

std::string replacement(std::string_view rule, const KeywordMatch& m) {
  std::string_view whole = rule.substr(m.start, m.end - m.start);
  if (equalsIgnoringAsciiCase(m.keyword, "MOON") && !m.arguments) return std::string(whole);
  if (m.start > 0 && rule[m.start - 1] == '(') {
    // The keyword is an argument of a call; only the unit calls take the new spelling.
    std::string_view name = trailingCallName(rule.substr(0, m.start - 1));
    if (!name.empty() && !contains(unitNames, name)) return std::string(whole);
  }
  return RuleSpelling::modernise(m.keyword, m.arguments);
}

}  // namespace

KeywordPattern::KeywordPattern(std::string_view alternatives)
    : source_("(?<![A-Za-z0-9])(" + std::string(alternatives) + ")(\\([^()]*\\))?(?![A-Za-z0-9])") {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), 0, &error,
                                 &offset, nullptr);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw ArgumentError("Keyword pattern does not compile at offset " + std::to_string(offset) + ": " +
                        reinterpret_cast<const char*>(message));
  }
  compiled_ = std::move(compiled);
}

struct KeywordPattern::MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data == nullptr) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

std::optional<KeywordMatch> KeywordPattern::find(std::string_view text, std::size_t from) const {
  MatchData data(compiled_->code);
  return find(text, from, data);
}

std::vector<KeywordMatch> KeywordPattern::findAll(std::string_view text) const {
  MatchData data(compiled_->code);
  std::vector<KeywordMatch> matches;
  std::size_t at = 0;
  while (auto m = find(text, at, data)) {
    matches.push_back(*m);
    at = m->end;  // a keyword is never empty, so the scan always moves on
  }
  return matches;
}

std::optional<KeywordMatch> KeywordPattern::find(std::string_view text, std::size_t from,
                                                 MatchData& data) const {
  if (from > text.size()) return std::nullopt;
  // The pattern is matched byte by byte: its classes are ASCII, and UTF-8 lead and
  // continuation bytes are never ASCII letters, digits or parentheses, so the matches are
  // those of the characters, and ill-formed text needs no special case.
  static constexpr char empty[] = "";
  const char* subject = text.empty() ? empty : text.data();
  int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject), text.size(), from, 0,
                       data.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw StateError(std::string("Keyword pattern failed: ") + reinterpret_cast<const char*>(message));
  }
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.data);
  KeywordMatch m;
  m.start = ovector[0];
  m.end = ovector[1];
  m.keyword = text.substr(ovector[2], ovector[3] - ovector[2]);
  if (rc > 2 && ovector[4] != PCRE2_UNSET) m.arguments = text.substr(ovector[4], ovector[5] - ovector[4]);
  return m;
}

std::string RuleSpelling::rewrite(std::string_view rule) {
  std::string out;
  out.reserve(rule.size());
  std::size_t at = 0;
  for (const KeywordMatch& m : legacyKeywords().findAll(rule)) {
    out.append(rule.substr(at, m.start - at));
    out += replacement(rule, m);
    at = m.end;
  }
  out.append(rule.substr(at));
  return out;
}

KeywordPattern RuleSpelling::keywordRegex(std::string_view alternatives) {
  return KeywordPattern(alternatives);
}

std::string RuleSpelling::modernise(std::string_view keyword, std::optional<std::string_view> arguments) {
  if (keyword == "MOON") return "Moon" + std::string(arguments.value_or(""));
  if (keyword == "Dawn" || keyword == "Dusk") {
    if (arguments) return std::string(keyword) + std::string(*arguments);
    return keyword == "Dawn" ? "Sunrise(CIVIL)" : "Sunset(CIVIL)";
  }
  if (!arguments) return "Easter";
  std::string_view list = *arguments;
  if (!list.empty() && list.front() == '(') list.remove_prefix(1);
  if (!list.empty() && list.back() == ')') list.remove_suffix(1);
  std::string out = "Easter(";
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (start != 0) out += ", ";
    out += easterArgs(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out + ")";
}

std::string RuleSpelling::easterArgs(std::string_view argument) {
  std::string_view piece = trimWhiteSpace(argument);
  for (std::size_t i = 0; i < enumCount<EasterDay>(); ++i) {
    auto day = static_cast<EasterDay>(i);
    const EasterDayInfo& d = info(day);
    if (enumName(day) == piece || contains(d.legacyNames, piece) || contains(d.ruleTokens, piece)) {
      return std::string(enumName(day));
    }
  }
  for (std::size_t i = 0; i < enumCount<EasterReckoning>(); ++i) {
    auto reckoning = static_cast<EasterReckoning>(i);
    if (enumName(reckoning) == piece || info(reckoning).label == piece)
      return std::string(enumName(reckoning));
  }
  return std::string(piece);
}

}  // namespace vostrelle::models::rules
