// A context key wrapped for each recipient: per recipient a KEM encapsulation to its KEM key,
// a wrap key derived from the shared secret (HKDF-SHA256, no salt, info = namespaced
// "v2/member-key-wrap" || suite id big-endian), and the key sealed under it with the
// recipient's serialised identity as associated data.
//
// Blob: one entry per recipient, in the order given, no header or count; at most 1 MiB.
//   frame(member id: lowercase hex of the signing key, UTF-8)
//   || frame(KEM ciphertext) || frame(sealed 32-byte key)
// For suite 1 an entry is 5188 bytes and a blob holds at most 202 of them.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_identity.h"
#include "kiv/identity/device_keys.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::membership {

class WrappedKeys {
 public:
  static constexpr std::size_t kBudget = 1'048'576;
  static constexpr std::size_t kContextKeySize = 32;

  struct Copy {
    std::string memberId;
    Bytes kemCiphertext;
    Bytes sealedKey;
  };

  static std::size_t maxRecipients(const suite::ProtocolSuite& suite, std::size_t budget = kBudget);
  // ArgumentError for a bad key size, duplicate or too many recipients.
  static Bytes wrapFor(const CryptoProvider& provider, const suite::ProtocolSuite& suite,
                       const std::vector<identity::DeviceIdentity>& recipients, ByteView contextKey,
                       const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());
  // The context key, or nothing for any failure (not a recipient, malformed, forged).
  static std::optional<SecretBytes> unwrapFor(
      const CryptoProvider& provider, const suite::ProtocolSuite& suite, ByteView blob,
      const identity::DeviceKeys& ownKeys,
      const ProtocolNamespace& ns = ProtocolNamespace::defaultNamespace());
  static std::optional<std::vector<std::string>> recipientsOrNull(const suite::ProtocolSuite& suite,
                                                                  ByteView blob);
  // ArgumentError for any malformed blob.
  static std::vector<Copy> parse(const suite::ProtocolSuite& suite, ByteView blob);
  static SecretBytes wrapKey(const CryptoProvider& provider, const suite::ProtocolSuite& suite,
                             ByteView sharedSecret, const ProtocolNamespace& ns);
};

// The member id of a signing public key: its lowercase hexadecimal text.
std::string memberId(ByteView signingKey);

}  // namespace vostrelle::kiv::membership
