// The two inner seals that narrow who can read a change inside its lane envelope.
//
// Calendar seal: the change sealed under the authoring device's calendar key of one version,
// which other devices receive through grants.
//   0     1  0xC1
//   1     1  0x01 format version
//   2     4  key version, unsigned 32-bit big-endian
//   6    12  nonce, random
//   18 rest  AES-256-GCM ciphertext and 16-byte tag
//   key  = HKDF-SHA256(calendar key, no salt, info = label, 32 bytes)
//   aad  = label || calendar id || 0x00 || author device id || 0x00 || key version in decimal
//
// Event seal: the change sealed for a chosen list of reader devices.
//   0     1  0xC2
//   1     1  0x01 format version
//   2     4  length W of the wrapped-keys block, big-endian, top bit 0
//   6     W  WrappedKeys blob of the 32-byte event key, one entry per reader
//   6+W  12  nonce, random
//   18+W rest AES-256-GCM ciphertext and tag under the event key
//   aad  = label || calendar id || 0x00 || author device id
//
// A payload beginning with neither kind byte is plain change JSON.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_identity.h"
#include "kiv/identity/device_keys.h"

namespace vostrelle::sharing::sync {

class CalendarSeal {
 public:
  static constexpr std::string_view kLabel = "vostrelle/calendar-seal/v1";
  static constexpr std::uint8_t kKind = 0xC1;
  static constexpr std::uint8_t kFormatVersion = 0x01;
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kHeaderLength = 18;

  static Bytes aad(std::string_view calendarId, std::string_view author, std::int32_t keyVersion);
  // The AEAD key of one calendar key.
  static SecretBytes derive(const kiv::CryptoProvider& crypto, ByteView calendarKey);

  // Whether `payload` is taken for a calendar seal: at least 19 bytes beginning 0xC1.
  static bool recognises(ByteView payload) noexcept;
  // The key version of bytes 2 to 5, as the signed number keys are looked up by; IndexError
  // when the bytes end before that (callers ask `recognises` first).
  static std::int32_t keyVersionOf(ByteView seal);

  static Bytes seal(const kiv::CryptoProvider& crypto, ByteView calendarKey, std::int32_t keyVersion,
                    std::string_view calendarId, std::string_view author, ByteView plaintext);
  // CryptoException "Not a calendar seal this build reads" for another format version, or
  // when the seal does not authenticate.
  static Bytes open(const kiv::CryptoProvider& crypto, ByteView calendarKey, std::string_view calendarId,
                    std::string_view author, ByteView seal);
  // `open` with the AEAD key already derived from the calendar key.
  static Bytes openDerived(const kiv::CryptoProvider& crypto, ByteView derivedKey,
                           std::string_view calendarId, std::string_view author, ByteView seal);
};

class EventSeal {
 public:
  static constexpr std::string_view kLabel = "vostrelle/event-seal/v1";
  static constexpr std::uint8_t kKind = 0xC2;
  static constexpr std::uint8_t kFormatVersion = 0x01;
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kHeaderLength = 6;

  static Bytes aad(std::string_view calendarId, std::string_view author);
  // At least 7 bytes beginning 0xC2.
  static bool recognises(ByteView payload) noexcept;

  // ArgumentError "An event sealed for nobody" for no readers; errors of wrapping pass on.
  static Bytes seal(const kiv::CryptoProvider& crypto,
                    const std::vector<kiv::identity::DeviceIdentity>& readers, std::string_view calendarId,
                    std::string_view author, ByteView plaintext);
  // W. CryptoException "Not an event seal this build reads" or "A truncated event seal".
  static std::size_t wrappedLength(ByteView seal);
  // The change's JSON, or nothing when `ownKeys` is no reader. CryptoException for a
  // malformed seal or one that does not authenticate.
  static std::optional<Bytes> open(const kiv::CryptoProvider& crypto,
                                   const kiv::identity::DeviceKeys& ownKeys, std::string_view calendarId,
                                   std::string_view author, ByteView seal);
  // Member ids of the readers; empty for anything malformed.
  static std::set<std::string> readersOf(ByteView seal, const kiv::identity::DeviceIdentity& identity);
};

}  // namespace vostrelle::sharing::sync
