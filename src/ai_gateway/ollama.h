#pragma once
// The local Ollama server that runs the local vision model.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::ai_gateway {

inline constexpr const char* kDefaultLocalVisionModel = "qwen2.5vl:3b";
inline constexpr const char* kOllamaDefaultBaseUrl = "http://127.0.0.1:11434";
inline constexpr long kOllamaListTimeoutMs = 8000;
inline constexpr uint64_t kOllamaListMaxBytes = 4 << 20;

// The name trimmed, or the default model when absent or blank.
std::string default_local_vision_model(std::optional<std::string_view> name);

// Comparable form: trimmed, ASCII lower case, ":latest" appended when there is no tag.
std::string normalize_ollama_model_name(std::string_view name);

// True when an object entry's string `name` matches `model` after normalising both.
bool ollama_models_contain(const Json& entries, std::string_view model);

// Asks GET {base_url}/api/tags (never through a proxy, 8 s in all) whether the server lists
// `model`. Blocking. Errors: server unreachable, body unreadable, status outside 2xx, or a
// body that is not {"models": [...]}.
Result<bool> ollama_model_installed(std::string_view base_url, std::string_view model);

// Starts "ollama serve" from the search path, detached (no handle kept, no zombie left), its
// standard streams on /dev/null. Does not wait for the server to answer.
Status start_ollama_serve();

inline constexpr const char* kLocalVisionProgressEvent = "local-vision-model-progress";

// {stage, message, file, loaded, total, progress}: progress clamped to 0..100, null when NaN.
Json local_vision_progress_payload(std::string_view stage, std::string_view message,
                                   std::optional<std::string_view> file, uint64_t loaded, uint64_t total,
                                   double progress);
// Sends it to every window; a missing shell is ignored.
void emit_local_vision_progress(shell::Shell* shell, std::string_view stage, std::string_view message,
                                std::optional<std::string_view> file, uint64_t loaded, uint64_t total,
                                double progress);

}  // namespace quillory::ai_gateway
