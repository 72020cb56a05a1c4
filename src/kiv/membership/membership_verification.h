// The verdict of walking a membership log, and the membership state between two entries.
// A rule violation is a verdict (Invalid), never an error. Values: equality over every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::membership {

struct Valid {
  std::set<std::string> activeMembers;
  bool operator==(const Valid&) const = default;
  std::string toString() const;
};

struct Invalid {
  std::string reason;
  std::int32_t entryIndex;
  bool operator==(const Invalid&) const = default;
  std::string toString() const;
};

using MembershipVerification = std::variant<Valid, Invalid>;

std::string toString(const MembershipVerification& verification);
// "[" + the ids joined by ", " + "]": the text form of a set of member ids.
std::string formatIds(const std::set<std::string>& ids);
inline bool isValid(const MembershipVerification& verification) {
  return std::holds_alternative<Valid>(verification);
}

// Immutable once built; remembered states are shared between walks without copying.
struct WalkState {
  std::set<std::string> members;
  std::map<std::string, Bytes> identities;  // member id -> serialised DeviceIdentity
  Bytes head;
  std::int32_t epoch = 0;
  std::int32_t rulesVersion = 1;
  suite::SuiteId suite{suite::SuiteId::SUITE_1};
  bool revocationPending = false;

  bool operator==(const WalkState&) const = default;
};

}  // namespace vostrelle::kiv::membership

template <>
struct std::hash<vostrelle::kiv::membership::Valid> {
  std::size_t operator()(const vostrelle::kiv::membership::Valid& v) const noexcept {
    std::size_t sum = 0;
    for (const auto& id : v.activeMembers) sum += std::hash<std::string>{}(id);
    return sum;
  }
};

template <>
struct std::hash<vostrelle::kiv::membership::Invalid> {
  std::size_t operator()(const vostrelle::kiv::membership::Invalid& v) const noexcept {
    return std::hash<std::string>{}(v.reason) * 31 + static_cast<std::size_t>(v.entryIndex);
  }
};
