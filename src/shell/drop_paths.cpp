#include "shell/drop_paths.h"

#include "support/paths.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::shell {

std::optional<std::vector<std::string>> file_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  for (const auto& raw : split(uri_list, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto path = file_url_to_path(line);
    if (!path) return std::nullopt;
    // A name that is not UTF-8 keeps its bytes in URL form; the commands read it back.
    paths.push_back(path_for_pages(*path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

}  // namespace quillory::shell
