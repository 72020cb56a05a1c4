// Values that an event either inherits (from its tag or base series) or sets itself, and the
// event's audience, which this calendar only ever inherits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vostrelle::models {

template <class T>
class Inheritable {
 public:
  static Inheritable inherit() { return Inheritable(); }
  static Inheritable set(T value) { return Inheritable(std::move(value)); }

  bool isInherit() const noexcept { return !value_.has_value(); }
  bool isSet() const noexcept { return value_.has_value(); }
  // The value of a Set; none for Inherit.
  const std::optional<T>& value() const noexcept { return value_; }

  // Inherit equals only Inherit; a Set equals a Set with an equal value.
  bool operator==(const Inheritable&) const = default;

  // "Inherit", or "Set(value=" and the value's text ")".
  std::string toString() const { return value_ ? "Set(value=" + value_->toString() + ")" : "Inherit"; }

 private:
  Inheritable() = default;
  explicit Inheritable(T value) : value_(std::move(value)) {}

  std::optional<T> value_;
};

class EventAudience {
 public:
  static EventAudience inherit() noexcept { return EventAudience(); }
  bool isInherit() const noexcept { return true; }
  bool operator==(const EventAudience&) const = default;
  std::string toString() const { return "Inherit"; }

 private:
  EventAudience() = default;
};

}  // namespace vostrelle::models

template <class T>
struct std::hash<vostrelle::models::Inheritable<T>> {
  std::size_t operator()(const vostrelle::models::Inheritable<T>& i) const noexcept {
    return i.value() ? std::hash<T>{}(*i.value()) * 31u + 1u : 0u;
  }
};
