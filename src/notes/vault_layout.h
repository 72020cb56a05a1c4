// The names the two arrangements of the notes folder share, and the occurrence folders of
// recurring events. In the current arrangement "Events" holds one folder per event, and an
// event's folder holds one occurrence folder per occurrence, named
//   <start> -- <end>[ -- <variant>]    or    <start> -- <weekday>[ -- <variant>]
// with ISO dates (yyyy-mm-dd); the word form stands for an occurrence ending on its start day.
// In the old arrangement "Events" held the buckets "Today", "Past" and "Future", with event
// folders inside them, partly grouped by year (see vault_migration.h).
// Pure functions over names; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/iso_dates.h"

namespace vostrelle::notes {

struct OccurrenceFolder {
  models::Date start;
  models::Date end;  // equal to start for the word form
  std::optional<std::string> variantName;
  friend bool operator==(const OccurrenceFolder&, const OccurrenceFolder&) = default;
  std::string toString() const;
};

class VaultLayout {
 public:
  VaultLayout() = delete;
  static constexpr std::string_view kEvents = "Events";
  static constexpr std::string_view kDaily = "Daily";

  // The occurrence a folder name describes, or none. The end is not compared with the start.
  static std::optional<OccurrenceFolder> occurrenceOf(std::string_view name);
  // "<start> -- <end>", then " -- " and the cleaned variant name when there is one.
  static std::string occurrenceName(const models::Date& start, const models::Date& end,
                                    const std::optional<std::string>& variantName);
};

}  // namespace vostrelle::notes
