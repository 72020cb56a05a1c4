// `RelayException`: a relay operation failed (an unexpected HTTP status, a malformed batch).
// Message only; the message never carries a body the relay sent.
#pragma once

#include <stdexcept>

namespace vostrelle::sharing::relay {

class RelayException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vostrelle::sharing::relay
