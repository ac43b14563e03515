#pragma once
// Files dragged in from the desktop arrive as a text/uri-list of file: addresses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::shell {

// The local paths of a uri-list; nothing when the list is empty or holds anything but local
// file addresses (such drags are left to the page). A path that is not UTF-8 is given as a
// "file://" URL that keeps its bytes (`path_for_pages`).
std::optional<std::vector<std::string>> file_paths_from_uri_list(std::string_view uri_list);

}  // namespace quillory::shell
