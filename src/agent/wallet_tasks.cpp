/*
 * Talks to the cloud's task endpoint and keeps the file that maps request ids to task ids.
 * open_wallet_access supplies the base address, token and client pair that submission and polling
 * share. Both begin with the primary client unless told otherwise and may turn to the fallback
 * when a connection fails; the submission reports which one carried it, so the poll can start
 * there. Each poll answer is checked by read_wallet_task_status, reported through the sink and
 * then either ends the loop or leads to another round. Loading and saving the records take no
 * lock, so callers that share a map must serialise them.
 */
#include "agent/wallet_tasks.h"

#include <fmt/format.h>

#include <filesystem>

#include "cloud/account.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/token_store.h"
#include "net/network_error.h"
#include "support/files.h"
#include "support/log.h"
#include "support/task_runtime.h"
#include "support/time.h"

namespace quillory::agent {
namespace {

namespace fs = std::filesystem;

const char* kCancelledText = "Agent 请求已取消";

net::HttpRequest task_request(const WalletAccess& access, std::string method, const std::string& path,
                              std::optional<std::string> json_body = std::nullopt) {
  net::HttpRequest r;
  r.method = std::move(method);
  r.url = access.api_base + path;
  r.headers.push_back({"Authorization", "Bearer " + access.token, true});
  if (json_body) {
    r.headers.push_back({"Content-Type", "application/json", false});
    r.body = std::move(json_body);
  }
  return r;
}

// The timeout belongs to the single request: a new client is made from the given one's options
// with its total timeout replaced, so 15 seconds becomes 15000 ms whatever the pair was built
// with. The call blocks until the answer or the error is there.
net::NetResult<net::HttpResponse> send_with(const net::AsyncHttpClient& client, net::HttpRequest request,
                                            uint64_t timeout_secs) {
  net::ClientOptions options = client.options();
  options.total_timeout_ms = timeout_secs * 1000;
  return net::AsyncHttpClient(std::move(options)).send(std::move(request)).get();
}

// The server's own message is used when the body is an object with a string "message"; any other
// shape gives the generic text, so callers need no check of their own.
std::string answer_message(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return "服务暂不可用";
}

Result<Json> parse_answer(const net::HttpResponse& response) {
  return parse_json(net::decode_body_text(response.body, response.header("content-type")));
}

// These statuses count as a failed round that is tried again after a back-off. Any other status
// outside 2xx ends the poll, so a 500 fails at once.
bool retriable_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504 || status == 524;
}

// pollCount is left out of the event when no count is passed, as in the first event, which is sent
// before any poll.
Json status_event(const std::string& request_id, const std::string& task_id, const std::string& status,
                  const std::string& stage, int64_t progress, std::optional<uint32_t> poll_count) {
  Json e = Json::object();
  e["requestId"] = request_id;
  e["kind"] = "status";
  e["taskId"] = task_id;
  e["status"] = status;
  e["stage"] = stage;
  e["progress"] = progress;
  if (poll_count) e["pollCount"] = *poll_count;
  return e;
}

fs::path records_path(const AppContext& app) { return app.data_dir / kWalletTasksFileName; }

}  // namespace

// taskId, status, stage and progress are required, and one missing or mistyped field fails the
// whole read. A null result or error is treated as absent.
Result<WalletTaskStatus> read_wallet_task_status(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct WalletTaskStatus"));
  WalletTaskStatus out;
  QY_TRY(task_id, json::field<std::string>(v, "taskId", json::to_string));
  out.task_id = std::move(task_id);
  QY_TRY(status, json::field<std::string>(v, "status", json::to_string));
  out.status = std::move(status);
  QY_TRY(stage, json::field<std::string>(v, "stage", json::to_string));
  out.stage = std::move(stage);
  // Progress must be a whole number from 0 to 255; it is not held to 100. So 255 passes, 256, -1
  // and 2.5 fail as invalid values, and the string "50" fails as an invalid type.
  QY_TRY(progress, json::field<int64_t>(v, "progress", [](const Json& p) -> Result<int64_t> {
    if (p.is_number_unsigned() && p.get<uint64_t>() <= 255) return static_cast<int64_t>(p.get<uint64_t>());
    if (p.is_number_integer() && p.get<int64_t>() >= 0 && p.get<int64_t>() <= 255) return p.get<int64_t>();
    if (p.is_number()) return fail(fmt::format("invalid value: {}, expected u8", json::unexpected_description(p)));
    return fail(json::invalid_type(p, "u8"));
  }));
  out.progress = progress;
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) out.result = *it;
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    QY_TRY(error, cloud::deserialize_wallet_task_error(*it));
    // The error is rebuilt with exactly these two keys, which poll_wallet_task later reads without
    // checking for them.
    out.error = Json{{"code", error.code}, {"message", error.message}};
  }
  return out;
}

