// file: URLs to local paths through the URL parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url.h"

namespace quillory {
namespace {

TEST(FileUrlToPath, Table) {
  // nullopt marks a refused URL: another host, another scheme, a query, a fragment or a NUL byte.
  // Dot segments are resolved before the escapes are decoded, and "%2e%2e" counts as one. "%2F"
  // does not split the path, so it becomes an extra slash in "/a///b". Decoded bytes need not be
  // UTF-8, as the row with %e9 shows.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///home/u/a%20b.png", "/home/u/a b.png"},
      {"FILE:///b/%E5%9B%BE.jpg", "/b/图.jpg"},
      {"file://localhost/x.mp4", "/x.mp4"},
      {"file://LOCALHOST/x.mp4", "/x.mp4"},
      {"file:/short/form.png", "/short/form.png"},
      {"file:///a/./b/../c.png", "/a/c.png"},
      {"file:///a/%2e%2e/c.png", "/c.png"},
      {"file:///a/%2F/b", "/a///b"},  // an escaped slash decodes to its byte
      {"file:///caf%e9.png", "/caf\xe9.png"},
      {"file:///dir/", "/dir/"},
      {"file:///", "/"},
      {"  file:///trimmed.png\t", "/trimmed.png"},
      {"file://otherhost/share/a.png", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file:///a.png?x=1", std::nullopt},
      {"file:///a.png#top", std::nullopt},
      {"https://example.org/a.png", std::nullopt},
      {"/home/u/a.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(file_url_to_path(url), path) << url;
}

}  // namespace
}  // namespace quillory
