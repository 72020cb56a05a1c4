#include "diagnostics/error_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace vostrelle::diagnostics {

namespace {

std::string shortName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // std::throw_with_nested wraps the thrown type; name the type the thrower chose.
  constexpr std::string_view nestedWrapper = "std::_Nested_exception<";
  if (name.starts_with(nestedWrapper) && name.ends_with('>'))
    name = name.substr(nestedWrapper.size(), name.size() - nestedWrapper.size() - 1);
  // Drop namespaces, but not those inside template arguments.
  const auto templateStart = name.find('<');
  const auto lastColons = name.rfind("::", templateStart);
  if (lastColons != std::string::npos) name.erase(0, lastColons + 2);
  return name;
}

}  // namespace

std::string errorTypeName(const std::exception_ptr& error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return shortName(typeid(e));
  } catch (...) {
    return "unknown";
  }
}

std::optional<std::string> errorMessage(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string message = e.what();
    if (message.empty()) return std::nullopt;
    return message;
  } catch (...) {
    return std::nullopt;
  }
}

std::string errorMessageOrNull(const std::exception_ptr& error) {
  return errorMessage(error).value_or("null");
}

std::string failureText(const std::exception_ptr& error) {
  return errorTypeName(error) + ": " + errorMessageOrNull(error);
}

std::string errorTrace(const std::exception_ptr& error) {
  std::string trace;
  std::exception_ptr current = error;
  while (current) {
    if (!trace.empty()) trace += "\nCaused by: ";
    trace += failureText(current);
    std::exception_ptr cause;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        cause = std::current_exception();
      }
    } catch (...) {
    }
    current = cause;
  }
  return trace;
}

}  // namespace vostrelle::diagnostics
