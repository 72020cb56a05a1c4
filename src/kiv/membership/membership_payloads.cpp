#include "kiv/membership/membership_payloads.h"

#include <exception>

#include "base/coding.h"
#include "base/errors.h"
#include "kiv/membership/wrapped_keys.h"

namespace vostrelle::kiv::membership {

namespace {

constexpr std::int32_t kWrappedKeysLimit = static_cast<std::int32_t>(WrappedKeys::kBudget);
constexpr std::int32_t kIdentityLimit = 65'536;

std::int32_t readInt32Frame(FrameReader& reader) {
  const Bytes field = reader.readBytes(4);
  if (field.size() != 4)
    throw IndexError("A 32-bit checkpoint field must be 4 bytes, was " + std::to_string(field.size()));
  return static_cast<std::int32_t>(getFixed32(field));
}

}  // namespace

suite::SuiteId SuiteUpgradePayload::readSuiteId(FrameReader& reader) {
  const Bytes field = reader.readBytes(kSuiteIdLength);
  if (field.size() != static_cast<std::size_t>(kSuiteIdLength))
    throw ArgumentError("Suite id must be 2 bytes");
  return suite::SuiteId(getFixed16(field));
}

Bytes SuiteUpgradePayload::serialise() const {
  return FrameWriter()
      .putBytes(Bytes{static_cast<std::uint8_t>(kVersion)})
      .putBytes(fixed16(fromSuite.value()))
      .putBytes(fixed16(toSuite.value()))
      .putBytes(fixed32(static_cast<std::uint32_t>(transitionEpoch)))
      .putBytes(wrappedKeys)
      .putBytes({})
      .toByteArray();
}

std::optional<SuiteUpgradePayload> SuiteUpgradePayload::parse(ByteView bytes) {
  try {
    FrameReader reader(bytes);
    const Bytes version = reader.readBytes(1);
    if (version.size() != 1 || version[0] != kVersion) throw ArgumentError("Unknown payload version");
    const suite::SuiteId from = readSuiteId(reader);
    const suite::SuiteId to = readSuiteId(reader);
    const Bytes epochField = reader.readBytes(kEpochLength);
    if (epochField.size() != static_cast<std::size_t>(kEpochLength)) {
      throw ArgumentError("Transition epoch must be 4 bytes");
    }
    Bytes wrapped = reader.readBytes(kWrappedKeysLimit);
    if (!reader.readBytes(1).empty()) throw ArgumentError("Key transitions are not valid in payload v1");
    reader.requireEnd();
    const auto epoch = static_cast<std::int32_t>(getFixed32(epochField));
    if (epoch < kLowestTransitionEpoch)
      throw ArgumentError("A suite upgrade always follows at least the founding epoch");
    return SuiteUpgradePayload{std::move(wrapped), epoch, from, to};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Bytes CheckpointPayload::serialise() const {
  FrameWriter writer;
  writer.putByte(1)
      .putBytes(genesisHash)
      .putBytes(founderKey)
      .putBytes(fixed32(static_cast<std::uint32_t>(checkpointIndex)))
      .putBytes(fixed32(static_cast<std::uint32_t>(epoch)))
      .putBytes(fixed32(static_cast<std::uint32_t>(rulesVersion)))
      .putBytes(fixed32(static_cast<std::uint32_t>(suite)))
      .putBytes(fixed32(static_cast<std::uint32_t>(memberIdentities.size())));
  for (const auto& identity : memberIdentities) writer.putBytes(identity);
  return writer.toByteArray();
}

CheckpointPayload CheckpointPayload::read(ByteView bytes) {
  FrameReader reader(bytes);
  if (reader.readByte() != 1) throw ArgumentError("Failed requirement.");
  CheckpointPayload payload;
  payload.genesisHash = reader.readBytes(64);
  payload.founderKey = reader.readBytes(kIdentityLimit);
  payload.checkpointIndex = readInt32Frame(reader);
  payload.epoch = readInt32Frame(reader);
  payload.rulesVersion = readInt32Frame(reader);
  payload.suite = readInt32Frame(reader);
  const std::int32_t count = readInt32Frame(reader);
  // A negative count is refused too: it can only come from a hostile payload.
  if (count > kMaxMembers || count < 0) throw ArgumentError("Failed requirement.");
  for (std::int32_t i = 0; i < count; ++i)
    payload.memberIdentities.push_back(reader.readBytes(kIdentityLimit));
  reader.requireEnd();
  return payload;
}

CheckpointPayload CheckpointPayload::of(ByteView genesisHash, ByteView founderKey,
                                        const std::map<std::string, Bytes>& identitiesByMemberId,
                                        std::int32_t checkpointIndex, std::int32_t epoch,
                                        std::int32_t rulesVersion, std::int32_t suite) {
  CheckpointPayload payload;
  payload.genesisHash.assign(genesisHash.begin(), genesisHash.end());
  payload.founderKey.assign(founderKey.begin(), founderKey.end());
  // std::map orders the lowercase hex ids as text, which is the order the format wants.
  for (const auto& [id, identity] : identitiesByMemberId) payload.memberIdentities.push_back(identity);
  payload.checkpointIndex = checkpointIndex;
  payload.epoch = epoch;
  payload.rulesVersion = rulesVersion;
  payload.suite = suite;
  return payload;
}

}  // namespace vostrelle::kiv::membership
