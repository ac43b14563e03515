#pragma once
// Hands files and addresses to the desktop's default application through xdg-open, started by
// absolute path with an argument vector (never through a shell).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory::shell {

// The absolute path of `program` on $PATH, else an error.
Result<std::filesystem::path> find_program(std::string_view program);

// The argument vector for opening `target` (an address or an absolute path). xdg-open takes
// no "--", so a target that could read as an option is refused instead.
Result<std::vector<std::string>> opener_arguments(const std::filesystem::path& xdg_open,
                                                  std::string_view target);

// Starts the program detached (init's child, never ours), with our standard streams.
Status spawn_detached(const std::vector<std::string>& argv);

// Opens an address or a file with the default application.
Status launch_default(std::string_view target);
// Opens the folder that holds `path`.
Status reveal_in_folder(std::string_view path);

}  // namespace quillory::shell
