#include "sharing/sync/seals.h"

#include "base/coding.h"
#include "base/errors.h"
#include "kiv/crypto/crypto_exception.h"
#include "kiv/membership/wrapped_keys.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/suite_registry.h"

namespace vostrelle::sharing::sync {

Bytes CalendarSeal::aad(std::string_view calendarId, std::string_view author, std::int32_t keyVersion) {
  std::string out(kLabel);
  out.append(calendarId).append(1, '\0').append(author).append(1, '\0').append(std::to_string(keyVersion));
  return toBytes(out);
}

SecretBytes CalendarSeal::derive(const kiv::CryptoProvider& crypto, ByteView calendarKey) {
  return crypto.hkdfSha256(calendarKey, std::nullopt, asBytes(kLabel), 32);
}

bool CalendarSeal::recognises(ByteView payload) noexcept {
  return payload.size() >= kHeaderLength + 1 && payload[0] == kKind;
}

std::int32_t CalendarSeal::keyVersionOf(ByteView seal) {
  return static_cast<std::int32_t>(getFixed32(seal, 2));
}

Bytes CalendarSeal::seal(const kiv::CryptoProvider& crypto, ByteView calendarKey, std::int32_t keyVersion,
                         std::string_view calendarId, std::string_view author, ByteView plaintext) {
  const SecretBytes nonce = crypto.randomBytes(kNonceLength);
  const SecretBytes key = derive(crypto, calendarKey);
  const Bytes sealed = crypto.aes256GcmSeal(key, nonce, plaintext, aad(calendarId, author, keyVersion));
  Bytes out{kKind, kFormatVersion};
  putFixed32(out, static_cast<std::uint32_t>(keyVersion));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Bytes CalendarSeal::open(const kiv::CryptoProvider& crypto, ByteView calendarKey, std::string_view calendarId,
                         std::string_view author, ByteView seal) {
  return openDerived(crypto, derive(crypto, calendarKey), calendarId, author, seal);
}

Bytes CalendarSeal::openDerived(const kiv::CryptoProvider& crypto, ByteView derivedKey,
                                std::string_view calendarId, std::string_view author, ByteView seal) {
  if (!recognises(seal) || seal[1] != kFormatVersion) {
    throw kiv::CryptoException("Not a calendar seal this build reads");
  }
  return crypto.aes256GcmOpen(derivedKey, seal.subspan(6, kNonceLength), seal.subspan(kHeaderLength),
                              aad(calendarId, author, keyVersionOf(seal)));
}

Bytes EventSeal::aad(std::string_view calendarId, std::string_view author) {
  std::string out(kLabel);
  out.append(calendarId).append(1, '\0').append(author);
  return toBytes(out);
}

bool EventSeal::recognises(ByteView payload) noexcept {
  return payload.size() >= kHeaderLength + 1 && payload[0] == kKind;
}

Bytes EventSeal::seal(const kiv::CryptoProvider& crypto,
                      const std::vector<kiv::identity::DeviceIdentity>& readers, std::string_view calendarId,
                      std::string_view author, ByteView plaintext) {
  if (readers.empty()) throw ArgumentError("An event sealed for nobody");
  const SecretBytes eventKey = crypto.randomBytes(32);
  const auto& suite = kiv::suite::SuiteRegistry::instance().require(readers.front().suite());
  const Bytes wrapped = kiv::membership::WrappedKeys::wrapFor(crypto, suite, readers, eventKey,
                                                              kiv::ProtocolNamespace::defaultNamespace());
  const SecretBytes nonce = crypto.randomBytes(kNonceLength);
  const Bytes sealed = crypto.aes256GcmSeal(eventKey, nonce, plaintext, aad(calendarId, author));
  Bytes out{kKind, kFormatVersion};
  putFixed32(out, static_cast<std::uint32_t>(wrapped.size()));
  out.insert(out.end(), wrapped.begin(), wrapped.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::size_t EventSeal::wrappedLength(ByteView seal) {
  if (seal.size() < kHeaderLength + 1 || seal[0] != kKind || seal[1] != kFormatVersion) {
    throw kiv::CryptoException("Not an event seal this build reads");
  }
  const std::uint32_t length = getFixed32(seal, 2);
  if ((length & 0x80000000u) != 0 || seal.size() < kHeaderLength + kNonceLength ||
      seal.size() - kHeaderLength - kNonceLength < length) {
    throw kiv::CryptoException("A truncated event seal");
  }
  return length;
}

std::optional<Bytes> EventSeal::open(const kiv::CryptoProvider& crypto,
                                     const kiv::identity::DeviceKeys& ownKeys, std::string_view calendarId,
                                     std::string_view author, ByteView seal) {
  const std::size_t w = wrappedLength(seal);
  const auto& suite = kiv::suite::SuiteRegistry::instance().require(ownKeys.identity().suite());
  const auto eventKey = kiv::membership::WrappedKeys::unwrapFor(
      crypto, suite, seal.subspan(kHeaderLength, w), ownKeys, kiv::ProtocolNamespace::defaultNamespace());
  if (!eventKey) return std::nullopt;
  return crypto.aes256GcmOpen(*eventKey, seal.subspan(kHeaderLength + w, kNonceLength),
                              seal.subspan(kHeaderLength + w + kNonceLength), aad(calendarId, author));
}

std::set<std::string> EventSeal::readersOf(ByteView seal, const kiv::identity::DeviceIdentity& identity) {
  try {
    const std::size_t w = wrappedLength(seal);
    const auto& suite = kiv::suite::SuiteRegistry::instance().require(identity.suite());
    std::set<std::string> out;
    for (const auto& copy : kiv::membership::WrappedKeys::parse(suite, seal.subspan(kHeaderLength, w))) {
      out.insert(copy.memberId);
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace vostrelle::sharing::sync
