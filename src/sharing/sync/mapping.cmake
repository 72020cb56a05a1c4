# Mappings of the replicated state: device records, event series, note records, the
# three-way note merge and note reconciliation.
target_sources(vostrelle_sync PRIVATE
  note_merge.cpp
  note_reconciler.cpp)

target_sources(sync_test PRIVATE
  note_merge_test.cpp
  note_reconciler_test.cpp)
