#include "kiv/membership/wrapped_keys.h"

#include <exception>
#include <set>

#include "base/coding.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "kiv/frame.h"

namespace vostrelle::kiv::membership {

namespace {

struct EntrySizes {
  std::size_t memberId;
  std::size_t ciphertext;
  std::size_t sealed;
  std::size_t whole() const { return 12 + memberId + ciphertext + sealed; }
};

EntrySizes entrySizes(const suite::ProtocolSuite& suite) {
  return {2 * suite.signature().publicKeySize(), suite.kem().ciphertextSize(),
          suite.aead().sealedSize(WrappedKeys::kContextKeySize)};
}

// The length of text as its peers count it: in UTF-16 code units.
std::size_t utf16Length(const std::string& text) {
  std::size_t units = 0;
  for (char32_t c : decodeUtf8(text).value_or(std::u32string())) units += c > 0xFFFF ? 2 : 1;
  return units;
}

bool isLowercaseHex(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string memberId(ByteView signingKey) {
  return toHexString(signingKey);
}

std::size_t WrappedKeys::maxRecipients(const suite::ProtocolSuite& suite, std::size_t budget) {
  return budget / entrySizes(suite).whole();
}

SecretBytes WrappedKeys::wrapKey(const CryptoProvider& provider, const suite::ProtocolSuite& suite,
                                 ByteView sharedSecret, const ProtocolNamespace& ns) {
  Bytes info = ns.label(kLabelMemberKeyWrap);
  const auto id = fixed16(suite.id().value());
  info.insert(info.end(), id.begin(), id.end());
  return provider.hkdfSha256(sharedSecret, std::nullopt, info, 32);
}

Bytes WrappedKeys::wrapFor(const CryptoProvider& provider, const suite::ProtocolSuite& suite,
                           const std::vector<identity::DeviceIdentity>& recipients, ByteView contextKey,
                           const ProtocolNamespace& ns) {
  if (contextKey.size() != kContextKeySize) throw ArgumentError("WrappedKeys wraps the 32-byte context key");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& recipient : recipients) {
    ids.push_back(memberId(recipient.signingKey()));
    if (!seen.insert(ids.back()).second) throw ArgumentError("Duplicate recipient in wrap list");
  }
  const std::size_t max = maxRecipients(suite);
  if (recipients.size() > max) {
    throw ArgumentError("A suite-" + std::to_string(suite.id().value()) +
                        " wrapped-keys blob holds at most " + std::to_string(max) + " recipients, was " +
                        std::to_string(recipients.size()));
  }
  FrameWriter writer;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const KemEncapsulation encapsulation = suite.kem().encapsulate(provider, recipients[i].kemKey());
    const SecretBytes key = wrapKey(provider, suite, encapsulation.sharedSecret, ns);
    writer.putBytes(asBytes(ids[i]))
        .putBytes(encapsulation.ciphertext)
        .putBytes(suite.aead().seal(provider, key, contextKey, recipients[i].serialise(), ns));
  }
  Bytes blob = writer.toByteArray();
  if (blob.size() > kBudget) {
    throw StateError("Wrapped-keys blob of " + std::to_string(blob.size()) +
                     " bytes exceeds its budget despite preflight");
  }
  return blob;
}

std::vector<WrappedKeys::Copy> WrappedKeys::parse(const suite::ProtocolSuite& suite, ByteView blob) {
  if (blob.size() > kBudget) {
    throw ArgumentError("Wrapped-keys blob of " + std::to_string(blob.size()) +
                        " bytes exceeds the 1048576-byte limit");
  }
  const EntrySizes sizes = entrySizes(suite);
  const std::size_t max = maxRecipients(suite);
  FrameReader reader(blob);
  std::vector<Copy> copies;
  std::set<std::string> seen;
  while (reader.remaining() > 0) {
    if (copies.size() >= max) throw ArgumentError("More than " + std::to_string(max) + " wrapped copies");
    Copy copy;
    copy.memberId = decodeUtf8Strict(reader.readBytes(static_cast<std::int32_t>(sizes.memberId)));
    if (utf16Length(copy.memberId) != sizes.memberId) {
      throw ArgumentError("Member id must be " + std::to_string(sizes.memberId) + " characters");
    }
    if (!isLowercaseHex(copy.memberId)) throw ArgumentError("Member id must be lowercase hex");
    if (!seen.insert(copy.memberId).second) throw ArgumentError("Duplicate wrapped-copy recipient");
    copy.kemCiphertext = reader.readBytes(static_cast<std::int32_t>(sizes.ciphertext));
    if (copy.kemCiphertext.size() != sizes.ciphertext) {
      throw ArgumentError("Wrapped-copy KEM ciphertext has wrong size");
    }
    copy.sealedKey = reader.readBytes(static_cast<std::int32_t>(sizes.sealed));
    if (copy.sealedKey.size() != sizes.sealed) {
      throw ArgumentError("Sealed copy must be exactly " + std::to_string(sizes.sealed) + " bytes");
    }
    copies.push_back(std::move(copy));
  }
  return copies;
}

std::optional<SecretBytes> WrappedKeys::unwrapFor(const CryptoProvider& provider,
                                                  const suite::ProtocolSuite& suite, ByteView blob,
                                                  const identity::DeviceKeys& ownKeys,
                                                  const ProtocolNamespace& ns) {
  try {
    const std::vector<Copy> copies = parse(suite, blob);
    const std::string own = memberId(ownKeys.identity().signingKey());
    for (const auto& copy : copies) {
      if (copy.memberId != own) continue;
      const SecretBytes shared =
          suite.kem().decapsulate(provider, ownKeys.kemSecretKey(), copy.kemCiphertext);
      const SecretBytes key = wrapKey(provider, suite, shared, ns);
      Bytes opened = suite.aead().open(provider, key, copy.sealedKey, ownKeys.identity().serialise(), ns);
      SecretBytes contextKey(opened.begin(), opened.end());
      secureWipe(opened.data(), opened.size());
      return contextKey;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> WrappedKeys::recipientsOrNull(const suite::ProtocolSuite& suite,
                                                                      ByteView blob) {
  try {
    std::vector<std::string> ids;
    for (auto& copy : parse(suite, blob)) ids.push_back(std::move(copy.memberId));
    return ids;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vostrelle::kiv::membership
