#pragma once
// Addresses of generated results: on the cloud API (".../image-results/{id}") or in the result
// bucket with a signature that may have run out. Resolving one asks the API for a fresh signed
// bucket address, directly first and through the proxy second; any other address comes back as
// it was. The token only ever goes to the API's own origin, to a path that is a result id.
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::net {
class HttpClient;
}

namespace quillory::cloud {

struct ResultAddress {
  bool on_api = false;  // else in the bucket
  bool video = false;
  std::string origin_path;  // API: scheme, host, port and path as normalised; bucket: unused
  std::string id;           // the result id
  std::optional<std::string> query;
};

// None when the text is not a result address (compared on the parsed, normalised form; a text
// with a dot segment, percent-encoded or not, never is one).
std::optional<ResultAddress> classify_result_address(std::string_view text, std::string_view api_base_url,
                                                     std::string_view bucket_host);

// The form the command reads: a text with dot segments is taken as the parser folds it, and one
// written on a results route that folds out of it is refused ("AI 图片结果地址格式无效").
Result<std::optional<ResultAddress>> read_result_address(std::string_view text, std::string_view api_base_url,
                                                         std::string_view bucket_host);

// The request address with its query rebuilt: every "redirect" pair dropped, "redirect=0" last.
std::string result_request_url(const ResultAddress& address, std::string_view api_base_url);

Result<std::string> fetch_ai_result_url(const net::HttpClient& client, const std::string& request_url,
                                        const std::string& token, std::string_view bucket_host);

CommandReply resolve_ai_image_result_url(AppContext& app, const std::string& url);

}  // namespace quillory::cloud
