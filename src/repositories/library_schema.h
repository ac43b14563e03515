#pragma once
// The schema of library.db and its upgrades. open_library_database runs
// create_library_schema; the other functions are its steps, public for the canvas store and
// for tests. Every step is repeatable: `IF NOT EXISTS`, INSERT OR IGNORE and a look-up before
// each ALTER TABLE make a run on an up-to-date database change nothing. Nothing drops a table,
// a column or a row.
#include <cstdint>
#include <string>
#include <string_view>

#include "repositories/library_database.h"
#include "support/result.h"

namespace quillory {

inline constexpr int kLibrarySchemaVersion = 8;
inline constexpr const char* kDefaultLibraryId = "default";
inline constexpr const char* kDefaultProjectId = "default";
inline constexpr const char* kDefaultCanvasId = "default";
inline constexpr const char* kDefaultCanvasName = "默认画布";
inline constexpr const char* kCanvasSchemaV2MigrationId = "canvas-schema-v2-backup";
inline constexpr const char* kGlimraRecoveryMigrationId = "glimra-analysis-request-schema-recovery-v1";

// The whole routine: tables, default library row, column additions, canvas v2 step, node id
// repair, canvas and folder indexes, asset upgrades, user_version 8. Stops at the first error
// and returns SQLite's text; steps already done stay done.
Status create_library_schema(LibraryConnection& conn);

// The routine up to the asset upgrades: every table and index the library's records need, without
// the query aids (their indexes, kept tables and triggers) and without setting user_version. For
// measuring what the aids cost.
Status create_library_schema_without_query_aids(LibraryConnection& conn);

// Adds `column` with `definition` to `table` when missing. Names come from fixed lists only.
Status add_column_if_missing(LibraryConnection& conn, std::string_view table, std::string_view column,
                             std::string_view definition);

// The 7 canvas_nodes indexes, then the 8 canvases indexes.
Status create_canvas_indexes(LibraryConnection& conn);

// Marker row once; then stray nodes to "default", the default canvas, a canvas row for every
// orphan canvas id, and exactly one active canvas in project "default".
Status run_canvas_schema_v2_step(LibraryConnection& conn);

// mobrel_visible and its index; once, clears Glimra failures of the incompatible request format.
Status upgrade_assets_schema(LibraryConnection& conn);

// Query aids that older databases gain on open: the folder-key, quick-access and sort-order
// indexes, the trigger-kept tables `asset_counts` and `tag_counts` and the trigram search index
// `assets_fts` with its term list `assets_fts_terms` and the queue `asset_search_pending` of rows
// written since they were last indexed, and the change log `asset_changes` of the kept row sets.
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

// INSERT OR IGNORE of a canvas of project and library "default" (an existing row, even in the
// trash, is left unchanged).
Status insert_default_project_canvas(LibraryConnection& conn, std::string_view id, std::string_view name,
                                     int64_t sort_order, bool active, int64_t now);

// Live canvases of project "default" with is_active = 1.
Result<int64_t> count_active_canvases(LibraryConnection& conn);

// The active canvas of project "default" opened (then updated) last; no row is an error.
Result<std::string> latest_active_canvas_id(LibraryConnection& conn);

}  // namespace quillory