// Limiting the exponent first keeps the shift small however long the streak grows. A streak of 1
// gives 2000 ms, 4 gives 16000 ms, and 5 or more gives 32 seconds cut to 30000 ms.
int64_t wallet_backoff_ms(uint32_t failure_streak) {
  const uint32_t n = failure_streak < 5 ? failure_streak : 5;
  const int64_t secs = int64_t{1} << n;
  return (secs < 30 ? secs : 30) * 1000;
}

// The token is asked for first and the address is checked before any client is built, so a missing
// sign-in or a refused address ends the call without a request.
Result<WalletAccess> open_wallet_access(AppContext& app, uint64_t timeout_secs) {
  QY_TRY(token, cloud::CloudTokenStore(app.credentials).require_account_token());
  QY_CHECK(cloud::check_cloud_base_url(app.config<cloud::CloudConfig>().api_base_url));
  QY_TRY(clients, net::build_async_client_pair(app.data_dir, timeout_secs));
  // The request paths begin with a slash, so trailing ones are removed here; a base ending in "//"
  // loses both.
  std::string base = app.config<cloud::CloudConfig>().api_base_url;
  while (base.ends_with('/')) base.pop_back();
  return WalletAccess{std::move(base), std::move(token), std::move(clients)};
}

Result<WalletTaskSubmission> submit_wallet_task(const WalletAccess& access, std::string_view task_type,
                                                std::string_view request_id, const Json& payload) {
  Json body = Json::object();
  body["type"] = task_type;
  body["requestId"] = request_id;
  body["payload"] = payload;
  const std::string text = dump_json(body);
  bool direct = false;
  auto sent = send_with(access.clients.primary, task_request(access, "POST", "/v1/ai/tasks", text),
                        kWalletSubmitTimeoutSecs);
  if (!sent) {
    const net::NetworkError first = sent.error();
    // The POST is repeated only after a connect failure that was not a timeout. After other
    // failures the server may already hold the task, and a second POST could start another one.
    if (first.connect && !first.timeout && access.clients.fallback) {
      sent = send_with(*access.clients.fallback, task_request(access, "POST", "/v1/ai/tasks", text),
                       kWalletSubmitTimeoutSecs);
      if (!sent) {
        return fail(net::network_failure(
            sent.error(), fmt::format("提交后台任务失败：自动代理线路 {}；直连重试 {}", net::describe_network_error(first),
                                      net::describe_network_error(sent.error()))));
      }
      // This is passed back so that the poll can begin on the client that got through.
      direct = true;
    } else {
      return fail(net::network_failure(first, "提交后台任务失败：" + net::describe_network_error(first)));
    }
  }
  auto parsed = parse_answer(*sent);
  if (!parsed) return fail(fmt::format("读取后台任务提交响应失败：{}", parsed.error().text()));
  const long status = sent->status;
  if (status == 413) {
    log_info("agent", "Wallet task submission rejected with HTTP 413 (taskType={})", task_type);
    return fail("发送内容过大，请减少附件数量或稍后重试。");
  }
  // Any 2xx with a task body is an accepted task: it runs and is charged whatever the status.
  if (status >= 200 && status <= 299) {
    const Json& v = *parsed;
    // The inner function keeps the early returns of the field checks local, so the caller can put
    // one common prefix before whichever of them failed.
    auto read = [&]() -> Result<WalletTaskSubmission> {
      if (!v.is_object()) return fail(json::invalid_type(v, "struct WalletTaskSubmission"));
      QY_TRY(task_id, json::field<std::string>(v, "taskId", json::to_string));
      QY_TRY(first_status, json::field<std::string>(v, "status", json::to_string));
      return WalletTaskSubmission{std::move(task_id), std::move(first_status), direct};
    };
    auto submission = read();
    if (!submission) return fail(fmt::format("后台任务提交响应格式无效：{}", submission.error().text()));
    return submission;
  }
  return fail(fmt::format("提交后台任务 HTTP {}：{}", net::http_status_text(status), answer_message(*parsed)));
}

