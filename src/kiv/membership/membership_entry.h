// One signed entry of a membership log.
//
// Unsigned bytes (signed, and hashed with the signature appended):
//   frame(namespaced "v2/membership") || frame(previousHash) || op code (raw byte)
//   || frame(subject identity) || frame(wrappedKeys, empty when absent) || frame(signerKey)
// Serialised entry (stored and sent; no label):
//   frame(previousHash) || op code || frame(subject) || frame(wrappedKeys)
//   || presence flag (raw byte 0 or 1) || frame(signerKey) || frame(signature)
// Chain hash := SHA-256(unsigned bytes || signature). The presence flag is covered by
// neither the signature nor the chain hash.
//
// Immutable; shares no array with the code that built it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/identity/device_identity.h"
#include "kiv/protocol_namespace.h"

namespace vostrelle::kiv::membership {

enum class MembershipOp : std::uint8_t {
  ADD = 1,
  REVOKE = 2,
  ROTATE = 3,
  SUITE_UPGRADE = 4,
  RULES = 5,
  CHECKPOINT = 6,
};

inline int code(MembershipOp op) {
  return static_cast<int>(op);
}
std::optional<MembershipOp> membershipOpFromCode(int code);
std::string_view name(MembershipOp op);

class MembershipEntry {
 public:
  static constexpr std::size_t kHashSize = 32;

  MembershipEntry(ByteView previousHash, MembershipOp op, identity::DeviceIdentity subject,
                  std::optional<Bytes> wrappedKeys, ByteView signerKey, ByteView signature);

  // 32 zero bytes: the previous hash of a genesis entry.
  static Bytes genesisPreviousHash() { return Bytes(kHashSize, 0); }

  const Bytes& previousHash() const { return previousHash_; }
  MembershipOp op() const { return op_; }
  const identity::DeviceIdentity& subject() const { return subject_; }
  const std::optional<Bytes>& wrappedKeys() const { return wrappedKeys_; }
  const Bytes& signerKey() const { return signerKey_; }
  const Bytes& signature() const { return signature_; }

  Bytes unsignedBytes(const ProtocolNamespace& ns) const;
  Bytes serialise() const;
  Bytes chainHash(const CryptoProvider& provider, const ProtocolNamespace& ns) const;

  static Bytes unsignedBytes(ByteView previousHash, MembershipOp op, const identity::DeviceIdentity& subject,
                             const std::optional<Bytes>& wrappedKeys, ByteView signerKey,
                             const ProtocolNamespace& ns);

 private:
  Bytes previousHash_;
  MembershipOp op_;
  identity::DeviceIdentity subject_;
  std::optional<Bytes> wrappedKeys_;
  Bytes signerKey_;
  Bytes signature_;
};

}  // namespace vostrelle::kiv::membership
