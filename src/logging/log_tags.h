// The tag table of the Logger facade. Each entry has an upper-case name and the tag text
// written into log lines (the name in camel case; DSL keeps "DSL").
#pragma once

#include <array>
#include <string_view>

#include "diagnostics/diagnostics.h"

namespace vostrelle::logger {

// LogTags passes itself to EnumeratedTag and inherits that base's constructor, so each entry is
// built from an ordinal, its name and its tag text. The test reads these back through ordinal(),
// name() and tag().
class LogTags final : public diagnostics::EnumeratedTag<LogTags> {
  using EnumeratedTag::EnumeratedTag;

 public:
  // To add an entry, declare it here and define it below with the next ordinal. Then add its
  // address at the same position in values() and raise the 28 in both the declaration and the
  // definition of values(). The test fails if an ordinal differs from its index or two tag texts
  // coincide.
  static const LogTags NL_PIPELINE, CODE_GENERATOR, COMPOSITIONAL_TRANSLATOR, DSL, CALENDAR_SHARING,
      SHARING_RUNTIME, LAN_SYNC_COORDINATOR, RELAY_MAILBOX, RELAY_HTTP, LAN_SYNC_WORKER, EVENT_REPOSITORY,
      EVENT_DETAIL, INNER_EVENT, RECURRENCE, FEED_SYNC, OS_CALENDAR_IMPORTER, CALENDAR_SYNC, LOCATION,
      LOG_STREAM, BACKGROUND_REFRESH, CALENDAR_STATE, COLOUR, DURATION_PICKER, NOTES, BACKUP, WEB_CLIENT,
      EVENT_LINK, ALERTS;

  // Every entry in declaration order.
  static const std::array<const LogTags*, 28>& values();
};

// The first argument is the ordinal and must equal the entry's index in values(): NL_PIPELINE is 0
// and ALERTS is 27, as the test asserts. Because the definitions are inline variables, every
// translation unit that includes this header shares one object per entry, so the addresses held by
// values() are the same everywhere.
inline const LogTags LogTags::NL_PIPELINE{0, "NL_PIPELINE", "NlPipeline"};
inline const LogTags LogTags::CODE_GENERATOR{1, "CODE_GENERATOR", "CodeGenerator"};
inline const LogTags LogTags::COMPOSITIONAL_TRANSLATOR{2, "COMPOSITIONAL_TRANSLATOR",
                                                       "CompositionalTranslator"};
// The exception to camel case: the tag text is the name unchanged, and the test pins it as "DSL".
inline const LogTags LogTags::DSL{3, "DSL", "DSL"};
inline const LogTags LogTags::CALENDAR_SHARING{4, "CALENDAR_SHARING", "CalendarSharing"};
inline const LogTags LogTags::SHARING_RUNTIME{5, "SHARING_RUNTIME", "SharingRuntime"};
inline const LogTags LogTags::LAN_SYNC_COORDINATOR{6, "LAN_SYNC_COORDINATOR", "LanSyncCoordinator"};
inline const LogTags LogTags::RELAY_MAILBOX{7, "RELAY_MAILBOX", "RelayMailbox"};
inline const LogTags LogTags::RELAY_HTTP{8, "RELAY_HTTP", "RelayHttp"};
inline const LogTags LogTags::LAN_SYNC_WORKER{9, "LAN_SYNC_WORKER", "LanSyncWorker"};
inline const LogTags LogTags::EVENT_REPOSITORY{10, "EVENT_REPOSITORY", "EventRepository"};
inline const LogTags LogTags::EVENT_DETAIL{11, "EVENT_DETAIL", "EventDetail"};
inline const LogTags LogTags::INNER_EVENT{12, "INNER_EVENT", "InnerEvent"};
inline const LogTags LogTags::RECURRENCE{13, "RECURRENCE", "Recurrence"};
inline const LogTags LogTags::FEED_SYNC{14, "FEED_SYNC", "FeedSync"};
inline const LogTags LogTags::OS_CALENDAR_IMPORTER{15, "OS_CALENDAR_IMPORTER", "OsCalendarImporter"};
inline const LogTags LogTags::CALENDAR_SYNC{16, "CALENDAR_SYNC", "CalendarSync"};
inline const LogTags LogTags::LOCATION{17, "LOCATION", "Location"};
inline const LogTags LogTags::LOG_STREAM{18, "LOG_STREAM", "LogStream"};
inline const LogTags LogTags::BACKGROUND_REFRESH{19, "BACKGROUND_REFRESH", "BackgroundRefresh"};
inline const LogTags LogTags::CALENDAR_STATE{20, "CALENDAR_STATE", "CalendarState"};
inline const LogTags LogTags::COLOUR{21, "COLOUR", "Colour"};
inline const LogTags LogTags::DURATION_PICKER{22, "DURATION_PICKER", "DurationPicker"};
inline const LogTags LogTags::NOTES{23, "NOTES", "Notes"};
inline const LogTags LogTags::BACKUP{24, "BACKUP", "Backup"};
inline const LogTags LogTags::WEB_CLIENT{25, "WEB_CLIENT", "WebClient"};
inline const LogTags LogTags::EVENT_LINK{26, "EVENT_LINK", "EventLink"};
inline const LogTags LogTags::ALERTS{27, "ALERTS", "Alerts"};

// Returns one function-local static array, built once on the first call; the language makes that
// first initialisation safe under concurrent callers. The array holds addresses of the inline
// entries above, which live for the whole program. Its order is the order the test compares
// against each ordinal, so it must follow declaration order exactly.
inline const std::array<const LogTags*, 28>& LogTags::values() {
  static const std::array<const LogTags*, 28> all{&NL_PIPELINE,
                                                  &CODE_GENERATOR,
                                                  &COMPOSITIONAL_TRANSLATOR,
                                                  &DSL,
                                                  &CALENDAR_SHARING,
                                                  &SHARING_RUNTIME,
                                                  &LAN_SYNC_COORDINATOR,
                                                  &RELAY_MAILBOX,
                                                  &RELAY_HTTP,
                                                  &LAN_SYNC_WORKER,
                                                  &EVENT_REPOSITORY,
                                                  &EVENT_DETAIL,
                                                  &INNER_EVENT,
                                                  &RECURRENCE,
                                                  &FEED_SYNC,
                                                  &OS_CALENDAR_IMPORTER,
                                                  &CALENDAR_SYNC,
                                                  &LOCATION,
                                                  &LOG_STREAM,
                                                  &BACKGROUND_REFRESH,
                                                  &CALENDAR_STATE,
                                                  &COLOUR,
                                                  &DURATION_PICKER,
                                                  &NOTES,
                                                  &BACKUP,
                                                  &WEB_CLIENT,
                                                  &EVENT_LINK,
                                                  &ALERTS};
  return all;
}

}  // namespace vostrelle::logger
