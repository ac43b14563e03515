#pragma once
// The record every publisher of temporary public image addresses replies with.
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace quillory::net {

struct CloudflaredPublicImageUrls {
  std::string share_id;
  std::vector<std::string> urls;
};

// {"shareId":"...","urls":[...]}, compact, members in that order, urls always an array.
std::string serialize_public_image_urls(CloudflaredPublicImageUrls record);
Json public_image_urls_json(const CloudflaredPublicImageUrls& record);

// Both members required, each exactly once, of the right type.
Result<CloudflaredPublicImageUrls> parse_public_image_urls(std::string_view json_text);

}  // namespace quillory::net
