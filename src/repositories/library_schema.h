#pragma once
// The schema of library.db: an ordered list of steps, one per subsystem, each making that
// subsystem's tables, columns, indexes and triggers and running its one-off data steps.
// open_library_database runs create_library_schema on the first open of a file in this process.
// Every step is repeatable: `IF NOT EXISTS`, INSERT OR IGNORE, marker rows in `migrations` and a
// look-up before each ALTER TABLE make a run on an up-to-date database change nothing, so a step
// added to the list reaches existing libraries on their next open. Nothing drops a table, a
// column or a row (the query aids are derived data and come back whole).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/library_connection.h"
#include "support/result.h"

namespace quillory {

inline constexpr int kLibrarySchemaVersion = 8;
inline constexpr const char* kDefaultLibraryId = "default";
inline constexpr const char* kDefaultProjectId = "default";
inline constexpr const char* kDefaultCanvasId = "default";
inline constexpr const char* kDefaultCanvasName = "默认画布";
inline constexpr const char* kCanvasSchemaV2MigrationId = "canvas-schema-v2-backup";
inline constexpr const char* kGlimraRecoveryMigrationId = "glimra-analysis-request-schema-recovery-v1";

// One subsystem's part of the schema. `apply` must be repeatable (see above).
struct SchemaStep {
  std::string name;
  std::function<Status(LibraryConnection&)> apply;
};

// The library's steps in the order they run: "library" (libraries, migrations), "canvas",
// "folders", "assets", "imports", "chat", then "asset query aids" (asset_query_aids.h), which
// reads the asset columns the others make. A new subsystem appends its entry here.
const std::vector<SchemaStep>& library_schema_steps();

// Runs `steps` in order. Stops at the first error and returns its text (SQLite's own); steps
// already done stay done.
Status apply_schema_steps(LibraryConnection& conn, std::span<const SchemaStep> steps);

// library_schema_steps(), then user_version 8.
Status create_library_schema(LibraryConnection& conn);

// Every step but the query aids, without setting user_version. For measuring what the aids cost.
Status create_library_schema_without_query_aids(LibraryConnection& conn);

// Adds `column` with `definition` to `table` when missing. Names come from fixed lists only.
Status add_column_if_missing(LibraryConnection& conn, std::string_view table, std::string_view column,
                             std::string_view definition);

}  // namespace quillory
