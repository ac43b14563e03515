#pragma once
// Guarded deletions and the clean-up built on them. Nothing is deleted through a symbolic link,
// nothing of an unexpected kind, nothing outside the folder it belongs to, and a folder only
// after a walk has proven its whole tree clean. Deletions run relative to directory descriptors
// opened without following links, so a path swapped for a link after the checks cannot redirect
// them.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/result.h"
#include "update_cache/update_cache.h"

namespace quillory::update_cache {

struct UpdateCacheCleanupSummary {
  uint64_t removed = 0;  // deleted, or found already gone
  uint64_t skipped = 0;  // active, or refused as unsafe
  uint64_t failed = 0;   // deletions or listings that failed, and a failed final save
};

// Folder trees deeper than this are refused rather than walked.
inline constexpr size_t kMaxManagedDepth = 128;
// Temporary files older than this are stale.
inline constexpr int64_t kStaleTemporarySeconds = 604800;

Status remove_managed_file(const std::filesystem::path& root, const std::filesystem::path& path);
// Before a package is written to its reserved path.
Status remove_existing_managed_file(const std::filesystem::path& root, const std::filesystem::path& target);
// `owner`: every entry of the tree must belong to that user (for the shared temporary folder).
Status remove_managed_dir(const std::filesystem::path& root, const std::filesystem::path& path,
                          std::optional<uid_t> owner = std::nullopt);
Status scan_managed_dir(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::optional<uid_t> owner = std::nullopt);

// Deletes the recorded packages and scratch folders that are not active, and stale temporary
// files; saves the state. Never fails; every failure is a counter and a log line.
UpdateCacheCleanupSummary cleanup_update_cache(UpdateCache& cache);
// The same with the clock read by the caller.
UpdateCacheCleanupSummary cleanup_update_cache(UpdateCache& cache, std::chrono::system_clock::time_point now);

// Removes all but the newest of the folders earlier updaters left in the system temporary folder,
// touching only folders of the current user.
void cleanup_legacy_updater_dirs();

namespace detail {
// Tests only: runs after a guarded deletion's checks and before it deletes, where another process
// could swap a path for a link.
void set_pause_before_delete(std::function<void()> pause);
}  // namespace detail

}  // namespace quillory::update_cache
