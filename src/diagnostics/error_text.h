// How failures are named in status fields, standard-error lines and log lines: the short
// name of the exception's type (namespaces dropped, e.g. "StateError") and its message.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace vostrelle::diagnostics {

// The dynamic type's name without namespaces; "unknown" for a non-standard exception.
std::string errorTypeName(const std::exception_ptr& error);

// The exception's message; nothing when it has none (an empty what() counts as none).
std::optional<std::string> errorMessage(const std::exception_ptr& error);

// The message, or "null" when there is none.
std::string errorMessageOrNull(const std::exception_ptr& error);

// errorTypeName + ": " + errorMessageOrNull, the form a job's lastError takes.
std::string failureText(const std::exception_ptr& error);

// The stand-in for a stack trace in log lines: failureText of the error and of every
// nested cause, one per line, causes after "Caused by: ".
std::string errorTrace(const std::exception_ptr& error);

}  // namespace vostrelle::diagnostics
