#include "models/event_tag.h"

#include "models/value_text.h"

namespace vostrelle::models {

EventTag::EventTag(std::string id, std::string name, Colour lightModeColour, Colour darkModeColour)
    : id_(std::move(id)),
      name_(std::move(name)),
      lightModeColour_(lightModeColour),
      darkModeColour_(darkModeColour),
      colourLightDark_{lightModeColour, darkModeColour} {}

const EventTag& EventTag::defaultTag() {
  static const EventTag tag("no_tag", "No tag", Colour(190, 190, 190, 255), Colour(100, 100, 100, 255));
  return tag;
}

std::string EventTag::toString() const {
  return "EventTag(id=" + id_ + ", name=" + name_ + ", lightModeColour=" + lightModeColour_.toString() +
         ", darkModeColour=" + darkModeColour_.toString() +
         ", colourLightDark=" + colourLightDark_.toString() + ", defaults=" + defaults_.toString() + ")";
}

std::size_t EventTag::hash() const {
  return hashAll(id_, name_, lightModeColour_, darkModeColour_, colourLightDark_, defaults_);
}

}  // namespace vostrelle::models
