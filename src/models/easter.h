// The movable feasts that the rule language counts from Easter Sunday, and the two ways of
// reckoning Easter. Data only: no Easter date is computed anywhere in this system.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "models/enum_names.h"

namespace vostrelle::models::rules::easter {

enum class EasterDay {
  CLEAN_MONDAY,
  SHROVE_TUESDAY,
  ASH_WEDNESDAY,
  MOTHERING_SUNDAY,
  PALM_SUNDAY,
  MAUNDY_THURSDAY,
  GOOD_FRIDAY,
  HOLY_SATURDAY,
  SUNDAY,
  MONDAY,
  ASCENSION,
  PENTECOST,
  WHIT_MONDAY,
  TRINITY_SUNDAY,
  CORPUS_CHRISTI
};

enum class EasterReckoning { WESTERN, ORTHODOX };

struct EasterDayInfo {
  std::int32_t daysFromEaster;  // negative before Easter Sunday
  std::string_view label;
  std::span<const std::string_view> ruleTokens;   // spellings in the rule language
  std::span<const std::string_view> legacyNames;  // older spellings
};

struct EasterReckoningInfo {
  std::string_view label;
  std::string_view labelPrefix;
};

const EasterDayInfo& info(EasterDay day);
const EasterReckoningInfo& info(EasterReckoning reckoning);

}  // namespace vostrelle::models::rules::easter

namespace vostrelle::models {

template <>
struct EnumNames<rules::easter::EasterDay> {
  static constexpr std::array<std::string_view, 15> names = {
      "CLEAN_MONDAY",    "SHROVE_TUESDAY", "ASH_WEDNESDAY", "MOTHERING_SUNDAY", "PALM_SUNDAY",
      "MAUNDY_THURSDAY", "GOOD_FRIDAY",    "HOLY_SATURDAY", "SUNDAY",           "MONDAY",
      "ASCENSION",       "PENTECOST",      "WHIT_MONDAY",   "TRINITY_SUNDAY",   "CORPUS_CHRISTI"};
};

template <>
struct EnumNames<rules::easter::EasterReckoning> {
  static constexpr std::array<std::string_view, 2> names = {"WESTERN", "ORTHODOX"};
};

}  // namespace vostrelle::models
