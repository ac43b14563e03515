#pragma once
// A few words into a handful of local images: an image search on the search host, its result
// list, and the first images that can be fetched stored in the web image cache folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::intake {

inline constexpr uint64_t kCollectTimeoutSecs = 45;
inline constexpr uint64_t kSearchPageMaxBytes = 4 << 20;
inline constexpr uint64_t kSearchResultsMaxBytes = 8 << 20;
// One collected image's download: a search hit is a picture, not a film.
inline constexpr uint64_t kCollectImageMaxBytes = 64 << 20;
inline constexpr size_t kCollectTitleChars = 80;

// Letters, digits and "-._~" kept, a blank as "+", every other byte as %XX.
std::string form_url_encode(std::string_view text);

// The search token from the page text, or none.
std::optional<std::string> extract_search_token(std::string_view page);

// The first of `keys` whose value is a non-blank string, a number or a boolean, as text.
std::optional<std::string> first_string_field(const Json& object, std::initializer_list<const char*> keys);

struct WebImageCandidate {
  std::string title;
  std::string image_url;
  std::string page_url;
};
// count bounded to 1..30 (absent: 10); candidate limit 20 below 6, else 4 × count.
uint32_t bounded_collect_count(std::optional<uint32_t> count);
size_t collect_candidate_limit(uint32_t count);
std::vector<WebImageCandidate> collect_candidates(const Json& results, std::string_view query, size_t limit);

struct CollectRequest {
  std::string query;
  std::optional<uint32_t> count;
  std::optional<std::string> dir;
  std::optional<std::string> proxy;
  uint64_t max_image_bytes = kCollectImageMaxBytes;
};
// Blocking. The stored images in result order, as `CollectedWebImage` objects.
Result<Json> collect_web_images(const std::filesystem::path& data_dir, std::string_view search_base_url,
                                const CollectRequest& request);

}  // namespace quillory::intake

namespace quillory {
// `collect_web_images`, `describe_image_for_search`, `describe_image_for_search_local_vlm`,
// `ensure_ollama_vision_model` and `install_ollama_silent`.
void register_web_collection_commands(CommandTable& table);
}  // namespace quillory
