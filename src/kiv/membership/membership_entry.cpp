#include "kiv/membership/membership_entry.h"

#include "kiv/frame.h"

namespace vostrelle::kiv::membership {

std::optional<MembershipOp> membershipOpFromCode(int value) {
  if (value >= 1 && value <= 6) return static_cast<MembershipOp>(value);
  return std::nullopt;
}

std::string_view name(MembershipOp op) {
  switch (op) {
    case MembershipOp::ADD:
      return "ADD";
    case MembershipOp::REVOKE:
      return "REVOKE";
    case MembershipOp::ROTATE:
      return "ROTATE";
    case MembershipOp::SUITE_UPGRADE:
      return "SUITE_UPGRADE";
    case MembershipOp::RULES:
      return "RULES";
    case MembershipOp::CHECKPOINT:
      return "CHECKPOINT";
  }
  return "?";
}

MembershipEntry::MembershipEntry(ByteView previousHash, MembershipOp op, identity::DeviceIdentity subject,
                                 std::optional<Bytes> wrappedKeys, ByteView signerKey, ByteView signature)
    : previousHash_(previousHash.begin(), previousHash.end()),
      op_(op),
      subject_(std::move(subject)),
      wrappedKeys_(std::move(wrappedKeys)),
      signerKey_(signerKey.begin(), signerKey.end()),
      signature_(signature.begin(), signature.end()) {}

Bytes MembershipEntry::unsignedBytes(ByteView previousHash, MembershipOp op,
                                     const identity::DeviceIdentity& subject,
                                     const std::optional<Bytes>& wrappedKeys, ByteView signerKey,
                                     const ProtocolNamespace& ns) {
  return FrameWriter()
      .putBytes(ns.label(kLabelMembership))
      .putBytes(previousHash)
      .putByte(code(op))
      .putBytes(subject.serialise())
      .putBytes(wrappedKeys ? ByteView(*wrappedKeys) : ByteView())
      .putBytes(signerKey)
      .toByteArray();
}

Bytes MembershipEntry::unsignedBytes(const ProtocolNamespace& ns) const {
  return unsignedBytes(previousHash_, op_, subject_, wrappedKeys_, signerKey_, ns);
}

Bytes MembershipEntry::serialise() const {
  return FrameWriter()
      .putBytes(previousHash_)
      .putByte(code(op_))
      .putBytes(subject_.serialise())
      .putBytes(wrappedKeys_ ? ByteView(*wrappedKeys_) : ByteView())
      .putByte(wrappedKeys_ ? 1 : 0)
      .putBytes(signerKey_)
      .putBytes(signature_)
      .toByteArray();
}

Bytes MembershipEntry::chainHash(const CryptoProvider& provider, const ProtocolNamespace& ns) const {
  Bytes data = unsignedBytes(ns);
  data.insert(data.end(), signature_.begin(), signature_.end());
  return provider.sha256(data);
}

}  // namespace vostrelle::kiv::membership
