#pragma once
// The public Glimra-space gallery: list, download and submit. No token and no version headers go
// with these requests, only the User-Agent; the answers pass through as JSON.
#include <optional>
#include <string>

#include "net/http_client.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::cloud {

Result<net::HttpClient> build_glimra_space_client();
// The reply value, or "{message}（HTTP {status}）" and the other texts of the gallery.
CommandReply read_glimra_space_response(long status, std::string_view body);

// The list address with its query, or "Glimra空间资源类型无效".
Result<std::string> glimra_space_list_url(std::string_view base_url, const std::optional<std::string>& kind,
                                          const std::optional<std::string>& query);
// 1 to 128 ASCII letters, digits, "_" or "-" after trimming; "Glimra资源 ID 无效" otherwise.
Result<std::string> validate_glimra_resource_id(std::string_view id);

CommandReply glimra_space_list(AppContext& app, const std::optional<std::string>& kind,
                               const std::optional<std::string>& query);
CommandReply glimra_space_download(AppContext& app, const std::string& id);
CommandReply glimra_space_submit(AppContext& app, const Json& submission);

}  // namespace quillory::cloud