// Blocks until the task succeeds, fails or is cancelled, or until the application stops, the
// budget runs out or an answer cannot be used. Transport errors and retriable statuses do not end
// it by themselves: they add to the failure streak and lead to another round.
Result<Json> poll_wallet_task(const WalletAccess& access, const WalletTaskPoll& poll, AgentRuntimeState& state,
                              const StreamEventSink& sink) {
  auto send_event = [&](const Json& payload) {
    if (sink) sink(payload);
  };
  const std::string path = "/v1/ai/tasks/" + poll.task_id;
  bool use_direct = poll.use_direct_client;
  uint32_t poll_count = 0;
  uint32_t failure_streak = 0;
  const int64_t started_at = state.now_ms();
  // Without a fallback client the primary is used even when the direct one was asked for.
  auto current = [&]() -> const net::AsyncHttpClient& {
    return use_direct && access.clients.fallback ? *access.clients.fallback : access.clients.primary;
  };
  send_event(status_event(poll.request_id, poll.task_id, poll.first_status, "queued", 0, std::nullopt));
  // The streak is raised before the wait is computed, so the first failure already waits 2
  // seconds. The caller does the sleeping, after any budget check of its own.
  auto failed_cycle = [&]() {
    ++failure_streak;
    send_event(status_event(poll.request_id, poll.task_id, "running", "reconnecting", 0, poll_count));
    return wallet_backoff_ms(failure_streak);
  };

  for (;;) {
    // The application quits: the task goes on and its record stays for a take-over after the
    // next start, so nothing is sent.
    if (state.stopping()) return fail(Error::cancelled(kCancelledText));
    // The stop test comes before this one, so quitting leaves the remote task alone even if a
    // cancel is also pending. Here the DELETE is attempted once and its outcome does not change
    // the reply.
    if (state.is_cancelled(poll.request_id)) {
      (void)send_with(current(), task_request(access, "DELETE", path), kWalletReadTimeoutSecs);
      return fail(Error::cancelled(kCancelledText));
    }
    // The budget of 720000 ms, or 12 minutes, runs from the start of this poll, so a resumed task
    // gets the full time again. It is tested between requests, so a round under way can overrun
    // it.
    if (state.now_ms() - started_at > kWalletPollBudgetMs)
      return fail("后台任务查询超时，任务可能仍在服务器运行");
    // This pause precedes every GET, the first included, and adds to any back-off: after one
    // failure the next request follows about 2 + 2 = 4 seconds later.
    state.sleep_ms(kWalletPollIntervalMs);
    ++poll_count;
    auto sent = send_with(current(), task_request(access, "GET", path), kWalletReadTimeoutSecs);
    if (!sent) {
      const net::NetworkError first = sent.error();
      std::string cycle_error;
      // This is wider than the test for a submission, because it also takes in timeouts of the
      // Request kind. The GET merely reads the status, so repeating it starts no second task.
      const bool connect_failure = first.connect || (first.timeout && first.kind == net::NetworkErrorKind::Request);
      if (!use_direct && connect_failure && access.clients.fallback) {
        sent = send_with(*access.clients.fallback, task_request(access, "GET", path), kWalletReadTimeoutSecs);
        if (sent) {
          // The switch lasts for the rest of this poll, including a later DELETE; nothing sets it
          // back.
          use_direct = true;
        } else {
          cycle_error = fmt::format("自动代理线路 {}；直连重试 {}", net::describe_network_error(first),
                                    net::describe_network_error(sent.error()));
        }
      } else {
        cycle_error = net::describe_network_error(first);
      }
      if (!sent) {
        const int64_t backoff = failed_cycle();
        // Testing the budget here as well lets the final failure name the last network error, and
        // saves a back-off that could not lead to another request.
        if (state.now_ms() - started_at > kWalletPollBudgetMs)
          return fail(Error::network(fmt::format("后台任务查询持续失败：{}", cycle_error)));
        state.sleep_ms(backoff);
        continue;
      }
    }
    auto parsed = parse_answer(*sent);
    if (!parsed) return fail(fmt::format("读取后台任务状态失败：{}", parsed.error().text()));
    const long status = sent->status;
    if (retriable_status(status)) {
      state.sleep_ms(failed_cycle());
      continue;
    }
    if (status < 200 || status > 299)
      return fail(fmt::format("查询后台任务 HTTP {}：{}", net::http_status_text(status), answer_message(*parsed)));
    // One 2xx answer ends the streak, so the next failure starts again at 2 seconds.
    failure_streak = 0;
    auto read = read_wallet_task_status(*parsed);
    if (!read) return fail(fmt::format("后台任务状态格式无效：{}", read.error().text()));
    send_event(status_event(poll.request_id, read->task_id, read->status, read->stage, read->progress, poll_count));
    // Any status other than the three tested here, even an unknown one, leads to another round.
    if (read->status == "succeeded") return wallet_task_result(read->result);
    if (read->status == "failed" || read->status == "cancelled") {
      if (read->error) {
        // The code goes into the error twice, as its machine-readable code and as the start of its
        // text.
        const std::string code = (*read->error)["code"].get<std::string>();
        return fail(Error::wire(code, fmt::format("{}：{}", code, (*read->error)["message"].get<std::string>())));
      }
      return fail(Error::wire("TASK_FAILED", "TASK_FAILED：后台任务未完成"));
    }
  }
}

