// The payloads that SUITE_UPGRADE and CHECKPOINT entries carry in their wrappedKeys field.
//
// Suite-upgrade payload, six frames and nothing after them:
//   frame(01) || frame(from suite, 2 bytes) || frame(to suite, 2 bytes)
//   || frame(transition epoch, 4 bytes signed, >= 1) || frame(wrapped keys, <= 1 MiB)
//   || frame(key transitions: empty in version 1)
//
// Checkpoint payload:
//   raw byte 01 || frame(genesis hash, <= 64) || frame(founder key, <= 65536)
//   || four 4-byte frames: checkpoint index, epoch, rules version, suite
//   || 4-byte frame: member count (<= 64) || one frame per member identity (<= 65536 each),
//      in ascending order of member id
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "kiv/frame.h"
#include "kiv/suite/protocol_suite.h"

namespace vostrelle::kiv::membership {

struct SuiteUpgradePayload {
  static constexpr int kVersion = 1;
  static constexpr std::int32_t kLowestTransitionEpoch = 1;
  static constexpr std::int32_t kSuiteIdLength = 2;
  static constexpr std::int32_t kEpochLength = 4;

  Bytes wrappedKeys;
  std::int32_t transitionEpoch;
  suite::SuiteId fromSuite;
  suite::SuiteId toSuite;

  Bytes serialise() const;
  // Nothing for any malformed payload.
  static std::optional<SuiteUpgradePayload> parse(ByteView bytes);
  // ArgumentError "Suite id must be 2 bytes" for another length.
  static suite::SuiteId readSuiteId(FrameReader& reader);
};

struct CheckpointPayload {
  static constexpr std::int32_t kMaxMembers = 64;

  Bytes genesisHash;
  Bytes founderKey;
  std::vector<Bytes> memberIdentities;
  std::int32_t checkpointIndex;
  std::int32_t epoch;
  std::int32_t rulesVersion;
  std::int32_t suite;

  Bytes serialise() const;
  // ArgumentError or IndexError for a malformed payload.
  static CheckpointPayload read(ByteView bytes);
  // The payload a walk expects: identities ordered by member id.
  static CheckpointPayload of(ByteView genesisHash, ByteView founderKey,
                              const std::map<std::string, Bytes>& identitiesByMemberId,
                              std::int32_t checkpointIndex, std::int32_t epoch, std::int32_t rulesVersion,
                              std::int32_t suite);
};

}  // namespace vostrelle::kiv::membership
