#include "kiv/identity/device_identity.h"

#include <string>

#include "base/coding.h"
#include "base/errors.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::identity {

namespace {

Bytes readExact(FrameReader& reader, std::size_t size, const char* message) {
  Bytes field = reader.readBytes(static_cast<std::int32_t>(size));
  if (field.size() != size) throw ArgumentError(message);
  return field;
}

}  // namespace

DeviceIdentity::DeviceIdentity(suite::SuiteId suite, ByteView signingKey, ByteView x25519Key, ByteView kemKey,
                               ByteView bindingSignature)
    : suite_(suite),
      signingKey_(signingKey.begin(), signingKey.end()),
      x25519Key_(x25519Key.begin(), x25519Key.end()),
      kemKey_(kemKey.begin(), kemKey.end()),
      bindingSignature_(bindingSignature.begin(), bindingSignature.end()) {}

Bytes DeviceIdentity::serialise() const {
  const Bytes version{kFormatVersion};
  return FrameWriter()
      .putBytes(version)
      .putBytes(fixed16(suite_.value()))
      .putBytes(signingKey_)
      .putBytes(x25519Key_)
      .putBytes(kemKey_)
      .putBytes(bindingSignature_)
      .toByteArray();
}

std::size_t DeviceIdentity::serialisedSize(const suite::ProtocolSuite& suite) {
  return 27 + suite.signature().publicKeySize() + kX25519KeySize + suite.kem().publicKeySize() +
         suite.signature().signatureSize();
}

DeviceIdentity DeviceIdentity::deserialise(ByteView bytes, const suite::SuiteResolver& resolver) {
  FrameReader reader(bytes);
  const Bytes version = reader.readBytes(1);
  if (version.size() != 1 || version[0] != kFormatVersion)
    throw ArgumentError("Unsupported identity format version");
  const Bytes suiteField = reader.readBytes(2);
  if (suiteField.size() != 2) throw ArgumentError("Suite id must be 2 bytes");
  const suite::SuiteId suiteId(getFixed16(suiteField));
  if (!resolver.contains(suiteId)) throw ArgumentError("Unknown suite " + std::to_string(suiteId.value()));
  const suite::ProtocolSuite& suite = resolver.require(suiteId);
  const std::size_t expected = serialisedSize(suite);
  if (bytes.size() != expected) {
    throw ArgumentError("A suite-" + std::to_string(suiteId.value()) + " identity is exactly " +
                        std::to_string(expected) + " bytes, was " + std::to_string(bytes.size()));
  }
  const Bytes signingKey = readExact(reader, suite.signature().publicKeySize(), "Signing key has wrong size");
  const Bytes x25519Key = readExact(reader, kX25519KeySize, "X25519 identity key has wrong size");
  const Bytes kemKey = readExact(reader, suite.kem().publicKeySize(), "KEM key has wrong size");
  const Bytes signature =
      readExact(reader, suite.signature().signatureSize(), "Binding signature has wrong size");
  reader.requireEnd();
  return DeviceIdentity(suiteId, signingKey, x25519Key, kemKey, signature);
}

Bytes DeviceIdentity::bindingMessage(suite::SuiteId suite, ByteView signingKey, ByteView x25519Key,
                                     ByteView kemKey, const ProtocolNamespace& ns) {
  const Bytes version{kFormatVersion};
  return FrameWriter()
      .putBytes(ns.label(kLabelDeviceIdentity))
      .putBytes(version)
      .putBytes(fixed16(suite.value()))
      .putBytes(signingKey)
      .putBytes(x25519Key)
      .putBytes(kemKey)
      .toByteArray();
}

}  // namespace vostrelle::kiv::identity
