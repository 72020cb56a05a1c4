# Mappings of the replicated state: device records, event series, note records, the
# three-way note merge and note reconciliation.
target_sources(vostrelle_sync PRIVATE
  co_device_fields.cpp
  device_records.cpp
  event_series_mapping.cpp
  note_history.cpp
  note_mapping.cpp
  note_merge.cpp
  note_reconciler.cpp)
# The event series mapping builds calendar-model series.
target_link_libraries(vostrelle_sync PUBLIC vostrelle_models)

target_sources(sync_test PRIVATE
  device_records_test.cpp
  event_series_mapping_test.cpp
  note_history_test.cpp
  note_mapping_test.cpp
  note_merge_test.cpp
  note_reconciler_test.cpp)
# Its own edit() helper, and the test framework's namespace by the name that the other tests
# use for their helpers.
vostrelle_unity(sync_test note_merge_test.cpp)
