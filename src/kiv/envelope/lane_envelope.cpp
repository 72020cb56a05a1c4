#include "kiv/envelope/lane_envelope.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "base/coding.h"
#include "base/errors.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::envelope {

namespace {

std::int32_t parseCanonical(const Bytes& field) {
  const std::string text = decodeUtf8Strict(field);
  const auto refuse = [&] { return ArgumentError("Non-canonical integer field: " + text); };
  if (text.empty() || text.size() > 10) throw refuse();
  if (text.size() > 1 && text[0] == '0') throw refuse();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw refuse();
    value = value * 10 + (c - '0');
  }
  if (value > 2147483647) throw refuse();
  return static_cast<std::int32_t>(value);
}

// An integer's decimal digits as a field: held in place, not on the heap.
class Decimal {
 public:
  explicit Decimal(std::int64_t value)
      : size_(static_cast<std::size_t>(std::to_chars(digits_, digits_ + sizeof digits_, value).ptr -
                                       digits_)) {}
  ByteView bytes() const { return asBytes(std::string_view(digits_, size_)); }

 private:
  char digits_[20];  // "-9223372036854775808"
  std::size_t size_;
};

}  // namespace

LaneEnvelope::LaneEnvelope(std::int32_t version, suite::SuiteId suite, std::string calendarId,
                           std::string lane, std::int32_t seq, std::int32_t epoch, Bytes ciphertext)
    : version_(version),
      suite_(suite),
      calendarId_(std::move(calendarId)),
      lane_(std::move(lane)),
      seq_(seq),
      epoch_(epoch),
      storage_(std::make_shared<const Bytes>(std::move(ciphertext))),
      ciphertext_(*storage_) {}

Bytes LaneEnvelope::associatedData() const {
  return FrameWriter()
      .putBytes(Decimal(version_).bytes())
      .putBytes(Decimal(suite_.value()).bytes())
      .putBytes(asBytes(calendarId_))
      .putBytes(asBytes(lane_))
      .putBytes(Decimal(seq_).bytes())
      .putBytes(Decimal(epoch_).bytes())
      .toByteArray();
}

Bytes LaneEnvelope::serialise() const {
  Bytes out = associatedData();
  const auto length = fixed32(static_cast<std::uint32_t>(ciphertext_.size()));
  out.reserve(out.size() + 4 + ciphertext_.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), ciphertext_.begin(), ciphertext_.end());
  return out;
}

std::size_t LaneEnvelope::serialisedSize() const {
  // The six fields of `associatedData`, each after its 4-byte length, then the ciphertext's.
  return 6 * 4 + Decimal(version_).bytes().size() + Decimal(suite_.value()).bytes().size() +
         calendarId_.size() + lane_.size() + Decimal(seq_).bytes().size() + Decimal(epoch_).bytes().size() +
         4 + ciphertext_.size();
}

LaneEnvelope::LaneEnvelope(std::int32_t version, suite::SuiteId suite, std::string calendarId,
                           std::string lane, std::int32_t seq, std::int32_t epoch,
                           std::shared_ptr<const Bytes> storage, ByteView ciphertext)
    : version_(version),
      suite_(suite),
      calendarId_(std::move(calendarId)),
      lane_(std::move(lane)),
      seq_(seq),
      epoch_(epoch),
      storage_(std::move(storage)),
      ciphertext_(ciphertext) {}

LaneEnvelope LaneEnvelope::deserialise(ByteView bytes, const suite::SuiteResolver& resolver) {
  return read(bytes, nullptr, resolver);
}

LaneEnvelope LaneEnvelope::deserialise(std::shared_ptr<const Bytes> bytes,
                                       const suite::SuiteResolver& resolver) {
  if (!bytes) throw ArgumentError("An envelope needs its bytes");
  const ByteView view(*bytes);
  return read(view, std::move(bytes), resolver);
}

LaneEnvelope LaneEnvelope::deserialiseHeld(std::shared_ptr<const Bytes> bytes,
                                           const suite::SuiteResolver& resolver) {
  if (!bytes) throw ArgumentError("An envelope needs its bytes");
  const ByteView view(*bytes);
  return read(view, std::move(bytes), resolver, std::numeric_limits<std::size_t>::max());
}

LaneEnvelope LaneEnvelope::deserialiseOlder(ByteView bytes, const suite::SuiteResolver& resolver) {
  return read(bytes, nullptr, resolver, kMaxOlderSize);
}

// Reads the envelope from `bytes`; with `storage` (which holds `bytes`) the ciphertext stays
// in place, without it the ciphertext is copied. No more than `limit` bytes are read.
LaneEnvelope LaneEnvelope::read(ByteView bytes, std::shared_ptr<const Bytes> storage,
                                const suite::SuiteResolver& resolver, std::size_t limit) {
  if (bytes.size() > limit) {
    throw ArgumentError("Envelope of " + std::to_string(bytes.size()) + " bytes exceeds the " +
                        std::to_string(limit) + "-byte limit");
  }
  FrameReader reader(bytes);
  const std::int32_t version = parseCanonical(reader.readBytes(kMaxIntegerField));
  if (version != kVersion) throw ArgumentError("Unsupported envelope version " + std::to_string(version));
  const std::int32_t suiteNumber = parseCanonical(reader.readBytes(kMaxIntegerField));
  if (suiteNumber >= 65536) throw ArgumentError("Suite id out of range: " + std::to_string(suiteNumber));
  const suite::SuiteId suite(static_cast<std::uint16_t>(suiteNumber));
  if (!resolver.contains(suite)) throw ArgumentError("Unknown suite " + std::to_string(suiteNumber));
  std::string calendarId = decodeUtf8Strict(reader.readBytes(kMaxTextField));
  std::string lane = decodeUtf8Strict(reader.readBytes(kMaxTextField));
  const std::int32_t seq = parseCanonical(reader.readBytes(kMaxIntegerField));
  const std::int32_t epoch = parseCanonical(reader.readBytes(kMaxIntegerField));
  const ByteView ciphertext = reader.readView(kUnboundedField);
  reader.requireEnd();
  if (storage) {
    return LaneEnvelope(version, suite, std::move(calendarId), std::move(lane), seq, epoch,
                        std::move(storage), ciphertext);
  }
  return LaneEnvelope(version, suite, std::move(calendarId), std::move(lane), seq, epoch,
                      Bytes(ciphertext.begin(), ciphertext.end()));
}

Bytes LaneEnvelope::openWithoutReplayProtection(const CryptoProvider& provider, const EpochKeys& keys,
                                                const ProtocolNamespace& ns,
                                                const suite::SuiteResolver& resolver) const {
  const auto key = keys.get(epoch_);
  if (!key) {
    throw CryptoException("No key for epoch " + std::to_string(epoch_) +
                          ": this device was added after that rotation");
  }
  const suite::ProtocolSuite& suite = resolver.require(suite_);
  return suite.aead().open(provider, *key, ciphertext_, associatedData(), ns);
}

}  // namespace vostrelle::kiv::envelope
