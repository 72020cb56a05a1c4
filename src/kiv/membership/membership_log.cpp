#include "kiv/membership/membership_log.h"

#include "base/errors.h"
#include "kiv/frame.h"
#include "kiv/membership/membership_payloads.h"

namespace vostrelle::kiv::membership {

Bytes MembershipLog::serialise() const {
  FrameWriter writer;
  for (const auto& entry : entries_) writer.putBytes(entry.serialise());
  return writer.toByteArray();
}

MembershipLog MembershipLog::deserialise(ByteView bytes, const suite::SuiteResolver& resolver) {
  if (bytes.size() > kMaxSize) {
    throw ArgumentError("Membership log of " + std::to_string(bytes.size()) +
                        " bytes exceeds the 4194304-byte limit");
  }
  std::vector<MembershipEntry> entries;
  const suite::ProtocolSuite* current = nullptr;
  FrameReader reader(bytes);
  while (reader.remaining() > 0) {
    if (entries.size() >= kMaxEntries) throw ArgumentError("Membership log exceeds 10000 entries");
    const Bytes entryBytes = reader.readBytes(kUnboundedField);
    FrameReader entry(entryBytes);
    const Bytes previousHash = entry.readBytes(static_cast<std::int32_t>(MembershipEntry::kHashSize));
    if (previousHash.size() != MembershipEntry::kHashSize)
      throw ArgumentError("previousHash must be a SHA-256 hash");
    const int opCode = entry.readByte();
    const auto op = membershipOpFromCode(opCode);
    if (!op) throw ArgumentError("Unknown membership op: " + std::to_string(opCode));
    identity::DeviceIdentity subject =
        identity::DeviceIdentity::deserialise(entry.readBytes(kMaxIdentitySize), resolver);
    if (current == nullptr) current = &resolver.require(subject.suite());
    Bytes payload = entry.readBytes(kMaxPayloadSize);
    const int flag = entry.readByte();
    if (flag >= 2) throw ArgumentError("wrappedKeys flag must be 0 or 1");
    if (flag != 1 && !payload.empty()) throw ArgumentError("Absent wrappedKeys must be empty");
    const std::size_t keySize = current->signature().publicKeySize();
    const Bytes signerKey = entry.readBytes(static_cast<std::int32_t>(keySize));
    if (signerKey.size() != keySize) throw ArgumentError("Signer key has wrong size");
    const std::size_t signatureSize = current->signature().signatureSize();
    const Bytes signature = entry.readBytes(static_cast<std::int32_t>(signatureSize));
    if (signature.size() != signatureSize) throw ArgumentError("Signature has wrong size");
    std::optional<Bytes> wrappedKeys;
    if (flag == 1) wrappedKeys = std::move(payload);
    entry.requireEnd();
    entries.emplace_back(previousHash, *op, std::move(subject), std::move(wrappedKeys), signerKey, signature);
    if (*op == MembershipOp::SUITE_UPGRADE) {
      const auto& stored = entries.back().wrappedKeys();
      const auto upgrade = stored ? SuiteUpgradePayload::parse(*stored) : std::nullopt;
      if (!upgrade) throw ArgumentError("Suite upgrade carries a malformed payload");
      if (!resolver.contains(upgrade->toSuite)) {
        throw ArgumentError("Unknown suite " + std::to_string(upgrade->toSuite.value()));
      }
      current = &resolver.require(upgrade->toSuite);
    }
  }
  return MembershipLog(std::move(entries), false);
}

const suite::ProtocolSuite& MembershipLog::currentEraSuite(const suite::SuiteResolver& resolver) const {
  if (entries_.empty()) throw StateError("A membership log without entries has no suite");
  const suite::ProtocolSuite* suite = &resolver.require(entries_.front().subject().suite());
  for (const auto& entry : entries_) {
    if (entry.op() != MembershipOp::SUITE_UPGRADE) continue;
    const auto upgrade =
        entry.wrappedKeys() ? SuiteUpgradePayload::parse(*entry.wrappedKeys()) : std::nullopt;
    if (!upgrade) throw ArgumentError("Corrupt suite-upgrade entry");
    suite = &resolver.require(upgrade->toSuite);
  }
  return *suite;
}

}  // namespace vostrelle::kiv::membership
