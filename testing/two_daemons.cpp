/*
 * Reads the daemon's logged run outcomes for the two-daemon tests. partsOf turns a text such as
 * "wrote 2, shared 1" into label indices and counts. isOutcomeText accepts such a text or one of
 * the fixed phrases. runOutcomes scans standard output for prefixed lines of either kind and drops
 * those it takes for the headless sync's. addOutcomeCounts and mayBeHeadlessLine give Device the
 * same parsing, and Device resumes each scan at a returned line end.
 */
#include "two_daemons.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace vostrelle::testing {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  // The parent directories are made first, so a note can be written into an event folder that does
  // not exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

namespace {

constexpr std::size_t kLabelCount = std::size(kOutcomeLabels);

// The counts of a text of counts, each part's label index in order; none for any other text.
std::optional<std::vector<std::pair<std::size_t, std::int64_t>>> partsOf(const std::string& text) {
  std::vector<std::pair<std::size_t, std::int64_t>> parts;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t label = 0;
    // Labels are tried in kOutcomeLabels order at the current position; a text with no label there
    // is not an outcome.
    while (label < kLabelCount && text.compare(at, kOutcomeLabels[label].size(), kOutcomeLabels[label]) != 0)
      ++label;
    if (label == kLabelCount) return std::nullopt;
    at += kOutcomeLabels[label].size();
    const std::size_t digits = text.find_first_not_of("0123456789", at);
    const std::size_t end = digits == std::string::npos ? text.size() : digits;
    // At least one digit and at most 12 are required, which keeps std::stoll within range.
    if (end == at || end - at > 12) return std::nullopt;
    parts.emplace_back(label, std::stoll(text.substr(at, end - at)));
    at = end;
    if (at < text.size()) {
      // Parts are joined by exactly ", ", so "wrote 2, shared 1" yields {0, 2} and {2, 1}.
      if (text.compare(at, 2, ", ") != 0) return std::nullopt;
      at += 2;
    }
  }
  // An empty text has no parts and so is not an outcome.
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool isOutcomeText(const std::string& text) {
  static const std::set<std::string> kFixed = {
      "the app is syncing",
      "no key",
      "not configured",
      "the vault did not open",
      "nothing new",
      "not linked",
      "locked by the phone",
      "unlinked by the phone",
      "removed by the relay, syncing stopped",
      "the notes folder is missing or unreadable",
      "waiting for the \"Events\" folder the notes were in step with"};
  return kFixed.contains(text) || partsOf(text).has_value();
}

// Whether the counts are those of the headless sync's own lines, which always show these parts.
bool headlessShape(const std::vector<std::pair<std::size_t, std::int64_t>>& parts) {
  std::vector<std::size_t> labels;
  for (const auto& part : parts) labels.push_back(part.first);
  // The labels must be exactly wrote and removed, or shared, merged and kept both for, in that
  // order.
  return labels == std::vector<std::size_t>{0, 1} || labels == std::vector<std::size_t>{2, 3, 4};
}

}  // namespace

bool addOutcomeCounts(const std::string& text, std::int64_t (&counts)[std::size(kOutcomeLabels)]) {
  const auto parts = partsOf(text);
  // The counts are left untouched when the text does not parse.
  if (!parts) return false;
  for (const auto& [label, count] : *parts) counts[label] += count;
  return true;
}

std::vector<RunOutcomeLine> runOutcomes(const std::string& out, std::size_t from) {
  static constexpr std::string_view kLine = "DEBUG [CalendarSharing] Notes daemon: ";
  std::vector<RunOutcomeLine> lines;
  for (std::size_t at = out.find(kLine, std::min(from, out.size())); at != std::string::npos;
       at = out.find(kLine, at + 1)) {
    const std::size_t end = out.find('\n', at);
    // A line not yet ended by a newline is still being written; it and every later match are left
    // for a later call.
    if (end == std::string::npos) break;
    // The prefix counts only where it begins a line.
    if (at > 0 && out[at - 1] != '\n') continue;
    std::string text = out.substr(at + kLine.size(), end - at - kLine.size());
    // end + 1 is where a later scan may resume.
    if (isOutcomeText(text)) lines.push_back({end + 1, std::move(text)});
  }
  std::vector<RunOutcomeLine> outcomes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parts = partsOf(lines[i].text);
    if (parts && headlessShape(*parts)) {
      // "shared 1, merged 0, kept both for 0" shows a 0, so it is taken for the headless sync's
      // line and dropped.
      if (std::any_of(parts->begin(), parts->end(), [](const auto& part) { return part.second < 1; }))
        continue;
      if (i + 1 < lines.size()) {
        std::int64_t next[kLabelCount] = {};
        // "wrote 1, removed 1" followed by "wrote 1, removed 1, shared 2" is dropped as well,
        // because the next line is at least as large in each of its labels.
        if (addOutcomeCounts(lines[i + 1].text, next) &&
            std::all_of(parts->begin(), parts->end(),
                        [&](const auto& part) { return next[part.first] >= part.second; }))
          continue;
      }
    }
    outcomes.push_back(std::move(lines[i]));
  }
  return outcomes;
}

bool mayBeHeadlessLine(const std::string& text) {
  const auto parts = partsOf(text);
  // Unlike runOutcomes, this does not look at zero counts.
  return parts && headlessShape(*parts);
}

}  // namespace vostrelle::testing
