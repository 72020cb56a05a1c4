#include "models/time_with_days.h"

namespace vostrelle::models {

std::string TimeWithDays::toString() const {
  return "TimeWithDays(time=" + time.toString() + ", daysOffset=" + std::to_string(daysOffset) +
         ", zone=" + (zone ? *zone : std::string("null")) + ")";
}

}  // namespace vostrelle::models
