// Hostile bytes as the payload of an envelope that opened: the sync engine reads them as op
// JSON (malformed UTF-8 replaced), or as the header of a calendar or event seal. Every reader
// must refuse with its own exception or answer something consistent; none may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/errors.h"
#include "base/utf8.h"
#include "kiv/crypto/crypto_exception.h"
#include "sharing/sync/seals.h"
#include "sharing/sync/sync_op.h"

using namespace vostrelle;
using namespace vostrelle::sharing::sync;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);

  const std::string text = decodeUtf8Lossy(asText(bytes));
  if (!isWellFormedUtf8(text)) std::abort();
  if (isWellFormedUtf8(asText(bytes)) && text != asText(bytes)) std::abort();

  try {
    const SyncOp op = SyncOp::deserialise(bytes);
    if (!(SyncOp::deserialise(op.serialise()) == op)) std::abort();
  } catch (const ArgumentError&) {
  }

  if (EventSeal::recognises(bytes)) {
    try {
      const std::size_t w = EventSeal::wrappedLength(bytes);
      if (EventSeal::kHeaderLength + w + EventSeal::kNonceLength > size) std::abort();
    } catch (const kiv::CryptoException&) {
    }
    static const kiv::identity::DeviceIdentity reader(kiv::suite::SuiteId::SUITE_1, Bytes(1984, 1),
                                                      Bytes(32, 2), Bytes(1216, 3), Bytes(3373, 4));
    (void)EventSeal::readersOf(bytes, reader);
  }
  if (CalendarSeal::recognises(bytes)) (void)CalendarSeal::keyVersionOf(bytes);
  return 0;
}
