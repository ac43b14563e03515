#pragma once
// Which Codex program runs: the managed copy in the data folder, "codex" on PATH, or a path the
// user gave; and the small runs of it that end on their own (--version, login status).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/dispatcher.h"
#include "support/child_process.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr const char* kManagedCodexVersion = "0.142.5";
inline constexpr const char* kDefaultCodexName = "codex";
inline constexpr const char* kCodexHomeVariable = "CODEX_HOME";
inline constexpr const char* kCodexApiKeyVariable = "GLIMRA_CODEX_API_KEY";

// <data folder>/agent/codex/0.142.5/codex
std::filesystem::path managed_codex_path(const AppContext& app);

// The setting asks for the default lookup: blank, "managed" or "codex" in any letter case.
bool wants_managed_codex(std::string_view setting);

// A setting the pages may store and we may run: the default lookup, or an absolute path to an
// existing regular executable file owned by this user or by root. The error says why not.
Status check_codex_executable_setting(std::string_view setting);

// The executable to run for `setting`. The default lookup tries the managed copy, then "codex"
// on PATH (each must answer --version) and falls back to the managed path; any other setting
// must pass check_codex_executable_setting and is used as it stands.
Result<std::string> resolve_codex_executable(const AppContext& app, std::string_view setting,
                                             std::chrono::milliseconds run_timeout);

// Both name the same file once links are resolved.
bool is_managed_codex(const AppContext& app, std::string_view executable);

// The trimmed output of `executable --version`, or why it gave none.
Result<std::string> check_codex_version(std::string_view executable, std::chrono::milliseconds timeout);

// Our own environment with `set` replacing or adding variables.
std::vector<std::string> codex_environment(const std::vector<std::pair<std::string, std::string>>& set);

// "无法运行 {executable}：{system error}"
std::string cannot_run_text(std::string_view executable, int err);

// A captured run of the program to its end or `timeout`.
ChildRun run_codex_program(std::vector<std::string> argv, std::optional<std::vector<std::string>> environment,
                           std::chrono::milliseconds timeout);

}  // namespace quillory::agent
