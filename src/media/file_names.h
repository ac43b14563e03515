#pragma once
// Small stateless helpers for names and paths that come from outside (pages, phones, web pages).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::media {

// Whole milliseconds since the Unix epoch: 0 before 1970, INT64_MAX when the count overflows.
int64_t now_millis();
int64_t millis_since_epoch(std::chrono::system_clock::time_point t);

// A name that can be created in any folder: control characters and \ / : * ? " < > | become
// "_", white space and dots are trimmed off the ends, at most 120 characters, never empty
// ("dropped_file").
std::string sanitize_file_name(std::string_view name);

// The local path a "file:" URL or a local-asset URL (asset://localhost/..., http(s)://
// asset.localhost/...) points to; nullopt for anything else, plain paths included.
std::optional<std::string> local_path_from_url(std::string_view text);

// Decodes %XX escapes byte by byte (any other "%" stays); the result is read as UTF-8 with
// invalid sequences replaced by U+FFFD.
std::string percent_decode_path(std::string_view text);

}  // namespace quillory::media
