#pragma once
// The user's R2 bucket: r2.local.json (written by hand, only ever read here) and object requests
// signed with AWS Signature Version 4 for the S3 interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "support/result.h"

namespace quillory::generation {

inline constexpr const char* kR2ConfigFileName = "r2.local.json";
inline constexpr const char* kR2AccountEndpointDomain = "r2.cloudflarestorage.com";

struct R2LocalConfig {
  std::string account_id;
  std::string access_key_id;
  std::string secret_access_key;
  std::string bucket;
  std::optional<std::string> endpoint;
  std::string public_url;
  std::optional<std::string> prefix;
};

// Only the data folder and the resource folder (the executable's own folder) are searched: a
// file in the working folder could send the user's images to someone else's bucket.
std::vector<std::filesystem::path> r2_config_candidates(const std::filesystem::path& data_dir,
                                                        const std::optional<std::filesystem::path>& resource_dir);
Result<std::filesystem::path> find_r2_config(const std::filesystem::path& data_dir,
                                             const std::optional<std::filesystem::path>& resource_dir);
// The folder of the running executable, when it can be told.
std::optional<std::filesystem::path> executable_resource_dir();

// Parse errors name the position and the kind only, never the text around it (it may be the
// secret). A file that others can read is used, with a warning in the log.
Result<R2LocalConfig> load_r2_config(const std::filesystem::path& path);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (the SigV4 rule for one path segment).
std::string sigv4_encode_segment(std::string_view segment);

struct SignedR2Request {
  std::string url;       // exactly the address the signature covers
  std::string host;      // host[:port]
  std::string amz_date;  // yyyymmddThhmmssZ
  std::string payload_hash;
  std::string canonical_request;
  std::string authorization;
};

// Signs a request at `unix_ms`. Errors: "R2 URL 无效：{}", "R2 URL 缺少 host".
Result<SignedR2Request> sign_r2_request(const R2LocalConfig& config, std::string_view method,
                                        std::string_view object_key, std::string_view body, int64_t unix_ms);

// PUT or DELETE of one object; any 2xx is success.
Status r2_signed_request(const net::HttpClient& client, const R2LocalConfig& config, std::string_view method,
                         std::string_view object_key, std::string_view body,
                         std::optional<std::string_view> content_type);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace quillory::generation
