#pragma once
// Which store the asset and folder commands use: library.db, or the legacy JSON files when the
// database does not exist or JSON mode is forced by library_storage_mode.txt. Nothing is cached:
// every call looks at the files again. None of the checks fails; errors read as false.
#include <filesystem>

#include "support/result.h"

namespace quillory {

inline constexpr const char* kStorageModeFileName = "library_storage_mode.txt";

// The mode file's content, trimmed of Unicode white space, is "json" in any letter case.
bool is_json_mode_forced(const std::filesystem::path& data_dir);

// true writes exactly "json" (replacing the file); false removes it (missing is success).
// Does not create the data folder. Errors are the operating system's text.
Status set_json_storage_mode(const std::filesystem::path& data_dir, bool forced);

// library.db is an existing regular file (symbolic links followed).
bool library_database_exists(const std::filesystem::path& data_dir);

// The database exists and JSON mode is not forced.
bool is_sqlite_storage_mode(const std::filesystem::path& data_dir);

enum class AssetStorage { Json, Sqlite };

// The store open_asset_repository has to build: Json when the database does not exist or JSON
// mode is forced (nothing is created or touched), else Sqlite (open with open_library_database).
AssetStorage asset_storage_choice(const std::filesystem::path& data_dir);

}  // namespace quillory
