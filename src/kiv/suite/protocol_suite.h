// Protocol suites: one fixed combination of KEM, signature scheme and AEAD, named by a 16-bit
// number. Records that depend on the algorithms carry their suite's number; readers resolve
// it through a SuiteResolver. All suite objects are immutable and shared by all threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "kiv/crypto/crypto_provider.h"
#include "kiv/protocol_namespace.h"

namespace vostrelle::kiv::suite {

class SuiteId {
 public:
  constexpr explicit SuiteId(std::uint16_t value) : value_(value) {}
  static const SuiteId SUITE_1;

  constexpr std::uint16_t value() const { return value_; }
  std::string toString() const { return "SuiteId(" + std::to_string(value_) + ")"; }
  constexpr auto operator<=>(const SuiteId&) const = default;

 private:
  std::uint16_t value_;
};

inline constexpr SuiteId SuiteId::SUITE_1{1};

class SuiteKem {
 public:
  virtual ~SuiteKem() = default;
  virtual std::size_t ciphertextSize() const = 0;
  virtual std::size_t publicKeySize() const = 0;
  virtual SecretBytes decapsulate(const CryptoProvider& provider, ByteView secretKey,
                                  ByteView ciphertext) const = 0;
  virtual KemEncapsulation encapsulate(const CryptoProvider& provider, ByteView publicKey) const = 0;
  virtual KeyPair generateKeyPair(const CryptoProvider& provider) const = 0;
};

class SuiteSignature {
 public:
  virtual ~SuiteSignature() = default;
  virtual std::size_t publicKeySize() const = 0;
  virtual std::size_t signatureSize() const = 0;
  virtual KeyPair generateKeyPair(const CryptoProvider& provider) const = 0;
  virtual Bytes sign(const CryptoProvider& provider, ByteView secretKey, ByteView message) const = 0;
  virtual bool verify(const CryptoProvider& provider, ByteView publicKey, ByteView message,
                      ByteView signature) const = 0;
};

class SuiteAead {
 public:
  virtual ~SuiteAead() = default;
  virtual Bytes open(const CryptoProvider& provider, ByteView key, ByteView sealed, ByteView associatedData,
                     const ProtocolNamespace& ns) const = 0;
  virtual Bytes seal(const CryptoProvider& provider, ByteView key, ByteView plaintext,
                     ByteView associatedData, const ProtocolNamespace& ns) const = 0;
  virtual std::size_t sealedSize(std::size_t plaintextSize) const = 0;
};

class ProtocolSuite {
 public:
  virtual ~ProtocolSuite() = default;
  virtual const SuiteAead& aead() const = 0;
  virtual SuiteId id() const = 0;
  virtual const SuiteKem& kem() const = 0;
  virtual const SuiteSignature& signature() const = 0;
};

class SuiteResolver {
 public:
  virtual ~SuiteResolver() = default;
  virtual bool contains(SuiteId id) const = 0;
  // UnsupportedSuiteException for a suite that is not known.
  virtual const ProtocolSuite& require(SuiteId id) const = 0;
};

class UnsupportedSuiteException : public ArgumentError {
 public:
  explicit UnsupportedSuiteException(SuiteId suite)
      : ArgumentError("Unsupported protocol suite: " + suite.toString()), suite_(suite) {}
  SuiteId suite() const { return suite_; }

 private:
  SuiteId suite_;
};

}  // namespace vostrelle::kiv::suite

template <>
struct std::hash<vostrelle::kiv::suite::SuiteId> {
  std::size_t operator()(vostrelle::kiv::suite::SuiteId id) const noexcept { return id.value(); }
};
