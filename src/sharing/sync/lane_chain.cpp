/*
 * Steps a lane's chain: the next head is SHA-256 of the head followed by the envelope bytes.
 */
#include "sharing/sync/lane_chain.h"

namespace vostrelle::sharing::sync {

Bytes chainStep(const kiv::CryptoProvider& crypto, Bytes head, ByteView envelope) {
  head.insert(head.end(), envelope.begin(), envelope.end());
  return crypto.sha256(head);
}

}  // namespace vostrelle::sharing::sync
