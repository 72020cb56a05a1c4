// Suite 1, "KIV_HYBRID_2026" (X-Wing, the Ed25519 + ML-DSA-65 hybrid signature, the Cascade),
// and SuiteRegistry, the resolver of every suite the system knows. Both are created once,
// thread-safely, on first use, and never change.
#pragma once

#include <map>
#include <string_view>

#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::suite {

class Suite1 final : public ProtocolSuite {
 public:
  static constexpr std::string_view kName = "KIV_HYBRID_2026";
  static const Suite1& instance();

  const SuiteAead& aead() const override;
  SuiteId id() const override { return SuiteId::SUITE_1; }
  const SuiteKem& kem() const override;
  const SuiteSignature& signature() const override;

 private:
  Suite1() = default;
};

class SuiteRegistry final : public SuiteResolver {
 public:
  static const SuiteRegistry& instance();

  bool contains(SuiteId id) const override;
  const ProtocolSuite& require(SuiteId id) const override;

 private:
  SuiteRegistry();
  std::map<SuiteId, const ProtocolSuite*> suites_;
};

}  // namespace vostrelle::kiv::suite
