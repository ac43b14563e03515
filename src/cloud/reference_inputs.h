#pragma once
// Reference images on their way to the cloud: the generation inputs (object keys kept, the rest
// as image data URLs or web addresses), the wallet upload by one-time tickets, and the
// temporary cloud share with its release. Every local source must really be an image: its
// leading bytes are checked, whatever its name says.
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::cloud {

// An object key of the reference-image store: "reference-images/" and at least one more byte,
// at most 1,024 bytes, no "\\", "?", "#" or control character, no empty, "." or ".." piece.
bool is_reference_object_key(std::string_view text);

// The generation inputs, in order; the first entry that fails gives its text. Reads local
// files, sends nothing.
Result<std::vector<std::string>> resolve_reference_image(const std::vector<std::string>& sources);

CommandReply upload_wallet_reference_images(AppContext& app, const std::vector<std::string>& sources);
CommandReply create_oss_public_image_urls(AppContext& app, const std::vector<std::string>& sources);
CommandReply delete_oss_public_image_urls(AppContext& app, const std::string& share_id);

}  // namespace quillory::cloud