// Returns at once; opening the access and sending both happen on the runtime. The task id is
// copied into the job, but the context is held by pointer and must outlive it. Without a runtime,
// or when access cannot be opened, nothing is sent.
void start_wallet_task_cancel(AppContext& app, const std::string& task_id) {
  if (!app.runtime) return;
  AppContext* context = &app;
  app.runtime->spawn_blocking([context, task_id] {
    auto access = open_wallet_access(*context, kWalletReadTimeoutSecs);
    if (!access) return;
    net::AsyncHttpClient client(access->clients.primary.options());
    client.send(task_request(*access, "DELETE", "/v1/ai/tasks/" + task_id), [](net::NetResult<net::HttpResponse>) {});
  });
}

Result<Json> wallet_task_result(const std::optional<Json>& result) {
  if (!result || result->is_null()) return fail("后台任务完成但没有返回结果");
  return *result;
}

// A missing file gives an empty map and is not an error. Otherwise the read is all or nothing: the
// text must parse to an object whose values are all strings.
std::map<std::string, std::string> load_wallet_tasks(const AppContext& app) {
  std::map<std::string, std::string> out;
  const fs::path path = records_path(app);
  std::error_code ec;
  if (!fs::exists(path, ec)) return out;
  auto text = read_file(path);
  bool readable = false;
  if (text) {
    auto parsed = parse_json(*text);
    if (parsed && parsed->is_object()) {
      readable = true;
      for (const auto& [key, value] : parsed->items()) {
        if (!value.is_string()) {
          readable = false;
          break;
        }
        out[key] = value.get<std::string>();
      }
    }
  }
  if (readable) return out;
  // A damaged file may name tasks already paid for: it is kept for a person to look at, and the
  // next save starts a new one.
  fs::path aside = path;
  aside += fmt::format(".unreadable-{}", now_ms());
  fs::rename(path, aside, ec);
  if (ec) {
    log_info("agent", "agent_wallet_tasks.json could not be read and could not be moved aside: {}", ec.message());
  } else {
    log_info("agent", "agent_wallet_tasks.json could not be read; kept it as {} and started a new one",
             aside.filename().string());
  }
  // Entries read before the bad one are dropped too: with {"a":"t1","b":5}, "a" was already stored
  // when "b" failed.
  out.clear();
  return out;
}

// Replaces the whole file with the given map, so the caller must pass every record that is to
// survive. An empty map is written as {}, which loads again as a readable file with no records.
Status save_wallet_tasks(const AppContext& app, const std::map<std::string, std::string>& tasks) {
  if (auto made = create_dirs(app.data_dir); !made)
    return fail(std::move(made).error().with_prefix("无法创建 Agent 任务目录："));
  std::string text;
  try {
    Json object = Json::object();
    for (const auto& [request_id, task_id] : tasks) object[request_id] = task_id;
    // Dumping can throw, for instance on text that is not valid UTF-8; the catch turns that into
    // an ordinary failure.
    text = object.dump();
  } catch (const std::exception& e) {
    return fail(fmt::format("无法序列化 Agent 任务记录：{}", e.what()));
  }
  if (auto written = write_file_atomic(records_path(app), text); !written)
    return fail(std::move(written).error().with_prefix("无法保存 Agent 任务记录："));
  return {};
}

}  // namespace quillory::agent
