// The lane hash chain: every lane is chained with SHA-256 over its envelopes in seq order,
// starting from the head of its base (the empty byte string without one):
//   head' = SHA-256(head || LaneEnvelope::serialise())
// A lane's head after n envelopes thus vouches for every one of them, so two copies of a lane
// with the same count and head hold the same envelopes. Every place that chains a lane (the
// engine's heads, a copy's end, the vault's record of a rewrite) steps it with `chainStep`.
#pragma once

#include "base/bytes.h"
#include "kiv/crypto/crypto_provider.h"

namespace vostrelle::sharing::sync {

// The head after one more envelope, given its serialised bytes.
Bytes chainStep(const kiv::CryptoProvider& crypto, Bytes head, ByteView envelope);

}  // namespace vostrelle::sharing::sync
