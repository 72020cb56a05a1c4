#include "models/easter.h"

namespace vostrelle::models::rules::easter {

namespace {

using Names = std::array<std::string_view, 1>;
using Names2 = std::array<std::string_view, 2>;

constexpr Names cleanMonday{"CleanMonday"}, shroveTuesday{"ShroveTuesday"}, ashWednesday{"AshWednesday"},
    motheringSunday{"MotheringSunday"}, palmSunday{"PalmSunday"}, maundyThursday{"MaundyThursday"},
    goodFriday{"GoodFriday"}, holySaturday{"HolySaturday"}, sunday{"Sunday"}, monday{"Monday"},
    ascension{"Ascension"}, whitMonday{"WhitMonday"}, trinitySunday{"TrinitySunday"},
    corpusChristi{"CorpusChristi"}, whitSundayLegacy{"WHIT_SUNDAY"};
constexpr Names2 pentecost{"Pentecost", "WhitSunday"};

constexpr std::span<const std::string_view> none{};

const std::array<EasterDayInfo, 15> days = {{
    {-48, "Clean Monday", cleanMonday, none},
    {-47, "Shrove Tuesday", shroveTuesday, none},
    {-46, "Ash Wednesday", ashWednesday, none},
    {-21, "Mothering Sunday", motheringSunday, none},
    {-7, "Palm Sunday", palmSunday, none},
    {-3, "Maundy Thursday", maundyThursday, none},
    {-2, "Good Friday", goodFriday, none},
    {-1, "Holy Saturday", holySaturday, none},
    {0, "Easter Sunday", sunday, none},
    {1, "Easter Monday", monday, none},
    {39, "Ascension Day", ascension, none},
    {49, "Whit Sunday", pentecost, whitSundayLegacy},
    {50, "Whit Monday", whitMonday, none},
    {56, "Trinity Sunday", trinitySunday, none},
    {60, "Corpus Christi", corpusChristi, none},
}};

const std::array<EasterReckoningInfo, 2> reckonings = {{
    {"Western", ""},
    {"Orthodox", "Orthodox "},
}};

}  // namespace

const EasterDayInfo& info(EasterDay day) {
  enumName(day);  // refuses a value that is no entry
  return days[static_cast<std::size_t>(day)];
}

const EasterReckoningInfo& info(EasterReckoning reckoning) {
  enumName(reckoning);
  return reckonings[static_cast<std::size_t>(reckoning)];
}

}  // namespace vostrelle::models::rules::easter
