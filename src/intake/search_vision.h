#pragma once
// Search tags from a reference image, by a remote OpenAI-compatible vision model or by the local
// Ollama model, and the set-up of that local model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intake/search_tags.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::intake {

inline constexpr uint64_t kRemoteVisionTimeoutSecs = 900;
inline constexpr uint64_t kLocalVisionTimeoutSecs = 300;
inline constexpr uint64_t kReferenceFetchTimeoutSecs = 120;
inline constexpr uint64_t kModelPullTimeoutSecs = 3600;
inline constexpr uint64_t kModelAnswerMaxBytes = 4 << 20;
inline constexpr uint64_t kReferenceMaxBytes = 32 << 20;
// A pull's progress feed is one short line per step; this bounds a server that never stops.
inline constexpr uint64_t kModelPullMaxBytes = 64 << 20;
inline constexpr uint64_t kPullLineMaxBytes = 1 << 20;
inline constexpr uint64_t kErrorBodyMaxBytes = 64 << 10;
inline constexpr int kOllamaStartWaitMs = 1200;

// The hint as the prompt carries it: trimmed, "无" when blank.
std::string vision_hint_text(std::optional<std::string_view> hint);

Result<VisionSearchTags> describe_image_for_search(const AppContext& app, std::string_view image_source,
                                                   std::optional<std::string_view> hint, const Json& api_config);
Result<VisionSearchTags> describe_image_for_search_local_vlm(const AppContext& app,
                                                             std::string_view image_source,
                                                             std::optional<std::string_view> hint,
                                                             std::optional<std::string_view> model);

// The progress value after one pull line; `total` 0 means the line had no sizes.
double next_pull_progress(double previous, uint64_t completed, uint64_t total, std::string_view status);

Result<Json> ensure_ollama_vision_model(const AppContext& app, std::optional<std::string_view> model);
Result<Json> install_ollama_silent(const AppContext& app);

}  // namespace quillory::intake
