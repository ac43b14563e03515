#pragma once
// Wallet image and video generation on the cloud gateway, the image job lookup by client
// request id and the video task status. Every check runs before the token is read, so a
// malformed request costs nothing and never reaches the gateway.
#include <string>
#include <vector>

#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::cloud {

// Argument decoders (the command surface's "invalid args" detail on failure).
Result<Json> decode_image_generation_request(const Json& value);
Result<Json> decode_video_generation_request(const Json& value);

// The ids of limited video models lose case, blanks, "-", "." and "_".
std::string normalize_video_model_id(std::string_view model);
bool is_limited_video_model(std::string_view model);

CommandReply generate_cloud_images(AppContext& app, Json request);
CommandReply get_cloud_image_generation_by_request(AppContext& app, const std::string& client_request_id);
CommandReply generate_cloud_videos(AppContext& app, Json request);
CommandReply get_cloud_video_status(AppContext& app, const std::string& task_id,
                                    const std::optional<std::string>& provider,
                                    const std::optional<std::string>& client_request_id,
                                    const std::optional<std::string>& provider_channel_id);

}  // namespace quillory::cloud
