#pragma once
// Turns a web image (a plain address, a search or viewer page carrying the real address, a
// Huaban pin page, or a data URL) into a file in the web image cache folder, reusing an
// identical file that is already there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "support/result.h"

namespace quillory::intake {

inline constexpr uint64_t kWebImageTimeoutSecs = 45;
inline constexpr const char* kDefaultWebImageName = "网页图片";

// Host names of the outside services the rules below name.
struct WebImageHosts {
  std::string huaban_site = "huaban.com";
  std::string huaban_image = "huabanimg.com";
  std::string huaban_api = "https://api.huaban.com";  // scheme and host the pin lookup asks
  std::string bing_thumbnail = "th.bing.com";
  std::string baidu_image_search = "image.baidu.com";
  std::string baidu_domain = "baidu.com";
};
WebImageHosts web_image_hosts();
void set_web_image_hosts(WebImageHosts hosts);

// Whether a text looks like the address (or data URL) of an image. Pure.
bool looks_like_image_url(std::string_view text);

struct WebImageRequest {
  std::string url;
  std::optional<std::string> name;
  std::optional<std::string> dir;
  std::optional<std::string> proxy;
  uint64_t max_bytes = 0;  // a download's body at most (0: no cap)
};

// Blocking. The stored (or reused) file's path; the folder used is remembered as the cache folder.
Result<std::string> fetch_web_image(const std::filesystem::path& data_dir, const WebImageRequest& request);

}  // namespace quillory::intake

namespace quillory {
// `cache_web_image` and `cache_web_image_to_dir`.
void register_web_image_commands(CommandTable& table);
}  // namespace quillory
