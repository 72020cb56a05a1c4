/*
 * Table tests of which folder names `occurrenceOf` accepts, and round trips through
 * `occurrenceName`, including sanitised and blank variants and `toString`.
 */
#include "notes/vault_layout.h"

#include <gtest/gtest.h>

namespace vostrelle::notes {
namespace {

models::Date day(int y, unsigned m, unsigned d) {
  return models::Date(y, m, d);
}

TEST(VaultLayout, OccurrenceNames) {
  struct Case {
    std::string name;
    std::optional<OccurrenceFolder> occurrence;
  };
  // Any ASCII letters count as the word ("X"), an end before the start is accepted, and 2024-02-29
  // is valid while 2023-02-29 fails only at date parsing.
  const std::vector<Case> cases = {
      {"2024-03-05 -- Tuesday", OccurrenceFolder{day(2024, 3, 5), day(2024, 3, 5), std::nullopt}},
      {"2024-03-05 -- X", OccurrenceFolder{day(2024, 3, 5), day(2024, 3, 5), std::nullopt}},
      {"2024-03-05 -- 2024-03-07 -- Evening", OccurrenceFolder{day(2024, 3, 5), day(2024, 3, 7), "Evening"}},
      {"2024-03-05 -- Tuesday -- A -- B", OccurrenceFolder{day(2024, 3, 5), day(2024, 3, 5), "A -- B"}},
      {"2024-02-29 -- Thursday", OccurrenceFolder{day(2024, 2, 29), day(2024, 2, 29), std::nullopt}},
      {"2024-03-05 -- 2024-03-01", OccurrenceFolder{day(2024, 3, 5), day(2024, 3, 1), std::nullopt}},
      {"2024-03-05 -- Tuesday -- ", std::nullopt},
      {"2024-03-05 --  Tuesday", std::nullopt},
      {"2024-03-05 -- Tue5", std::nullopt},
      {"2024-3-5 -- Tuesday", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2023-02-29 -- Wednesday", std::nullopt},
      {"2024-13-01 -- Monday", std::nullopt},
      {"2024-03-05 -- 2024-02-30", std::nullopt},
      {"2024-03-05 -- Tuesday -- a\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VaultLayout::occurrenceOf(c.name), c.occurrence) << c.name;
}

TEST(VaultLayout, WritesNamesThatReadBack) {
  auto named = VaultLayout::occurrenceName(day(2024, 3, 5), day(2024, 3, 7), "Late: shift");
  // Sanitising turned ':' into '_', and the name still reads back with its end date.
  EXPECT_EQ(named, "2024-03-05 -- 2024-03-07 -- Late_ shift");
  EXPECT_EQ(VaultLayout::occurrenceOf(named)->end, day(2024, 3, 7));
  EXPECT_EQ(VaultLayout::occurrenceName(day(2024, 3, 5), day(2024, 3, 7), std::nullopt),
            "2024-03-05 -- 2024-03-07");
  auto blank = VaultLayout::occurrenceName(day(2024, 3, 5), day(2024, 3, 7), "   ");
  // A variant of blanks sanitises to empty, leaving a trailing separator, so the written name does
  // not read back.
  EXPECT_EQ(blank, "2024-03-05 -- 2024-03-07 -- ");
  EXPECT_EQ(VaultLayout::occurrenceOf(blank), std::nullopt);
  EXPECT_EQ(OccurrenceFolder({day(2024, 3, 5), day(2024, 3, 5), std::nullopt}).toString(),
            "OccurrenceFolder(start=2024-03-05, end=2024-03-05, variantName=null)");
}

}  // namespace
}  // namespace vostrelle::notes
