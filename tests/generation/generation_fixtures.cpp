/*
 * Builds inputs for the generation tests and reads back what their fake servers received. A bitmap
 * is written byte by byte, and a multipart body is cut into parts whose names can then be compared
 * on their own. NoProxyEnvironment holds its guards for as long as it lives, so it must be created
 * before the requests it is meant for.
 */
#include "generation_fixtures.h"

#include <cstdint>

#include "media/media_cache.h"
#include "support/base64.h"

namespace quillory::generation::fixtures {

std::string bmp_data_url() {
  std::string b;
  auto u16 = [&](uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
  };
  auto u32 = [&](uint32_t v) {
    u16(static_cast<uint16_t>(v & 0xffff));
    u16(static_cast<uint16_t>(v >> 16));
  };
  b += "BM";
  // The sizes depend on each other: 14 bytes of file header and 40 of info header put the pixels
  // at 54, and two rows of 8 bytes add 16, which gives 70.
  u32(70);
  u32(0);
  u32(54);
  u32(40);
  u32(2);
  u32(2);
  u16(1);
  u16(24);
  u32(0);
  u32(16);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int row = 0; row < 2; ++row) {
    b += std::string("\x00\x00\xff\x00\xff\x00", 6);  // red, green (stored as BGR)
    b += std::string(2, '\0');                        // rows pad to four bytes
  }
  return "data:image/bmp;base64," + encode_base64(b);
}

std::vector<FormPart> form_parts(const std::string& body) {
  std::vector<FormPart> out;
  const size_t eol = body.find("\r\n");
  if (eol == std::string::npos) return out;
  // The first line already holds the leading dashes. With the line break in front, the break
  // before a boundary does not count as part of the value.
  const std::string delimiter = "\r\n" + body.substr(0, eol);
  size_t at = eol + 2;
  while (at < body.size()) {
    const size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) break;
    const size_t end = body.find(delimiter, head_end + 4);
    if (end == std::string::npos) break;
    FormPart part;
    const std::string head = body.substr(at, head_end - at);
    // The first match wins, and name=" also occurs inside filename=", so name must come before
    // filename in the header.
    auto quoted = [&](const std::string& key) -> std::optional<std::string> {
      const size_t k = head.find(key + "=\"");
      if (k == std::string::npos) return std::nullopt;
      const size_t start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    part.name = quoted("name").value_or("");
    part.file_name = quoted("filename");
    if (size_t ct = head.find("Content-Type: "); ct != std::string::npos) {
      const size_t start = ct + 14;
      const size_t stop = head.find("\r\n", start);
      part.content_type = head.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    }
    part.value = body.substr(head_end + 4, end - head_end - 4);
    out.push_back(std::move(part));
    at = end + delimiter.size();
    // Two dashes after a delimiter close the body; otherwise a line break follows and is skipped.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;
  }
  return out;
}

std::vector<std::string> part_names(const std::vector<FormPart>& parts) {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

NoProxyEnvironment::NoProxyEnvironment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
  }
}

}  // namespace quillory::generation::fixtures
