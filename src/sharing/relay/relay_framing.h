// `RelayFraming`: the batch format of lane uploads and fetches. A batch is a plain
// concatenation of frames, without header, count or trailer:
//   frame = length (4 bytes, big-endian, below 2^31) || serialised LaneEnvelope
// Frames follow the order of the list. An envelope is read up to `LaneEnvelope::kMaxOlderSize`
// bytes: one over `LaneEnvelope::kMaxSize` (an older version sealed some) is named in a warning
// and read, so that its lane goes on past it. Stateless; a `RelayFraming::Reader` reads one batch as
// it arrives, a `RelayFraming::Writer` makes one as it is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "kiv/envelope/lane_envelope.h"

namespace vostrelle::sharing::relay {

// A frame longer than any envelope is read at (`LaneEnvelope::kMaxOlderSize`), met as its length
// is read. Its lane cannot be read past it here; what came before it was handed on whole.
class OversizedEnvelope : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

class RelayFraming {
 public:
  RelayFraming() = delete;
  static constexpr std::int64_t kMaxBatch = std::int64_t{1} << 31;

  // RelayException "truncated frame header" / "truncated frame body"; an envelope that does not
  // deserialise fails with its own ArgumentError. An empty body is an empty list.
  static std::vector<kiv::envelope::LaneEnvelope> decode(ByteView body);

  // Receives each envelope with the size of its frame; answers false to read no further.
  using Take = std::function<bool(kiv::envelope::LaneEnvelope envelope, std::size_t frameSize)>;

  // Reads a batch piece by piece, handing each envelope on as soon as its frame is whole, so
  // that it never holds more than one frame. Fails as `decode` does, except that a frame longer
  // than any envelope is read at fails as soon as its length is read (`OversizedEnvelope`).
  class Reader {
   public:
    explicit Reader(Take take) : take_(std::move(take)) {}
    // False once `take` asked to stop; the rest of the piece is left unread.
    bool feed(ByteView piece);
    // RelayException when the batch ended inside a frame.
    void finish() const;

   private:
    Take take_;
    Bytes frame_;  // the frame under way, its length included
    std::size_t need_ = 4;
  };

  // Makes a batch (each envelope's bytes after their length, four bytes big-endian) piece by
  // piece as they are asked for, holding one frame at a time. The list must outlive the writer and stay as it
  // is.
  class Writer {
   public:
    // ArgumentError when the batch would reach 2^31 bytes.
    explicit Writer(const std::vector<kiv::envelope::LaneEnvelope>& envelopes);
    // The batch's size in bytes.
    std::int64_t size() const { return size_; }
    // Fills `into` with the next bytes of the batch and answers how many: fewer only at its end.
    std::size_t read(std::span<std::uint8_t> into);
    // Starts the batch again from its first byte.
    void rewind();

   private:
    const std::vector<kiv::envelope::LaneEnvelope>& envelopes_;
    std::int64_t size_ = 0;
    std::size_t next_ = 0;  // the envelope to frame next
    Bytes frame_;           // the frame under way, its length included
    std::size_t sent_ = 0;  // how much of it has been read
  };
};

}  // namespace vostrelle::sharing::relay
