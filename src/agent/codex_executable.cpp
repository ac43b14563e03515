/*
 * Decides which Codex program to run and runs it for short, captured jobs. A setting is either the
 * default lookup, which probes candidates with --version, or an absolute path that must pass the
 * file checks first. resolve_codex_executable joins the two and returns a string for argv. The
 * runtime code then uses the version check, the captured runs and the environment builder on that
 * result.
 */
#include "agent/codex_executable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/files.h"
#include "support/text.h"

extern char** environ;

namespace quillory::agent {
namespace fs = std::filesystem;

fs::path managed_codex_path(const AppContext& app) {
  return app.data_dir / "agent" / "codex" / kManagedCodexVersion / "codex";
}

// Trims and lowers first, so " Managed " counts as the default lookup.
bool wants_managed_codex(std::string_view setting) {
  const std::string lower = to_lower_ascii(trim_unicode(setting));
  return lower.empty() || lower == "managed" || lower == kDefaultCodexName;
}

Status check_codex_executable_setting(std::string_view setting) {
  if (wants_managed_codex(setting)) return {};
  const std::string path(trim_unicode(setting));
  // front() needs a non-empty string; a blank setting has already returned above as the default
  // lookup.
  if (path.front() != '/')
    return fail(Error::invalid_arguments(
        fmt::format("Codex 可执行文件只能是 codex 或一个绝对路径：{}", path)));
  // stat follows links, so the type and owner tested below are those of the link's target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR)
      return fail(Error::not_found(fmt::format("Codex 可执行文件不存在：{}", path)));
    return fail(Error::io(err, fmt::format("无法检查 Codex 可执行文件 {}：{}", path, os_error_text(err))));
  }
  if (!S_ISREG(st.st_mode))
    return fail(Error::invalid_arguments(fmt::format("Codex 可执行文件不是普通文件：{}", path)));
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return fail(Error::invalid_arguments(
        fmt::format("Codex 可执行文件既不属于当前用户也不属于 root：{}", path)));
  // Asks the system whether this user may execute the file, which the mode bits alone would not
  // settle.
  if (::access(path.c_str(), X_OK) != 0)
    return fail(Error::invalid_arguments(fmt::format("Codex 可执行文件没有执行权限：{}", path)));
  return {};
}

std::string cannot_run_text(std::string_view executable, int err) {
  return fmt::format("无法运行 {}：{}", executable, os_error_text(err));
}

ChildRun run_codex_program(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment,
                           std::chrono::milliseconds timeout) {
  RunOptions options;
  options.output = ChildStdio::Capture;
  options.timeout = timeout;
  options.die_with_caller = true;
  return run_child(ChildSpec{std::move(argv), std::move(environment)}, options);
}

// The order of the tests matters: the exit code means something only if the program started and
// ended by itself. A failing program's stderr becomes the error text.
Result<std::string> check_codex_version(std::string_view executable, std::chrono::milliseconds timeout) {
  const ChildRun run = run_codex_program({std::string(executable), "--version"}, std::nullopt, timeout);
  if (run.spawn_error) return fail(Error::io(run.spawn_error, cannot_run_text(executable, run.spawn_error)));
  if (run.timed_out)
    return fail(fmt::format("{} --version 未在 {} 毫秒内结束", executable, timeout.count()));
  if (run.exit_code != 0) return fail(std::string(trim_unicode(sanitize_utf8(run.err))));
  return std::string(trim_unicode(sanitize_utf8(run.out)));
}

// `run_timeout` applies to each probe, not to the lookup as a whole: with 30 s, two hanging
// candidates take about 60 s.
Result<std::string> resolve_codex_executable(const AppContext& app, std::string_view setting,
                                             std::chrono::milliseconds run_timeout) {
  if (!wants_managed_codex(setting)) {
    QY_CHECK(check_codex_executable_setting(setting));
    return std::string(trim_unicode(setting));
  }
  const fs::path managed = managed_codex_path(app);
  // The file test comes first, so no process is spawned for a managed copy that was never
  // installed.
  if (is_regular_file_followed(managed) && check_codex_version(managed.string(), run_timeout))
    return managed.string();
  if (check_codex_version(kDefaultCodexName, run_timeout)) return std::string(kDefaultCodexName);
  // Nothing answered, yet this is not an error here: the caller's own version check on this path
  // fails and reports it.
  return managed.string();
}

// canonical() fails on a path that does not exist, so a managed copy that is not there gives
// false, not an error.
bool is_managed_codex(const AppContext& app, std::string_view executable) {
  std::error_code ec;
  const fs::path a = fs::canonical(fs::path(std::string(executable)), ec);
  if (ec) return false;
  const fs::path b = fs::canonical(managed_codex_path(app), ec);
  if (ec) return false;
  return a == b;
}

std::vector<std::string> codex_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Whole names are compared: setting CODEX_HOME drops an inherited CODEX_HOME=/a but keeps
    // CODEX_HOME_X=/b. An entry without '=' is its own name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : set) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(entry);
  }
  // Added after the inherited entries have been filtered, so a variable that was replaced does not
  // appear twice with two values.
  for (const auto& [key, value] : set) out.push_back(key + "=" + value);
  return out;
}

}  // namespace quillory::agent
