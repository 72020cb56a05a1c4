// The relay's batch readers: any batch the whole-batch reader accepts must frame back to the
// same bytes, and the stream reader, fed the batch in pieces, must give the same envelopes or
// fail where the whole-batch reader fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "sharing/relay/relay_exception.h"
#include "sharing/relay/relay_framing.h"

using namespace vostrelle;
using sharing::relay::RelayFraming;

namespace {

// The serialised envelopes, or nothing when the batch does not read.
template <typename Read>
std::optional<std::vector<Bytes>> readWith(Read read) {
  try {
    return read();
  } catch (const sharing::relay::RelayException&) {
  } catch (const ArgumentError&) {
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto whole = readWith([&] {
    const auto envelopes = RelayFraming::decode(input);
    RelayFraming::Writer writer(envelopes);
    Bytes again(static_cast<std::size_t>(writer.size()));
    if (writer.read(again) != again.size() || again != Bytes(input.begin(), input.end())) std::abort();
    std::vector<Bytes> out;
    for (const auto& e : envelopes) out.push_back(e.serialise());
    return out;
  });
  // The first byte picks the piece size, so that every way of cutting the batch is reached.
  const std::size_t piece = size == 0 ? 1 : std::size_t{data[0]} + 1;
  const auto streamed = readWith([&] {
    std::vector<Bytes> out;
    RelayFraming::Reader reader([&out](kiv::envelope::LaneEnvelope e, std::size_t frameSize) {
      out.push_back(e.serialise());
      if (frameSize != 4 + out.back().size()) std::abort();
      return true;
    });
    for (std::size_t at = 0; at < size; at += piece)
      reader.feed(input.subspan(at, std::min(piece, size - at)));
    reader.finish();
    return out;
  });
  if (whole != streamed) std::abort();
  return 0;
}
