#include "shell/drop_paths.h"

#include "support/paths.h"
#include "support/text.h"

namespace quillory::shell {

std::optional<std::vector<std::string>> file_paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  for (const auto& raw : split(uri_list, '\n')) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (!starts_with_ci(line, "file:")) return std::nullopt;
    std::string_view rest = line.substr(5);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      std::string_view host = rest.substr(0, slash);
      if (!host.empty() && to_lower_ascii(host) != "localhost") return std::nullopt;
      rest = rest.substr(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string path = percent_decode(rest);
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // A name that is not UTF-8 keeps its bytes in URL form; the commands read it back.
    paths.push_back(path_for_pages(path));
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

}  // namespace quillory::shell
