#pragma once
// Small stateless helpers for names and paths that come from outside (pages, phones, web pages).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::media {

// Whole milliseconds since the Unix epoch: 0 before 1970, INT64_MAX when the count overflows.
int64_t millis_since_epoch(std::chrono::system_clock::time_point t);
// Now as whole milliseconds since the Unix epoch without the upper limit (0 before 1970);
// names relocated cache files.
unsigned __int128 now_millis_u128();
// Decimal text of a 128-bit count.
std::string u128_to_string(unsigned __int128 value);

// A path as text for the pages: Windows extended-length prefixes dropped; a path that is not
// UTF-8 becomes a "file://" URL that keeps its bytes (`path_for_pages`; `local_path_from_url`
// reads it back).
std::string display_path(const std::filesystem::path& path);

// A name that can be created in any folder: control characters and \ / : * ? " < > | become
// "_", white space and dots are trimmed off the ends, at most 120 characters and 200 bytes (cut
// on a character boundary, an extension of up to 16 bytes kept), never empty ("dropped_file").
std::string sanitize_file_name(std::string_view name);

// The local path a "file:" URL or a local-asset URL (asset://localhost/..., http(s)://
// asset.localhost/...) points to; nullopt for anything else, plain paths included. Asset
// addresses are known by their scheme and host alone, so a remote address that merely mentions
// the asset host never maps to a local file.
std::optional<std::string> local_path_from_url(std::string_view text);

// Decodes %XX escapes byte by byte (any other "%" stays); the result is read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string percent_decode_path(std::string_view text);

}  // namespace quillory::media
