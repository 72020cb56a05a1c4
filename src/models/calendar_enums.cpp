#include "models/calendar_enums.h"

namespace vostrelle::models {

std::optional<std::string_view> label(LinkKind kind) {
  switch (kind) {
    case LinkKind::TEAMS:
      return "Teams Meeting";
    case LinkKind::ZOOM:
      return "Zoom Meeting";
    case LinkKind::MEET:
      return "Google Meet";
    case LinkKind::OTHER:
      return std::nullopt;
  }
  enumName(kind);  // refuses a value that is no entry
  return std::nullopt;
}

}  // namespace vostrelle::models
