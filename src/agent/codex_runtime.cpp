/*
 * Starts the Codex app server, keeps one record of it in a slot, and reports its state to the
 * pages. A start prepares the configuration, resolves the executable, and then either reuses the
 * stored process or stops it and goes through launch, storage and handshake. Copies of a runtime
 * share one process, so the slot hands out copies and slow work goes on without its lock. Two
 * locks divide the work: the start mutex keeps whole starts apart, the slot's own mutex guards the
 * stored record and the tunables. The status query takes the same configuration and lookup steps
 * but launches no app server.
 */
#include "agent/codex_runtime.h"

#include <cerrno>

#include <fmt/format.h>

#include "agent/codex_executable.h"
#include "shell/shell.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::agent {
namespace fs = std::filesystem;

namespace {

constexpr const char* kClientName = "quillory";
constexpr const char* kClientTitle = "Quillory";
constexpr const char* kClientVersion = "4.3.9";
constexpr const char* kInstallSuffix = "。请先安装 Codex 运行时";

// Compares element by element, without touching the disk: "/a//b" equals "/a/b", but a link and
// its target differ.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Captures app.shell by value, so the sink does not refer to `app` after the start has returned.
// Without a shell, events are dropped.
CodexEventSink event_sink(const AppContext& app) {
  return [shell = app.shell](std::string_view event, const Json& payload) {
    if (shell) shell->emit(event, payload);
  };
}

// Launches the process and wires up its channel, nothing more: storing the runtime and the
// initialize handshake are left to the caller.
Result<CodexRuntime> start_codex_process(const AppContext& app, const std::string& executable,
                                         const std::string& version, const CodexRuntimeConfig& config,
                                         const CodexTunables& tunables) {
  std::vector<std::pair<std::string, std::string>> env{{kCodexHomeVariable, config.codex_home.string()}};
  // The variable named by env_key in config.toml; this is how the key reaches the app server.
  if (config.api_mode) env.emplace_back(kCodexApiKeyVariable, config.api_key.value_or(""));
  auto process = std::make_shared<CodexProcess>();
  // The process owns the channel, so the channel's writer may hold only a weak reference; a shared
  // one would form a cycle and neither would be freed. Writes answer EPIPE until `child` is set
  // below, and again once the process object is gone.
  std::weak_ptr<CodexProcess> weak = process;
  process->channel = std::make_shared<CodexChannel>(
      [weak](std::string_view line) -> int {
        auto held = weak.lock();
        return held && held->child ? held->child->write_line(line) : EPIPE;
      },
      event_sink(app), tunables.max_line_bytes);
  StreamingOptions options;
  options.spec = ChildSpec{{executable, "app-server", "--listen", "stdio://"}, codex_environment(env)};
  // The reader callbacks share ownership of the channel, so it exists as long as they can still be
  // called.
  options.on_line = [channel = process->channel](ChildLine line) {
    if (line.stream == ChildStream::Stdout)
      channel->stdout_line(line);
    else
      channel->stderr_line(line);
  };
  // Only the end of stdout is passed on, since that is the stream that carries the replies; stderr
  // may close without ending the conversation.
  options.on_stream_end = [channel = process->channel](ChildStream stream) {
    if (stream == ChildStream::Stdout) channel->stdout_ended();
  };
  options.max_line_bytes = tunables.max_line_bytes;
  options.grace = tunables.stop_grace;
  auto child = StreamingChild::start(std::move(options));
  if (!child)
    return fail(Error::io(child.error(),
                          fmt::format("启动 Codex App Server 失败：{}", os_error_text(child.error()))));
  process->child = std::move(*child);
  log_info("codex", "started the app server {} (pid {})", executable, process->child->pid());
  CodexRuntime runtime;
  runtime.executable = executable;
  runtime.version = version;
  runtime.codex_home = config.codex_home;
  runtime.fingerprint = config.fingerprint;
  runtime.process = std::move(process);
  runtime.api_mode = config.api_mode;
  return runtime;
}

// The executable is compared on its own because the fingerprint covers only the mode, the home
// folder and the API access. Any difference, or a dead process, means a new start.
bool reusable(const CodexRuntime& stored, const std::string& executable, const CodexRuntimeConfig& config) {
  return codex_child_alive(stored) && stored.executable == executable && stored.fingerprint == config.fingerprint &&
         stored.api_mode == config.api_mode && same_path(stored.codex_home, config.codex_home);
}

// Turns an exception from the request into an error, so a failed handshake leaves through the same
// Result path as the other failures of a start.
Result<Json> guarded_request(const CodexRuntime& runtime, std::string_view method, const Json& params,
                             std::chrono::milliseconds deadline) {
  try {
    return runtime.process->channel->request(method, params, deadline);
  } catch (const std::exception& e) {
    return fail(fmt::format("初始化 Codex App Server 失败：{}", e.what()));
  }
}

// A base URL that cannot be normalised does not fail the status: the reason itself becomes the
// detail text. This can show up in collect_codex_status, which prepares the configuration without
// checking the URL.
std::string api_auth_detail(const std::optional<std::string>& base_url) {
  auto normalized = ai_gateway::normalize_api_base_url(base_url.value_or(""));
  if (!normalized) return normalized.error().text();
  return fmt::format("Custom API · {}/v1", *normalized);
}

}  // namespace

