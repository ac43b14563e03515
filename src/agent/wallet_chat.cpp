/*
 * Carries an agent chat request through a cloud task and turns the task's result into a chat
 * reply. The shared state holds a map of request ids to task ids, mirrored in a file, plus the set
 * of ids being polled and the set of ids inherited from an earlier launch. A send first looks for
 * its id in the map: a hit resumes that task, a miss submits a new one. Adoption at start fills
 * the map and sets a deadline, and each later send drops overdue leftovers before its lookup.
 */
#include "agent/wallet_chat.h"

#include <filesystem>

#include "agent/chat_request.h"
#include "agent/wallet_tasks.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::agent {
namespace {

namespace fs = std::filesystem;
using TaskMap = std::map<std::string, std::string>;

// Changes the map and writes the file under the map's lock, so file and map change together.
void change_records(AgentRuntimeState& state, const AppContext& app, const std::function<void(TaskMap&)>& change) {
  state.wallet_task_ids.with([&](TaskMap& map) {
    change(map);
    if (auto saved = save_wallet_tasks(app, map); !saved)
      log_info("agent", "the wallet task records were not saved: {}", saved.error().text());
  });
}

}  // namespace

// The request's model wins unless it is blank after trimming; then the stored one is used. The
// comparison with the reserved words ignores ASCII case, so "AUTO" yields none, while a real name
// is returned without being lowercased here.
std::optional<std::string> wallet_chat_model(const std::optional<std::string>& request_model,
                                             const std::string& stored_model) {
  std::string model = request_model ? std::string(trim_unicode(*request_model)) : std::string();
  if (model.empty()) model = std::string(trim_unicode(stored_model));
  model = normalize_api_model(model);
  const std::string lower = to_lower_ascii(model);
  if (model.empty() || lower == "recommended" || lower == "tarvenn-agent" || lower == "auto" || lower == "default")
    return std::nullopt;
  return model;
}

Json wallet_chat_payload(const AgentOpenAiChatRequest& request, const std::optional<std::string>& model) {
  Json payload = Json::object();
  payload["messages"] = request.messages;
  payload["tools"] = request.tools;
  if (request.tool_choice) payload["toolChoice"] = *request.tool_choice;
  if (model) payload["model"] = *model;
  return payload;
}

Result<AgentChatResult> run_wallet_chat_route(AgentRuntimeState& state, AppContext& app,
                                              const AgentOpenAiChatRequest& request,
                                              const AgentSettingsStored& settings) {
  const std::optional<std::string> model = wallet_chat_model(request.model, settings.api_model);
  QY_TRY(access, open_wallet_access(app, kWalletSubmitTimeoutSecs));
  // This must precede the lookup below, or an overdue record could still be resumed.
  expire_inherited_wallet_records(state, app);
  state.wallet_task_ids.with([&](TaskMap& map) {
    // Each save rewrites the whole file from the map, so saving from an empty map that had not
    // been loaded would lose the records on disk.
    if (map.empty()) map = load_wallet_tasks(app);
  });
  // A cancel mark left from an earlier run of the same id would end the new poll in its first
  // round.
  state.forget_cancel(request.request_id);
  std::optional<std::string> known;
  state.wallet_task_ids.with([&](TaskMap& map) {
    if (auto it = map.find(request.request_id); it != map.end()) known = it->second;
  });

  WalletTaskPoll poll;
  poll.request_id = request.request_id;
  if (known) {
    poll.task_id = *known;
    // A resumed task has no submission answer to take a status from, so the first event reports it
    // as running.
    poll.first_status = "running";
  } else {
    QY_TRY(submitted, submit_wallet_task(access, "agent_chat", request.request_id, wallet_chat_payload(request, model)));
    poll.task_id = submitted.task_id;
    poll.first_status = submitted.status;
    poll.use_direct_client = submitted.direct;
  }

  bool added = false;
  // The insert reports false when the id is already being polled; this call then gives up and
  // leaves the running poll's entry in place.
  state.wallet_polls_in_progress.with([&](std::set<std::string>& polls) { added = polls.insert(request.request_id).second; });
  if (!added) return fail(Error::busy("同一个 Agent 后台任务已在查询中"));
  {
    std::lock_guard lock(state.inherited_records.mutex);
    state.inherited_records.value.erase(request.request_id);  // taken over: no longer left behind
  }
  // The record is saved before the poll blocks, so a quit or crash during the poll leaves
  // something to resume from.
  change_records(state, app, [&](TaskMap& map) { map[request.request_id] = poll.task_id; });

  const StreamEventSink sink = shell_event_sink(app);
  // Exceptions are turned into a failure here so that the cleanup below still runs; otherwise the
  // id would stay in the in-progress set and later sends of it would be refused as busy.
  Result<Json> outcome = [&]() -> Result<Json> {
    try {
      return poll_wallet_task(access, poll, state, sink);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }();

  state.wallet_polls_in_progress.with([&](std::set<std::string>& polls) { polls.erase(request.request_id); });
  // Success, failure and cancellation alike remove the record; it stays while the application is
  // stopping, for a take-over.
  if (!state.stopping()) change_records(state, app, [&](TaskMap& map) { map.erase(request.request_id); });
  state.forget_cancel(request.request_id);

  if (!outcome) return fail(std::move(outcome).error());
  ChatReplyAccumulator reply(request.request_id, sink);
  reply.merge(*outcome);
  AgentChatResult result = reply.finish();
  if (sink) sink(Json{{"requestId", request.request_id}, {"kind", "completed"}});
  return result;
}

void adopt_wallet_records_at_start(AgentRuntimeState& state, const AppContext& app) {
  const fs::path path = app.data_dir / kWalletTasksFileName;
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return;  // no file
  const auto age = fs::file_time_type::clock::now() - written;
  TaskMap records = load_wallet_tasks(app);
  if (records.empty()) return;
  // A file written 10 minutes ago passes this test, and its records then get a fresh 15 minutes
  // from now, not the 5 that remained.
  if (age > std::chrono::milliseconds(kWalletRecordLifetimeMs)) {
    log_info("agent", "dropped {} wallet task record(s) of sends that never ended", records.size());
    change_records(state, app, [](TaskMap& map) { map.clear(); });
    return;
  }
  state.wallet_task_ids.with([&](TaskMap& map) { map = records; });
  {
    std::lock_guard lock(state.inherited_records.mutex);
    for (const auto& [request_id, task_id] : records) state.inherited_records.value.insert(request_id);
  }
  state.inherited_until_ms = state.now_ms() + kWalletRecordLifetimeMs;
}

void expire_inherited_wallet_records(AgentRuntimeState& state, const AppContext& app) {
  const int64_t until = state.inherited_until_ms.load();
  // Zero means that no deadline is set, either because nothing was adopted or because an earlier
  // call already handled it.
  if (until == 0 || state.now_ms() < until) return;
  std::set<std::string> left;
  {
    std::lock_guard lock(state.inherited_records.mutex);
    // The swap empties the shared set in one step, so the other locks are taken after this one is
    // released.
    left.swap(state.inherited_records.value);
  }
  state.inherited_until_ms = 0;
  if (left.empty()) return;
  std::set<std::string> polling;
  state.wallet_polls_in_progress.with([&](std::set<std::string>& polls) { polling = polls; });
  change_records(state, app, [&](TaskMap& map) {
    for (const std::string& id : left)
      if (!polling.contains(id)) map.erase(id);
  });
  log_info("agent", "dropped {} wallet task record(s) left by an earlier launch", left.size());
}

}  // namespace quillory::agent
