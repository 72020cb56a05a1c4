#include <gtest/gtest.h>

#include "base/test_support.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/envelope/lane_envelope.h"

namespace vostrelle::kiv::envelope {
namespace {

using suite::SuiteId;

const EpochKeys& keys() {
  static const EpochKeys instance({{5, SecretBytes(32, 5)}, {6, SecretBytes(32, 6)}});
  return instance;
}

// What the sync engine does: seal over the associated data of the envelope's other fields.
LaneEnvelope sealed(const std::string& calendar, const std::string& lane, std::int32_t seq,
                    std::int32_t epoch, const Bytes& plaintext) {
  const LaneEnvelope header(3, SuiteId::SUITE_1, calendar, lane, seq, epoch, {});
  const Bytes ciphertext =
      suite::Suite1::instance().aead().seal(provider(), *keys().get(epoch), plaintext,
                                            header.associatedData(), ProtocolNamespace::defaultNamespace());
  return LaneEnvelope(3, SuiteId::SUITE_1, calendar, lane, seq, epoch, ciphertext);
}

TEST(LaneEnvelopeOpenTest, OpensWithTheKeyOfItsEpoch) {
  const LaneEnvelope envelope = sealed("cal", "device-a", 3, 6, toBytes("operation"));
  const LaneEnvelope read = LaneEnvelope::deserialise(envelope.serialise());
  EXPECT_EQ(read.openWithoutReplayProtection(provider(), keys()), toBytes("operation"));
}

TEST(LaneEnvelopeOpenTest, AMissingEpochKeyIsACryptoFailure) {
  const LaneEnvelope envelope(3, SuiteId::SUITE_1, "cal", "device-a", 0, 4, Bytes(56, 0));
  EXPECT_EQ(test::errorMessageOf<CryptoException>(
                [&] { envelope.openWithoutReplayProtection(provider(), keys()); }),
            "No key for epoch 4: this device was added after that rotation");
}

TEST(LaneEnvelopeOpenTest, AMovedEnvelopeNoLongerOpens) {
  const LaneEnvelope e = sealed("cal", "device-a", 3, 5, toBytes("operation"));
  const Bytes ct(e.ciphertext().begin(), e.ciphertext().end());
  const LaneEnvelope moved[] = {
      LaneEnvelope(3, SuiteId::SUITE_1, "other", e.lane(), e.seq(), e.epoch(), ct),
      LaneEnvelope(3, SuiteId::SUITE_1, e.calendarId(), "device-b", e.seq(), e.epoch(), ct),
      LaneEnvelope(3, SuiteId::SUITE_1, e.calendarId(), e.lane(), 4, e.epoch(), ct),
      LaneEnvelope(3, SuiteId::SUITE_1, e.calendarId(), e.lane(), e.seq(), 6, ct),
  };
  for (const auto& m : moved)
    EXPECT_THROW(m.openWithoutReplayProtection(provider(), keys()), CryptoException);
  const LaneEnvelope unknownSuite(3, SuiteId(2), e.calendarId(), e.lane(), e.seq(), e.epoch(), ct);
  EXPECT_THROW(unknownSuite.openWithoutReplayProtection(provider(), keys()),
               suite::UnsupportedSuiteException);
}

}  // namespace
}  // namespace vostrelle::kiv::envelope
