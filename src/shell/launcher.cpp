/*
 * Turns a target into an argument vector for xdg-open and starts it detached. Control runs from
 * reveal_in_folder into launch_default, which looks up the program, makes local paths absolute,
 * lets opener_arguments refuse empty or option-like targets and hands the vector to
 * spawn_detached. A failure at one step is returned at once, so nothing starts unless the steps
 * before it succeeded.
 */
#include "shell/launcher.h"

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::shell {

Result<std::filesystem::path> find_program(std::string_view program) {
  if (auto found = find_on_path(program)) return *found;
  return fail(fmt::format("{} was not found on PATH", program));
}

Result<std::vector<std::string>> opener_arguments(const std::filesystem::path& xdg_open,
                                                  std::string_view target) {
  if (target.empty() || target.front() == '-')
    return fail(fmt::format("refusing to open {}", target));
  return std::vector<std::string>{xdg_open.string(), std::string(target)};
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("nothing to start");
  // A nonzero result is an operating system error number, turned into its text here.
  if (int err = start_detached(ChildSpec{argv, std::nullopt}, ChildStdio::Inherit); err != 0)
    return fail(os_error_text(err));
  return {};
}

Status launch_default(std::string_view target) {
  auto xdg = find_program("xdg-open");
  if (!xdg) return fail(xdg.error());
  std::string t(target);
  // Local paths go as absolute paths, so they can never read as options.
  if (t.find("://") == std::string::npos && t.find(':') == std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(t, ec);
    if (ec) return fail(ec.message());
    t = abs.string();
  }
  auto argv = opener_arguments(*xdg, t);
  if (!argv) return fail(argv.error());
  return spawn_detached(*argv);
}

Status reveal_in_folder(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::string(path), ec);
  if (ec) return fail(ec.message());
  if (!std::filesystem::exists(abs, ec)) return fail(fmt::format("path not found: {}", path));
  // A directory is opened itself and a file through its parent, so /a/b.txt opens /a.
  auto folder = std::filesystem::is_directory(abs, ec) ? abs : abs.parent_path();
  return launch_default(folder.string());
}

}  // namespace quillory::shell
