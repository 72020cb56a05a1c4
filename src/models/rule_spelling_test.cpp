#include "models/rule_spelling.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"
#include "models/easter.h"

namespace vostrelle::models::rules {
namespace {

using easter::EasterDay;
using easter::EasterReckoning;

TEST(RuleSpelling, Rewrite) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"EASTER(WhitSunday)", "Easter(PENTECOST)"},
      {"EASTER(WHIT_SUNDAY)", "Easter(PENTECOST)"},
      {"EASTER(GoodFriday,Orthodox)", "Easter(GOOD_FRIDAY, ORTHODOX)"},
      {"EASTER", "Easter"},
      {"Dawn", "Sunrise(CIVIL)"},
      {"Dusk", "Sunset(CIVIL)"},
      {"MOON(FULL)", "Moon(FULL)"},
      {"MOON", "MOON"},
      {"EASTER()", "Easter()"},
      {"EASTER( Sunday , Western )", "Easter(SUNDAY, WESTERN)"},
      {"EASTER(sunday)", "Easter(sunday)"},
      {"DAY(EASTER(GoodFriday))", "DAY(Easter(GOOD_FRIDAY))"},
      {"FOO(Dawn)", "FOO(Dawn)"},
      {"FOO(EASTER(Sunday))", "FOO(EASTER(Sunday))"},
      {"x (Dawn)", "x (Sunrise(CIVIL))"},
      {"MOONS XEASTER Dawn2", "MOONS XEASTER Dawn2"},
      {"_EASTER -Dawn", "_Easter -Sunrise(CIVIL)"},
      {"Dawn(NAUTICAL)", "Dawn(NAUTICAL)"},
      {"Moon Easter", "Moon Easter"},
      {"EASTER(A(B))", "Easter(A(B))"},
      // Further cases: every unit call, other call names, argument resolution.
      {"WEEK(Dusk) MONTH(EASTER) YEAR(MOON(NEW)) SPAN(Dawn)",
       "WEEK(Sunset(CIVIL)) MONTH(Easter) YEAR(Moon(NEW)) SPAN(Sunrise(CIVIL))"},
      {"day(Dawn)", "day(Dawn)"},  // unit names are case-sensitive
      {"A&B(Dawn) x@y(Dawn)", "A&B(Dawn) x@y(Dawn)"},
      {"\xC3\xA9t\xC3\xA9(Dawn)", "\xC3\xA9t\xC3\xA9(Dawn)"},  // a non-ASCII call name is a name
      {"-(Dawn)", "-(Sunrise(CIVIL))"},
      {"(Dawn)", "(Sunrise(CIVIL))"},
      {"EASTER(Pentecost,,Orthodox )", "Easter(PENTECOST, , ORTHODOX)"},
      {"EASTER(SUNDAY,ORTHODOX,Tuesday)", "Easter(SUNDAY, ORTHODOX, Tuesday)"},
      {"EASTER(Easter Sunday)", "Easter(Easter Sunday)"},  // feast labels are not spellings
      {"EASTER(\xC2\xA0Monday\xE2\x80\x83)", "Easter(MONDAY)"},
      {"MOON()", "Moon()"},
      {"Dawn()", "Dawn()"},
      {"DawnDusk Dawn,Dusk", "DawnDusk Sunrise(CIVIL),Sunset(CIVIL)"},
      {"", ""},
      {"no keywords \xFF\xFE here", "no keywords \xFF\xFE here"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuleSpelling::rewrite(c.before), c.after) << c.before;
}

TEST(RuleSpelling, KeywordRegex) {
  KeywordPattern pattern = RuleSpelling::keywordRegex("A|B");
  EXPECT_EQ(pattern.source(), "(?<![A-Za-z0-9])(A|B)(\\([^()]*\\))?(?![A-Za-z0-9])");
  auto m = pattern.find("xA B(1, 2) A");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->keyword, "B");
  EXPECT_EQ(m->arguments, "(1, 2)");
  EXPECT_EQ(m->start, 3u);
  EXPECT_EQ(m->end, 10u);
  // The text before the start offset still joins a keyword.
  EXPECT_FALSE(pattern.find("xA", 1));
  auto all = pattern.findAll("A(B) B A1 (A)");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].arguments, "(B)");  // the argument list is part of the match, so B in it is not
  EXPECT_EQ(all[1].keyword, "B");
  EXPECT_EQ(all[2].start, 11u);
  EXPECT_THROW(RuleSpelling::keywordRegex("("), ArgumentError);
}

