// A tag that events carry, with its light- and dark-mode colours and the defaults it gives its
// events. The shared default tag "no_tag" also lends its colours to tags whose own colours
// cannot be read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "models/colour.h"
#include "models/tag_defaults.h"

namespace vostrelle::models {

class EventTag {
 public:
  // The pair and the defaults take their defaults: the two colours as one pair, and a
  // TagDefaults with every field at its default.
  EventTag(std::string id, std::string name, Colour lightModeColour, Colour darkModeColour);

  // "no_tag", "No tag", light (190, 190, 190, 255), dark (100, 100, 100, 255).
  static const EventTag& defaultTag();

  const std::string& id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  const Colour& lightModeColour() const noexcept { return lightModeColour_; }
  const Colour& darkModeColour() const noexcept { return darkModeColour_; }
  const ColourLightDark& colourLightDark() const noexcept { return colourLightDark_; }
  const TagDefaults& defaults() const noexcept { return defaults_; }

  bool operator==(const EventTag&) const = default;
  std::string toString() const;
  std::size_t hash() const;

 private:
  std::string id_;
  std::string name_;
  Colour lightModeColour_;
  Colour darkModeColour_;
  ColourLightDark colourLightDark_;
  TagDefaults defaults_;
};

}  // namespace vostrelle::models

template <>
struct std::hash<vostrelle::models::EventTag> {
  std::size_t operator()(const vostrelle::models::EventTag& t) const { return t.hash(); }
};
