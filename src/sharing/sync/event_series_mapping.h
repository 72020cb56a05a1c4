// The mapping of the shared calendar's records to calendar event series: one live BASE record
// with its INNER and VARIANT children becomes one EventSeries holding its inner events and
// variants. A pure function of the records: values that are missing, of another kind or
// unreadable take their defaults, and only a missing or unusable title or start date, or the
// hidden flag, leave a series out. Nothing is reported, logged or locked.
// Safe to call from any thread; each call builds series that nobody else holds yet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/calendar_enums.h"
#include "models/colour.h"
#include "models/date_time_anchor.h"
#include "models/event_alert.h"
#include "models/event_series.h"
#include "models/iso_dates.h"
#include "models/local_time.h"
#include "sharing/sync/models/shared_alert.h"
#include "sharing/sync/shared_record.h"
#include "sharing/sync/sync_state.h"

namespace vostrelle::sharing::sync {

class EventSeriesMapping {
 public:
  using SeriesList = std::vector<std::shared_ptr<const vostrelle::models::EventSeries>>;

  // light (180, 83, 9, 255), dark (100, 46, 5, 255)
  static const vostrelle::models::ColourLightDark& defaultEventColour();

  // The series of every live BASE record of `state`, in the state's order. The children of
  // all bases are grouped in one pass over the records, so the cost grows with the number of
  // records, not with records times series.
  static SeriesList sharedEventSeries(const SyncState& state);

  // One series from a live BASE record and its children (each rebuilt with no children of its
  // own); null when the record makes no series.
  static std::shared_ptr<vostrelle::models::EventSeries> rebuildEventSeries(
      const SharedRecord& base, const std::vector<SharedRecordPtr>& inner,
      const std::vector<SharedRecordPtr>& variants);

  // The ISO local date of a Date value, or the ISO local time of a Time value; none when the
  // field holds no such value or its text does not parse.
  static std::optional<vostrelle::models::Date> localDate(const SharedRecord& record, SharedField field);
  static std::optional<vostrelle::models::LocalTime> localTime(const SharedRecord& record, SharedField field);

  // The entry named exactly `text` (case matters), else `fallback`.
  template <class E>
  static E toEnum(const std::string* text, E fallback) {
    if (text == nullptr) return fallback;
    return vostrelle::models::enumFromName<E>(*text).value_or(fallback);
  }

  // The floating anchor of `date` and `time`, with the input time, zone and zone-as-said of the
  // three fields when the zone field holds text that is not blank.
  static vostrelle::models::DateTimeAnchor anchorWithOverride(const SharedRecord& record,
                                                              const vostrelle::models::Date& date,
                                                              const vostrelle::models::LocalTime& time,
                                                              SharedField inputTimeField,
                                                              SharedField inputZoneField,
                                                              SharedField inputZoneSaidField);

  // The calendar alert of a shared alert, or none when the alert cannot be one (no such type,
  // an unreadable time, no trigger, a trigger without offset, an offset out of range).
  static std::optional<vostrelle::models::EventAlert> eventAlert(const models::SharedAlert& alert);

 private:
  // The same with the system's zone id looked up once by the caller: the lookup reads the
  // file system, and one mapping puts every series in the same zone.
  static std::shared_ptr<vostrelle::models::EventSeries> rebuildIn(
      const std::string& zoneId, const SharedRecord& base, const std::vector<SharedRecordPtr>& inner,
      const std::vector<SharedRecordPtr>& variants);
  static vostrelle::models::DateTimeAnchor anchorIn(const std::string& zoneId, const SharedRecord& record,
                                                    const vostrelle::models::Date& date,
                                                    const vostrelle::models::LocalTime& time,
                                                    SharedField inputTimeField, SharedField inputZoneField,
                                                    SharedField inputZoneSaidField);
};

}  // namespace vostrelle::sharing::sync