TEST(RuleSpelling, ModerniseAndEasterArgs) {
  EXPECT_EQ(RuleSpelling::modernise("MOON", "(FULL)"), "Moon(FULL)");
  EXPECT_EQ(RuleSpelling::modernise("Dusk", std::nullopt), "Sunset(CIVIL)");
  EXPECT_EQ(RuleSpelling::modernise("Dusk", "(ASTRONOMICAL)"), "Dusk(ASTRONOMICAL)");
  EXPECT_EQ(RuleSpelling::modernise("EASTER", "(Ascension)"), "Easter(ASCENSION)");
  EXPECT_EQ(RuleSpelling::easterArgs(" CorpusChristi "), "CORPUS_CHRISTI");
  EXPECT_EQ(RuleSpelling::easterArgs("CORPUS_CHRISTI"), "CORPUS_CHRISTI");
  EXPECT_EQ(RuleSpelling::easterArgs("Orthodox"), "ORTHODOX");
  EXPECT_EQ(RuleSpelling::easterArgs("WESTERN"), "WESTERN");
  EXPECT_EQ(RuleSpelling::easterArgs(" unknown "), "unknown");
}

TEST(EasterTables, Feasts) {
  struct Case {
    EasterDay day;
    const char* name;
    std::int32_t daysFromEaster;
    const char* label;
    std::vector<std::string_view> ruleTokens;
    std::vector<std::string_view> legacyNames;
  };
  const Case cases[] = {
      {EasterDay::CLEAN_MONDAY, "CLEAN_MONDAY", -48, "Clean Monday", {"CleanMonday"}, {}},
      {EasterDay::SHROVE_TUESDAY, "SHROVE_TUESDAY", -47, "Shrove Tuesday", {"ShroveTuesday"}, {}},
      {EasterDay::ASH_WEDNESDAY, "ASH_WEDNESDAY", -46, "Ash Wednesday", {"AshWednesday"}, {}},
      {EasterDay::MOTHERING_SUNDAY, "MOTHERING_SUNDAY", -21, "Mothering Sunday", {"MotheringSunday"}, {}},
      {EasterDay::PALM_SUNDAY, "PALM_SUNDAY", -7, "Palm Sunday", {"PalmSunday"}, {}},
      {EasterDay::MAUNDY_THURSDAY, "MAUNDY_THURSDAY", -3, "Maundy Thursday", {"MaundyThursday"}, {}},
      {EasterDay::GOOD_FRIDAY, "GOOD_FRIDAY", -2, "Good Friday", {"GoodFriday"}, {}},
      {EasterDay::HOLY_SATURDAY, "HOLY_SATURDAY", -1, "Holy Saturday", {"HolySaturday"}, {}},
      {EasterDay::SUNDAY, "SUNDAY", 0, "Easter Sunday", {"Sunday"}, {}},
      {EasterDay::MONDAY, "MONDAY", 1, "Easter Monday", {"Monday"}, {}},
      {EasterDay::ASCENSION, "ASCENSION", 39, "Ascension Day", {"Ascension"}, {}},
      {EasterDay::PENTECOST, "PENTECOST", 49, "Whit Sunday", {"Pentecost", "WhitSunday"}, {"WHIT_SUNDAY"}},
      {EasterDay::WHIT_MONDAY, "WHIT_MONDAY", 50, "Whit Monday", {"WhitMonday"}, {}},
      {EasterDay::TRINITY_SUNDAY, "TRINITY_SUNDAY", 56, "Trinity Sunday", {"TrinitySunday"}, {}},
      {EasterDay::CORPUS_CHRISTI, "CORPUS_CHRISTI", 60, "Corpus Christi", {"CorpusChristi"}, {}},
  };
  ASSERT_EQ(std::size(cases), enumCount<EasterDay>());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto& info = easter::info(c.day);
    EXPECT_EQ(static_cast<std::size_t>(c.day), i);
    EXPECT_EQ(enumName(c.day), c.name);
    EXPECT_EQ(info.daysFromEaster, c.daysFromEaster) << c.name;
    EXPECT_EQ(info.label, c.label);
    EXPECT_EQ(std::vector<std::string_view>(info.ruleTokens.begin(), info.ruleTokens.end()), c.ruleTokens);
    EXPECT_EQ(std::vector<std::string_view>(info.legacyNames.begin(), info.legacyNames.end()), c.legacyNames);
    // Every spelling of a feast resolves to its name.
    for (auto token : c.ruleTokens) EXPECT_EQ(RuleSpelling::easterArgs(token), c.name);
    for (auto legacy : c.legacyNames) EXPECT_EQ(RuleSpelling::easterArgs(legacy), c.name);
  }
}

TEST(EasterTables, Reckonings) {
  EXPECT_EQ(enumName(EasterReckoning::WESTERN), "WESTERN");
  EXPECT_EQ(enumName(EasterReckoning::ORTHODOX), "ORTHODOX");
  EXPECT_EQ(easter::info(EasterReckoning::WESTERN).label, "Western");
  EXPECT_EQ(easter::info(EasterReckoning::WESTERN).labelPrefix, "");
  EXPECT_EQ(easter::info(EasterReckoning::ORTHODOX).label, "Orthodox");
  EXPECT_EQ(easter::info(EasterReckoning::ORTHODOX).labelPrefix, "Orthodox ");
}

}  // namespace
}  // namespace vostrelle::models::rules
