#pragma once
// The local Ollama server that runs the local vision model.
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::ai_gateway {

inline constexpr const char* kDefaultLocalVisionModel = "qwen2.5vl:3b";
inline constexpr const char* kOllamaDefaultBaseUrl = "http://127.0.0.1:11434";
inline constexpr long kOllamaListTimeoutMs = 8000;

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

// The local Ollama server's address: $QUILLORY_OLLAMA_URL, else http://127.0.0.1:11434.
std::string configured_ollama_base_url();

}  // namespace quillory::ai_gateway