bool codex_child_alive(const CodexRuntime& runtime) {
  if (!runtime.process || !runtime.process->child) return false;
  // An app server whose output ended can answer nothing, even in the moment before it is gone.
  if (runtime.process->channel && runtime.process->channel->output_ended()) return false;
  return !runtime.process->child->exited();
}

// Acts on the process all copies share, so after this each copy of the runtime reports it as not
// alive. A runtime without a child is left alone.
void stop_codex_child(const CodexRuntime& runtime) {
  if (!runtime.process || !runtime.process->child) return;
  const ChildExit exit = runtime.process->child->stop();
  (void)exit;
}

// -1 when there is no process.
pid_t codex_child_pid(const CodexRuntime& runtime) {
  return runtime.process && runtime.process->child ? runtime.process->child->pid() : -1;
}

CodexRuntimeSlot::~CodexRuntimeSlot() { stop_stored(); }

CodexTunables CodexRuntimeSlot::tunables() const {
  std::lock_guard lock(mutex_);
  return tunables_;
}

void CodexRuntimeSlot::set_tunables(const CodexTunables& tunables) {
  std::lock_guard lock(mutex_);
  tunables_ = tunables;
}

// The copy keeps the process object alive, so the caller can go on using its channel after the
// lock is released, even if the slot is emptied meanwhile.
std::optional<CodexRuntime> CodexRuntimeSlot::copy() const {
  std::lock_guard lock(mutex_);
  return runtime_;
}

std::optional<CodexRuntime> CodexRuntimeSlot::alive_copy() const {
  std::lock_guard lock(mutex_);
  if (!runtime_ || !codex_child_alive(*runtime_)) return std::nullopt;
  return runtime_;
}

bool CodexRuntimeSlot::running() const { return alive_copy().has_value(); }

// Stops nothing: the caller has to stop what comes back, since dropping the record does not end
// its process.
std::optional<CodexRuntime> CodexRuntimeSlot::replace(CodexRuntime runtime) {
  std::lock_guard lock(mutex_);
  std::optional<CodexRuntime> old = std::move(runtime_);
  runtime_ = std::move(runtime);
  return old;
}

// Holding the lock through the stop makes other users of the slot wait until the stop has
// returned; with a long grace they wait that long too.
void CodexRuntimeSlot::stop_stored() {
  std::lock_guard lock(mutex_);
  if (!runtime_) return;
  const CodexRuntime taken = std::move(*runtime_);
  // Moving from an optional's value leaves the optional engaged, so without the reset copy() would
  // hand out an emptied runtime.
  runtime_.reset();
  stop_codex_child(taken);
}

// The result is a plain pointer that the shell's states own; callers test it for nullptr and do
// not delete it.
CodexRuntimeSlot* codex_runtime_slot(const AppContext& app) {
  return app.shell ? app.shell->states().try_get<CodexRuntimeSlot>() : nullptr;
}

void stop_codex_runtime(const AppContext& app) {
  if (auto* slot = codex_runtime_slot(app)) slot->stop_stored();
}

