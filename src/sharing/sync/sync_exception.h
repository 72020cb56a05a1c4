// `SyncException`: a broken lane precondition (an envelope that does not continue its lane)
// or a lane record whose storing failed. Message only; an ordinary failure, not an argument
// error, so that ingest can count it as a refusal and go on.
#pragma once

#include <stdexcept>

namespace vostrelle::sharing::sync {

class SyncException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An op refused before it was sealed: its envelope would be larger than a lane envelope may be,
// so no device, this one included, could read it back. Nothing was appended.
class OpTooLargeException : public SyncException {
 public:
  using SyncException::SyncException;
};

}  // namespace vostrelle::sharing::sync
