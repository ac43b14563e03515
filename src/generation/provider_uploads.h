#pragma once
// Requests to the user's own AI provider that carry reference images: the multipart image edit
// and the ZORV attachment upload.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai_gateway/ai_requests.h"
#include "generation/multipart.h"
#include "net/http_client.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::generation {

struct ImageEditFields {
  std::string model;
  std::string prompt;
  uint32_t n = 1;
  std::optional<std::string> size, quality, response_format, aspect_ratio, output_resolution, image_size,
      output_format, background;
  std::vector<std::string> images;
  std::optional<bool> async_task, stream, repeat_image_field;
};

Result<MultipartForm> build_image_generation_body(const net::HttpClient& client, const ImageEditFields& fields);

// Pauses between ZORV registration attempts; a test puts its own clock here.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void set_zorv_sleeper_for_tests(Sleeper sleeper);  // empty restores the real sleep

std::optional<std::pair<std::string, std::string>> find_zorv_upload_target(const Json& value);
bool contains_image_url(const Json& value);

Result<std::string> run_zorv_reference_upload(const AppContext& app, const std::string& source,
                                              const ai_gateway::AiProviderSettings& settings,
                                              const std::optional<std::string>& proxy);
Result<Json> upload_zorv_reference_images(const AppContext& app, const ai_gateway::AiProviderSettings& settings,
                                          std::vector<std::string> sources, const std::optional<std::string>& proxy);

void register_generation_commands(CommandTable& table);

}  // namespace quillory::generation