Json serialize_codex_runtime_status(const CodexRuntimeStatus& s) {
  Json out = Json::object();
  out["installed"] = s.installed;
  out["running"] = s.running;
  out["authenticated"] = s.authenticated;
  out["managed"] = s.managed;
  out["installAvailable"] = s.install_available;
  out["managedVersion"] = s.managed_version;
  out["executable"] = s.executable;
  out["version"] = s.version;
  out["authDetail"] = s.auth_detail;
  out["runtimeMode"] = s.runtime_mode;
  out["codexHome"] = s.codex_home;
  return out;
}

// The mutex is not recursive: a caller that already holds start_mutex() must call the start_locked
// variant instead, or it would lock the mutex twice.
Result<CodexRuntimeStatus> ensure_codex_runtime(const AppContext& app, CodexRuntimeSlot& slot) {
  std::lock_guard start(slot.start_mutex());
  return ensure_codex_runtime_start_locked(app, slot);
}

// Needs start_mutex() held by the caller. An error while preparing the configuration or resolving
// the executable returns before the stored runtime is touched, so a running app server survives
// bad settings.
Result<CodexRuntimeStatus> ensure_codex_runtime_start_locked(const AppContext& app, CodexRuntimeSlot& slot) {
  // One snapshot serves the whole start; a set_tunables during it takes effect from the next one.
  const CodexTunables tunables = slot.tunables();
  const AgentSettingsStored settings = load_agent_settings(app);
  // With `write` on, an incomplete API setup ends here, and config.toml is rewritten even if the
  // running process turns out to be reusable.
  auto prepared = write_codex_custom_config(app, settings, true);
  if (!prepared)
    return fail(std::move(prepared).error().with_prefix(
        fmt::format("准备 {} Codex 运行环境失败：", codex_mode_name(codex_api_mode(settings)))));
  const CodexRuntimeConfig& config = *prepared;
  QY_TRY(executable, resolve_codex_executable(app, settings.codex_executable, tunables.program_timeout));
  const bool managed = is_managed_codex(app, executable);
  const bool default_setting = wants_managed_codex(settings.codex_executable);
  // The default setting found nothing that runs: the user is told to install it.
  auto with_suffix = [&](Error error) {
    // An explicit path gets the bare error, since installing the managed copy would not mend it.
    // The suffix begins with a full stop because it continues the error's own sentence.
    if (!default_setting) return error;
    std::string text = error.text() + kInstallSuffix;
    return std::move(error).with_text(std::move(text));
  };

  std::optional<CodexRuntime> in_use;
  // Works on a copy so that the slot stays usable during a stop, which may last as long as the
  // grace.
  if (auto stored = slot.copy()) {
    if (reusable(*stored, executable, config))
      in_use = std::move(stored);
    else
      stop_codex_child(*stored);  // outside the slot's lock; its record stays until replaced
  }
  if (!in_use) {
    // For the default lookup this is where a missing installation surfaces: the fallback path came
    // back unproven, and this run of it fails.
    auto version = check_codex_version(executable, tunables.program_timeout);
    if (!version) return fail(with_suffix(std::move(version).error()));
    auto started = start_codex_process(app, executable, *version, config, tunables);
    if (!started) return fail(with_suffix(std::move(started).error()));
    // Stored before the handshake, so stop_stored can reach the new process while initialize is
    // still waiting, by default for up to 20 s.
    if (auto replaced = slot.replace(*started)) stop_codex_child(*replaced);
    const CodexRuntime& runtime = *started;
    Json client = Json::object();
    client["name"] = kClientName;
    client["title"] = kClientTitle;
    client["version"] = kClientVersion;
    // The order is fixed by the protocol: the initialize request must be answered before the
    // initialized notification goes out, and other requests, such as account/read below, come
    // after both.
    QY_CHECK(guarded_request(runtime, "initialize", Json{{"clientInfo", client}}, tunables.initialize_timeout));
    QY_CHECK(runtime.process->channel->write_line(Json{{"method", "initialized"}, {"params", Json::object()}}));
    // Sent only for a process started here; reusing the stored one emits nothing.
    if (app.shell) app.shell->emit(kCodexProcessEvent, Json{{"running", true}, {"version", runtime.version}});
    in_use = std::move(*started);
  }

  CodexRuntimeStatus status;
  // In api mode a key being present counts as authenticated; no request is made to prove that it
  // works.
  if (config.api_mode) {
    status.authenticated = config.has_api_key;
    status.auth_detail = api_auth_detail(config.base_url);
  } else {
    // Stays null if the request fails, times out or throws. That reads as not signed in and does
    // not fail the start.
    Json result = nullptr;
    try {
      if (auto read = in_use->process->channel->request("account/read", Json{{"refreshToken", false}},
                                                         tunables.account_timeout))
        result = std::move(*read);
    } catch (const std::exception&) {
    }
    // {"account": null} means not signed in. The contains() test comes first so that operator[] is
    // not used on a key that is absent.
    status.authenticated = result.is_object() && result.contains("account") && !result["account"].is_null();
    // Both point into `result`, which must stay unchanged until the detail text has been copied
    // out of them.
    const Json* email = nullptr;
    const Json* type = nullptr;
    if (result.is_object() && result.contains("account") && result["account"].is_object()) {
      const Json& account = result["account"];
      if (account.contains("email") && account["email"].is_string()) email = &account["email"];
      if (account.contains("type") && account["type"].is_string()) type = &account["type"];
    }
    // The email wins over the type: an account with type "t" and no email shows "t", and no
    // account at all shows 未登录.
    status.auth_detail = email ? email->get<std::string>() : type ? type->get<std::string>() : "未登录";
  }
  status.installed = true;
  // Asked again because the process may have ended during the account request, so a successful
  // result can still say it is not running.
  status.running = codex_child_alive(*in_use);
  status.managed = managed;
  status.install_available = false;
  status.managed_version = kManagedCodexVersion;
  status.executable = in_use->executable;
  status.version = in_use->version;
  status.runtime_mode = codex_mode_name(config.api_mode);
  status.codex_home = sanitize_utf8(config.codex_home.string());
  return status;
}

