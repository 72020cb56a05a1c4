// Test helper: the message of the ArgumentError that an operation raises.
#pragma once

#include <string>

#include "base/errors.h"

namespace vostrelle::models::testing {

// The refusal's message, or "(accepted)" when the operation raised nothing.
template <class Operation>
std::string refusal(Operation&& operation) {
  try {
    operation();
  } catch (const ArgumentError& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace vostrelle::models::testing
