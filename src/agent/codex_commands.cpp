/*
 * Answers the pages' commands for the Codex child process, from status, start, restart and stop to
 * requests, answers and the sign-in page. The runtime handlers work on the one CodexRuntimeSlot
 * found through the application and fail when it isn't registered. Requests and answers need a
 * runtime that is already alive and don't start one. CodexService ties the same runtime to the
 * application's life and stops it at the end.
 */
#include "agent/codex_commands.h"

#include <fmt/format.h>

#include "agent/codex_executable.h"
#include "agent/codex_runtime.h"
#include "shell/host_helpers.h"
#include "shell/shell.h"
#include "support/text.h"

namespace quillory::agent {

namespace {

constexpr const char* kNotStarted = "Codex App Server 尚未启动";

Result<CodexRuntimeSlot*> slot_of(CommandCall& call) {
  auto* slot = codex_runtime_slot(call.app);
  if (!slot) return fail("the Codex runtime slot is not registered");
  return slot;
}

// Runs a blocking body; an exception becomes the command's job-failure text.
template <class F>
CommandReply as_job(std::string_view failure_prefix, F&& body) {
  // Errors returned by the body pass through unchanged; only an exception gets the prefix.
  try {
    return body();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}{}", failure_prefix, e.what()));
  }
}

CommandReply codex_status(CommandCall& call) {
  QY_TRY(slot, slot_of(call));
  const AgentSettingsStored settings = load_agent_settings(call.app);
  const bool running = slot->running();
  return as_job("检查 Codex 状态失败：", [&]() -> CommandReply {
    QY_TRY(status, collect_codex_status(call.app, settings, running, slot->tunables()));
    return serialize_codex_runtime_status(status);
  });
}

CommandReply codex_start(CommandCall& call) {
  QY_TRY(slot, slot_of(call));
  QY_TRY(status, ensure_codex_runtime(call.app, *slot));
  return serialize_codex_runtime_status(status);
}

// Three answers: true for the API words, false for the ChatGPT ones, none for an unknown word. "
// ChatGPT " is trimmed and lowered, so it gives false.
std::optional<bool> mode_word_is_api(std::string_view word) {
  const std::string w = to_lower_ascii(trim_unicode(word));
  if (w == "api" || w == "openai-compatible") return true;
  if (w == "chatgpt" || w == "codex") return false;
  return std::nullopt;
}

CommandReply codex_restart(CommandCall& call) {
  QY_TRY(mode, call.args.string("mode"));
  QY_TRY(slot, slot_of(call));
  const bool current_api = codex_api_mode(load_agent_settings(call.app));
  const auto requested_api = mode_word_is_api(mode);
  // Both checks come before the stop, so a refused restart leaves the running child alone. The
  // mode is only compared with the settings; this command doesn't switch it.
  if (!requested_api) return fail(Error::invalid_arguments(fmt::format("未知 Codex 运行模式：{}", mode)));
  if (*requested_api != current_api)
    return fail(Error::invalid_arguments(fmt::format("Codex 模式切换失败：设置页当前为 {}，请求重启为 {}",
                                                     codex_mode_name(current_api), codex_mode_name(*requested_api))));
  // Held from the stop to the end of the new start, so another start that takes this mutex can't
  // slip in between. That is why the variant for a lock already held is called below.
  std::lock_guard start(slot->start_mutex());
  slot->stop_stored();
  auto status = ensure_codex_runtime_start_locked(call.app, *slot);
  if (!status)
    return fail(std::move(status).error().with_prefix(
        fmt::format("重启 {} Codex App Server 失败：", codex_mode_name(*requested_api))));
  return serialize_codex_runtime_status(*status);
}

CommandReply codex_stop(CommandCall& call) {
  QY_TRY(slot, slot_of(call));
  slot->stop_stored();
  return Json(nullptr);
}

CommandReply codex_request(CommandCall& call) {
  QY_TRY(method, call.args.string("method"));
  QY_TRY(params, call.args.value("params"));
  QY_TRY(slot, slot_of(call));
  // Taken once, so the wait stays with this runtime even if a restart stores another one
  // meanwhile.
  auto runtime = slot->alive_copy();
  if (!runtime) return fail(kNotStarted);
  const auto deadline = slot->tunables().request_timeout;
  return as_job("Codex RPC 后台任务失败：", [&]() -> CommandReply {
    return runtime->process->channel->request(method, params, deadline);
  });
}

CommandReply codex_respond(CommandCall& call) {
  QY_TRY(id, call.args.value("id"));
  QY_TRY(result, call.args.value("result"));
  QY_TRY(slot, slot_of(call));
  auto runtime = slot->alive_copy();
  if (!runtime) return fail(kNotStarted);
  // Answers a request that the child sent and the pages got as an event. The id goes back just as
  // it came, and nothing is awaited after the write.
  QY_CHECK(runtime->process->channel->write_line(Json{{"id", id}, {"result", result}}));
  return Json(nullptr);
}

CommandReply install_codex(CommandCall& call) {
  QY_TRY(slot, slot_of(call));
  (void)load_agent_settings(call.app);
  (void)slot->running();
  // Nothing is installed: the job's only outcome is the unsupported-platform error.
  return as_job("安装 Codex 后台任务失败：",
                []() -> CommandReply { return fail(unsupported_platform_error("managed_codex")); });
}

CommandReply open_auth_url(CommandCall& call) {
  QY_TRY(url, call.args.string("url"));
  const std::string trimmed(trim_unicode(url));
  // Only a secure sign-in page, and only through the desktop's opener (argv, never a shell).
  if (trimmed.size() < 8 || !trimmed.starts_with("https://"))
    return fail(Error::invalid_arguments("拒绝打开非 HTTPS 登录地址"));
  if (!call.app.shell) return fail("打开登录页面失败：no desktop shell");
  if (auto opened = call.app.shell->open_url(trimmed); !opened)
    return fail(std::move(opened).error().with_prefix("打开登录页面失败："));
  return Json(nullptr);
}

}  // namespace

void register_codex_commands(CommandTable& table) {
  table.add("agent_codex_status", CommandMode::Async, "{} -> object", codex_status);
  table.add("agent_codex_start", CommandMode::Async, "{} -> object", codex_start);
  table.add("agent_codex_restart", CommandMode::Async, "{mode: string} -> object", codex_restart);
  // They wait for a child (its reaping, a pipe with room): off the main thread, each in order.
  table.add("agent_codex_stop", CommandMode::SyncOffMain, "{} -> null", codex_stop);
  table.add("agent_codex_request", CommandMode::Async, "{method: string, params: any} -> any", codex_request);
  table.add("agent_codex_respond", CommandMode::SyncOffMain, "{id: any, result: any} -> null", codex_respond);
  table.add("agent_install_codex", CommandMode::Async, "{} -> null", install_codex);
  table.add("agent_open_auth_url", CommandMode::Sync, "{url: string} -> null", open_auth_url);
}

Status CodexService::start(AppContext& app) {
  // Only remembers the application, which must outlive this service's use of it; no child is
  // started here.
  app_ = &app;
  return {};
}

void CodexService::stop() {
  // Without an earlier start there is no application to act on, and the call does nothing.
  if (app_) stop_codex_runtime(*app_);
}

}  // namespace quillory::agent