// Most problems become a status with an explanation in auth_detail; an error is returned only when
// the configuration step itself fails. Fields not yet filled in keep their defaults, so the early
// returns report not installed and not running.
Result<CodexRuntimeStatus> collect_codex_status(const AppContext& app, const AgentSettingsStored& settings,
                                                bool running, const CodexTunables& tunables) {
  // Without `write`, a missing key or model is no error, so the page can show the status of a
  // half-filled setup.
  QY_TRY(config, write_codex_custom_config(app, settings, false));
  CodexRuntimeStatus status;
  status.managed_version = kManagedCodexVersion;
  status.runtime_mode = codex_mode_name(config.api_mode);
  status.codex_home = sanitize_utf8(config.codex_home.string());
  auto executable = resolve_codex_executable(app, settings.codex_executable, tunables.program_timeout);
  if (!executable) {
    // A refused setting is never run; the page shows why.
    status.executable = std::string(trim_unicode(settings.codex_executable));
    status.auth_detail = executable.error().text();
    return status;
  }
  status.executable = *executable;
  // The lookup may already have run --version, but it keeps only the path; this run supplies the
  // version text and catches the unproven fallback path.
  auto version = check_codex_version(*executable, tunables.program_timeout);
  if (!version) {
    status.auth_detail = "尚未安装 Codex 运行时";
    return status;
  }
  status.installed = true;
  // Taken over from the caller, and only once the program has answered; the early returns above
  // leave it false whatever was passed.
  status.running = running;
  status.managed = is_managed_codex(app, *executable);
  status.version = *version;
  if (config.api_mode) {
    status.authenticated = config.has_api_key;
    status.auth_detail = api_auth_detail(config.base_url);
    return status;
  }
  // CODEX_HOME must point at this mode's folder, otherwise the command would report on the login
  // of whatever home the environment names.
  const ChildRun run = run_codex_program({*executable, "login", "status"},
                                         codex_environment({{kCodexHomeVariable, config.codex_home.string()}}),
                                         tunables.program_timeout);
  if (run.spawn_error) {
    status.auth_detail = cannot_run_text(*executable, run.spawn_error);
    return status;
  }
  // Exit code 0 is the sign of a login. A run cut off by the timeout does not count, whatever code
  // it left.
  status.authenticated = !run.timed_out && run.exit_code == 0;
  const std::string out(trim_unicode(sanitize_utf8(run.out)));
  // stderr is only the fallback: with empty stdout and "x\n" on stderr the detail is "x".
  status.auth_detail = !out.empty() ? out : std::string(trim_unicode(sanitize_utf8(run.err)));
  return status;
}

}  // namespace quillory::agent
