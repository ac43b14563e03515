#include <gtest/gtest.h>

#include "shell/drop_paths.h"

namespace quillory::shell {
namespace {

TEST(FilePathsFromUriList, Table) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* list;
    std::optional<Paths> paths;
  };
  const Case cases[] = {
      {"file:///home/u/a%20b.png\r\n", Paths{"/home/u/a b.png"}},
      {"file:///a.png\r\nfile:///b/%E5%9B%BE.jpg\r\n", Paths{"/a.png", "/b/图.jpg"}},
      {"# comment\r\nfile://localhost/x.mp4", Paths{"/x.mp4"}},
      {"file:/short/form.png", Paths{"/short/form.png"}},
      // Names that are not UTF-8 (Latin-1 here) keep their bytes, escaped the same way.
      {"file:///d%E9p%F4t/caf%e9.png\r\nfile:///ok.png", Paths{"file:///d%E9p%F4t/caf%E9.png", "/ok.png"}},
      {"file:///a/%FF%20b.png", Paths{"file:///a/%FF%20b.png"}},
      {"https://example.org/a.png\r\n", std::nullopt},      // a browser link drag
      {"file:///a.png\r\nhttps://x/b.png", std::nullopt},    // mixed: left to the page
      {"file://otherhost/share/a.png", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"", std::nullopt},
      {"# only a comment\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_paths_from_uri_list(c.list), c.paths) << c.list;
}

}  // namespace
}  // namespace quillory::shell
