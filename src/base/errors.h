// The general failure kinds. Each subsystem derives its own from these or from the standard
// exceptions. Messages are the system's own texts and never carry secrets.
#pragma once

#include <stdexcept>
#include <string>

namespace vostrelle {

// Bad input or a malformed record; the message names the field and the limit.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An operation that cannot run in the current state, or a failed system call.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An array shorter than an operation needs.
class IndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// The platform's text for an error number followed by " (errno N)", e.g.
// "No such file or directory (errno 2)".
std::string errnoText(int error);

// errnoText of the current errno.
std::string lastError();

}  // namespace vostrelle
