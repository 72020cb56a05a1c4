// The protocol's log tags. Only membership verification and fork resolution log (under
// MEMBERSHIP); the other entries are kept for the layers that share the table.
#pragma once

#include <string_view>

#include "diagnostics/diagnostics.h"

namespace vostrelle::kiv {

class KivTag final : public diagnostics::LogTag {
 public:
  static const KivTag PAIRING;
  static const KivTag INVITE;
  static const KivTag ENVELOPE;
  static const KivTag MEMBERSHIP;
  static const KivTag FRESHNESS;
  static const KivTag STORAGE;

  std::string_view tag() const override { return tag_; }
  std::string_view name() const { return name_; }
  int ordinal() const { return ordinal_; }
  bool operator==(const KivTag& other) const { return ordinal_ == other.ordinal_; }

 private:
  constexpr KivTag(int ordinal, std::string_view name, std::string_view tag)
      : ordinal_(ordinal), name_(name), tag_(tag) {}
  int ordinal_;
  std::string_view name_;
  std::string_view tag_;
};

inline const KivTag KivTag::PAIRING{0, "PAIRING", "KivPairing"};
inline const KivTag KivTag::INVITE{1, "INVITE", "KivInvite"};
inline const KivTag KivTag::ENVELOPE{2, "ENVELOPE", "KivEnvelope"};
inline const KivTag KivTag::MEMBERSHIP{3, "MEMBERSHIP", "KivMembership"};
inline const KivTag KivTag::FRESHNESS{4, "FRESHNESS", "KivFreshness"};
inline const KivTag KivTag::STORAGE{5, "STORAGE", "KivStorage"};

}  // namespace vostrelle::kiv
