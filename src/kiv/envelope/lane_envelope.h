// One sealed payload at one position of one lane of a shared calendar.
//
// Wire form: seven frames, nothing before, between or after them; at most 16 MiB in all.
//   1 version  canonical decimal text, always "3"
//   2 suite    canonical decimal text ("1")
//   3 calendarId  UTF-8, at most 1024 bytes
//   4 lane        UTF-8, at most 1024 bytes
//   5 seq      canonical decimal text
//   6 epoch    canonical decimal text
//   7 ciphertext  the payload sealed with the suite's AEAD
// The associated data of the seal is frames 1 to 6. Canonical decimal text is the shortest
// rendering of 0 to 2147483647: digits only, no sign, no leading zero.
//
// Immutable; shared freely. Opening does not guard against replay (see FreshnessStore).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/envelope/epoch_keys.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/protocol_suite.h"
#include "kiv/suite/suite_registry.h"

namespace vostrelle::kiv::envelope {

class LaneEnvelope {
 public:
  static constexpr std::int32_t kVersion = 3;
  static constexpr std::size_t kMaxSize = 16'777'216;
  // The largest envelope read from outside this device (`deserialiseOlder`). Everything this
  // system seals is at most kMaxSize, but an older version sealed some over it (it sealed without
  // looking); they are read up to this size, so that their lanes go on past them. Whoever serves
  // one makes its reader hold it whole, so the bound is what one answer of the relay may already
  // make a device hold: 64 MiB, with the 4-byte length that frames the envelope.
  static constexpr std::size_t kMaxOlderSize = (std::size_t{64} << 20) - 4;
  static constexpr std::int32_t kMaxTextField = 1024;
  static constexpr std::int32_t kMaxIntegerField = 10;

  LaneEnvelope(std::int32_t version, suite::SuiteId suite, std::string calendarId, std::string lane,
               std::int32_t seq, std::int32_t epoch, Bytes ciphertext);

  std::int32_t version() const { return version_; }
  suite::SuiteId suite() const { return suite_; }
  const std::string& calendarId() const { return calendarId_; }
  const std::string& lane() const { return lane_; }
  std::int32_t seq() const { return seq_; }
  std::int32_t epoch() const { return epoch_; }
  ByteView ciphertext() const { return ciphertext_; }

  Bytes serialise() const;
  // The size of `serialise`'s bytes.
  std::size_t serialisedSize() const;
  Bytes associatedData() const;

  // ArgumentError for any malformed envelope. Copies the ciphertext out of `bytes`.
  static LaneEnvelope deserialise(ByteView bytes,
                                  const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance());
  // The same reader over a shared buffer: the envelope keeps the buffer and reads its
  // ciphertext in place, so a large envelope is never copied.
  static LaneEnvelope deserialise(std::shared_ptr<const Bytes> bytes,
                                  const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance());

  // The same reader over an envelope this device already holds in storage of its own, which a
  // reader elsewhere authenticated when it was stored: without the size limit, so that an
  // envelope an older version sealed over it (it sealed without looking) still reads back.
  // Every other check is `deserialise`'s.
  static LaneEnvelope deserialiseHeld(
      std::shared_ptr<const Bytes> bytes,
      const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance());

  // The same reader with kMaxOlderSize in place of kMaxSize, for an envelope from outside that
  // an older version may have sealed over kMaxSize. Copies the ciphertext out of `bytes`.
  static LaneEnvelope deserialiseOlder(
      ByteView bytes, const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance());

  // CryptoException for a missing epoch key or a payload that does not authenticate.
  Bytes openWithoutReplayProtection(
      const CryptoProvider& provider, const EpochKeys& keys,
      const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace(),
      const suite::SuiteResolver& resolver = suite::SuiteRegistry::instance()) const;

 private:
  std::int32_t version_;
  suite::SuiteId suite_;
  std::string calendarId_;
  std::string lane_;
  std::int32_t seq_;
  std::int32_t epoch_;
  LaneEnvelope(std::int32_t version, suite::SuiteId suite, std::string calendarId, std::string lane,
               std::int32_t seq, std::int32_t epoch, std::shared_ptr<const Bytes> storage,
               ByteView ciphertext);

  static LaneEnvelope read(ByteView bytes, std::shared_ptr<const Bytes> storage,
                           const suite::SuiteResolver& resolver, std::size_t limit = kMaxSize);

  std::shared_ptr<const Bytes> storage_;  // owns the bytes that ciphertext_ views
  ByteView ciphertext_;
};

}  // namespace vostrelle::kiv::envelope
