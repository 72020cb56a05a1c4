/*
 * Reads and builds occurrence folder names of the forms "<start> -- <end>[ -- <variant>]" and
 * "<start> -- <word>[ -- <variant>]". `occurrenceOf` first checks the shape by hand: a date shape,
 * the separator, then a second date shape or a run of ASCII letters, then an optional separator
 * and variant. Only after that does it parse the dates, so an impossible date like "2024-13-01"
 * passes the shape check and fails in `models::parseIsoDate`. `occurrenceName` always writes the
 * date–date form with a sanitised variant.
 */
#include "notes/vault_layout.h"

#include "notes/notes_layout.h"

namespace vostrelle::notes {

namespace {

constexpr std::string_view kSeparator = " -- ";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Four digits, "-", two digits, "-", two digits at the start of `text`.
bool hasDateShape(std::string_view text) {
  if (text.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : !isDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

std::string OccurrenceFolder::toString() const {
  return "OccurrenceFolder(start=" + models::isoDateText(start) + ", end=" + models::isoDateText(end) +
         ", variantName=" + variantName.value_or("null") + ")";
}

std::optional<OccurrenceFolder> VaultLayout::occurrenceOf(std::string_view name) {
  // `substr` clamps, so a bare "2024-03-05" yields an empty string here, which is not the
  // separator.
  if (!hasDateShape(name) || name.substr(10, kSeparator.size()) != kSeparator) return std::nullopt;
  std::string_view startText = name.substr(0, 10);
  std::string_view rest = name.substr(10 + kSeparator.size());
  std::optional<std::string_view> endText;
  // The word after the separator is not checked against weekday names: "X" is accepted and its
  // value ignored.
  if (hasDateShape(rest)) {
    endText = rest.substr(0, 10);
    rest.remove_prefix(10);
  } else {
    std::size_t letters = 0;
    while (letters < rest.size() && isLetter(rest[letters])) ++letters;
    // Nothing but letters may start the word, so an extra space as in "--  Tuesday" is refused.
    if (letters == 0) return std::nullopt;
    rest.remove_prefix(letters);
  }
  std::optional<std::string> variant;
  if (!rest.empty()) {
    // Whatever follows the end date or word must begin with the separator, which refuses "Tue5".
    if (!rest.starts_with(kSeparator)) return std::nullopt;
    rest.remove_prefix(kSeparator.size());
    // One or more characters, none of them a line break.
    if (rest.empty() || rest.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    // Later separators stay in the variant, so "A -- B" is one variant name.
    variant = std::string(rest);
  }
  auto start = models::parseIsoDate(startText);
  if (!start) return std::nullopt;
  // The word form ends on its start day.
  auto end = start;
  if (endText) {
    end = models::parseIsoDate(*endText);
    if (!end) return std::nullopt;
  }
  return OccurrenceFolder{*start, *end, std::move(variant)};
}

std::string VaultLayout::occurrenceName(const models::Date& start, const models::Date& end,
                                        const std::optional<std::string>& variantName) {
  std::string name = models::isoDateText(start) + std::string(kSeparator) + models::isoDateText(end);
  // A variant that sanitises to nothing leaves a trailing " -- ", which `occurrenceOf` then
  // refuses.
  if (variantName) name += std::string(kSeparator) + NotesLayout::sanitise(*variantName);
  return name;
}

}  // namespace vostrelle::notes
