#pragma once
// The library's query aids: the indexes of the library view's query shapes, the trigger-kept
// tables `asset_counts`, `tag_counts` and `asset_analysis_counts` (images per analysis state), the trigram search index `assets_fts` with its term
// list `assets_fts_terms` and the queue `asset_search_pending` of rows written since they were
// last indexed, and the change log `asset_changes` of the kept row sets (asset_row_sets.h).
// upgrade_asset_query_schema is their schema step; the rest is their upkeep while the
// application runs, driven by the search keeper (asset_search_keeper.h) and by bulk loads.
#include <cstdint>

#include "repositories/library_connection.h"
#include "support/result.h"

namespace quillory {

// Makes every aid that is missing (older databases gain them on open), each derived table
// together with its triggers and first contents. Repeatable.
Status upgrade_asset_query_schema(LibraryConnection& conn);

// For a load that brings at least as many asset rows as the table holds: takes every query aid
// off in one write transaction and says whether it did (false: the table holds more rows than
// `incoming_rows`, nothing changed). Until upgrade_asset_query_schema builds them again from the
// rows, each in one pass, readers find no aids and use the plain statements, which are exact, and
// writes cost what they cost without the aids. While the load runs (until end_asset_load)
// catch_up_asset_search of this process leaves them aside; after it, the next catch-up builds
// them. A process that stops in between leaves them to the next process's first opening.
Result<bool> set_asset_query_aids_aside(LibraryConnection& conn, int64_t incoming_rows);
void end_asset_load(const LibraryConnection& conn);

// Indexes up to `max_rows` queued rows (the oldest row ids first) in one write transaction and
// takes them off the queue; returns how many it took (0: the index is up to date, or a load
// holds the aids aside). Cuts the change log back first when it has grown long. Aids set aside
// by a load that has ended are built again first.
Result<int64_t> catch_up_asset_search(LibraryConnection& conn, int64_t max_rows);

// Cuts the change log back to its newest entries once it holds twice as many as it keeps.
Status prune_asset_changes(LibraryConnection& conn);

}  // namespace quillory
