// A device's public identity: its suite, signing key, X25519 key and KEM key, bound together
// by the device's own signature over all of them. Immutable; shared freely.
//
// Serialised form, six frames (6632 bytes for suite 1):
//   frame(02) || frame(suite, 2 bytes big-endian) || frame(signing key) || frame(X25519 key)
//   || frame(KEM key) || frame(binding signature)
// Binding message, the bytes the binding signature covers:
//   frame(label "v4/device-identity") || frame(02) || frame(suite) || frame(signing key)
//   || frame(X25519 key) || frame(KEM key)
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "kiv/protocol_namespace.h"
#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::identity {

class DeviceIdentity {
 public:
  static constexpr std::uint8_t kFormatVersion = 0x02;
  static constexpr std::size_t kX25519KeySize = 32;

  // No checks: only the reader and the membership verification enforce sizes and binding.
  DeviceIdentity(suite::SuiteId suite, ByteView signingKey, ByteView x25519Key, ByteView kemKey,
                 ByteView bindingSignature);

  suite::SuiteId suite() const { return suite_; }
  const Bytes& signingKey() const { return signingKey_; }
  const Bytes& x25519Key() const { return x25519Key_; }
  const Bytes& kemKey() const { return kemKey_; }
  const Bytes& bindingSignature() const { return bindingSignature_; }

  Bytes serialise() const;
  static std::size_t serialisedSize(const suite::ProtocolSuite& suite);
  // ArgumentError for a malformed identity. Does not check the binding signature.
  static DeviceIdentity deserialise(ByteView bytes, const suite::SuiteResolver& resolver);
  static Bytes bindingMessage(suite::SuiteId suite, ByteView signingKey, ByteView x25519Key, ByteView kemKey,
                              const ProtocolNamespace& ns);

 private:
  suite::SuiteId suite_;
  Bytes signingKey_;
  Bytes x25519Key_;
  Bytes kemKey_;
  Bytes bindingSignature_;
};

}  // namespace vostrelle::kiv::identity
