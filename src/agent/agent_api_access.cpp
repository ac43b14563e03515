/*
 * Connects the agent's model commands to the gateway, the cloud account and the agent state.
 * Balance, connection test and the ordinary model list share one path: load the settings, resolve
 * the access, build a blocking client and run the given job. The model list leaves that path when
 * the wallet provider is selected, and asks the cloud with the account token instead. Chat, cancel
 * and image analysis first obtain the shared agent state, then decode their arguments and hand
 * over to their own modules.
 */
#include "agent/agent_api_access.h"

#include <fmt/format.h>

#include "agent/agent_settings.h"
#include "agent/chat_request.h"
#include "agent/glimra_analysis.h"
#include "agent/wallet_tasks.h"
#include "ai_gateway/balance.h"
#include "ai_gateway/models.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/token_store.h"
#include "net/http_client.h"
#include "net/network_error.h"
#include "support/text.h"

namespace quillory::agent {
namespace {

// The user-API work of one command, on this (blocking-pool) thread; a job that throws is the
// command's `job_failure` text.
template <class F>
CommandReply run_user_api_job(AppContext& app, const char* job_failure, F&& work) {
  // Covers loading the settings and building the client as well as the job itself, so an exception
  // from any of them becomes a failed reply.
  try {
    const ai_gateway::AiProviderSettings access = resolve_agent_api_config(load_agent_settings(app));
    QY_TRY(client, net::build_blocking_client(app.data_dir, std::nullopt, kApiAccessTimeoutSecs));
    // Both arguments are locals of this call, so the job must be done with them when it returns.
    return work(client, access);
  } catch (const std::exception& e) {
    // The two texts are joined with nothing between them, so job_failure has to bring its own
    // closing colon.
    return fail(fmt::format("{}{}", job_failure, e.what()));
  }
}

// Starts from an explicit array, so an empty list is sent as [] and not as null.
Json string_array(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

// The token and the address check come before a client is built, so a missing account or refused
// address ends the call before the model request is sent.
Result<std::vector<std::string>> list_wallet_models(AppContext& app) {
  QY_TRY(token, cloud::CloudTokenStore(app.credentials).require_account_token());
  QY_CHECK(cloud::check_cloud_base_url(app.config<cloud::CloudConfig>().api_base_url));
  QY_TRY(clients, net::build_async_client_pair(app.data_dir, kApiAccessTimeoutSecs));
  // Trailing slashes are dropped because the path below starts with one: "host/api//" becomes
  // "host/api/v1/ai/models".
  std::string base = app.config<cloud::CloudConfig>().api_base_url;
  while (base.ends_with('/')) base.pop_back();
  // Builds a separate request for each attempt, so the retry carries the same address and token as
  // the first.
  auto request = [&] {
    net::HttpRequest r = net::HttpRequest::get(base + "/v1/ai/models");
    r.header("Authorization", "Bearer " + token, true);
    return r;
  };
  auto sent = clients.primary.send(request()).get();
  if (!sent) {
    // Copied, not referenced: the retry assigns to sent, and the first error is still needed for
    // the combined message.
    const net::NetworkError first = sent.error();
    // Only a failure to connect is retried, and only when a fallback client exists. Other network
    // errors return at once, and an HTTP error status is not retried either, since it arrives as a
    // response.
    if (first.connect && clients.fallback) {
      sent = clients.fallback->send(request()).get();
      if (!sent) {
        return fail(net::network_failure(
            sent.error(), fmt::format("钱包模型列表请求失败：自动代理线路 {}；直连重试 {}",
                                      net::describe_network_error(first), net::describe_network_error(sent.error()))));
      }
    } else {
      return fail(net::network_failure(first, "钱包模型列表请求失败：" + net::describe_network_error(first)));
    }
  }
  // Parsed before the status is looked at, so a 502 with an HTML body is reported as an unreadable
  // list, while a 401 with a JSON body reaches the HTTP status message.
  auto body = parse_json(net::decode_body_text(sent->body, sent->header("content-type")));
  if (!body) return fail(fmt::format("读取钱包模型列表失败：{}", body.error().text()));
  if (sent->status < 200 || sent->status > 299)
    return fail(fmt::format("钱包模型列表 HTTP {}", net::http_status_text(sent->status)));
  std::vector<std::string> models;
  // Reads leniently: without a "models" array the result is an empty list, not an error, and
  // entries that are not strings are skipped. ["a", 3, "b"] gives a and b.
  if (body->is_object()) {
    auto it = body->find("models");
    if (it != body->end() && it->is_array()) {
      for (const Json& m : *it)
        if (m.is_string()) models.push_back(m.get<std::string>());
    }
  }
  return models;
}

void register_agent_model_commands(CommandTable& table) {
  const auto mode = CommandMode::Async;
  table.add("agent_query_api_balance", mode, "{} -> object", [](CommandCall& call) -> CommandReply {
    return run_user_api_job(call.app, "Agent API 余额查询后台任务失败：",
                            [](const net::HttpClient& client, const ai_gateway::AiProviderSettings& access) -> CommandReply {
                              QY_TRY(balance, ai_gateway::query_gateway_balance(client, access));
                              return ai_gateway::serialize_gateway_balance(balance);
                            });
  });
  table.add("agent_test_api_connection", mode, "{} -> object", [](CommandCall& call) -> CommandReply {
    return run_user_api_job(call.app, "Agent API 连接测试后台任务失败：",
                            [](const net::HttpClient& client, const ai_gateway::AiProviderSettings& access) -> CommandReply {
                              QY_TRY(test, ai_gateway::test_gateway_connection(client, access));
                              return ai_gateway::serialize_connection_test(test);
                            });
  });
  table.add("agent_list_openai_models", mode, "{} -> string[]", [](CommandCall& call) -> CommandReply {
    const AgentSettingsStored settings = load_agent_settings(call.app);
    const std::string provider = effective_provider_id(settings.api_provider, settings.provider);
    // The id is lowered first, so any ASCII letter case matches. This branch stays outside
    // run_user_api_job, so its errors come back without that job's prefix.
    if (to_lower_ascii(provider) == kWalletProviderId) {
      QY_TRY(models, list_wallet_models(call.app));
      return string_array(models);
    }
    return run_user_api_job(call.app, "Agent 模型列表后台任务失败：",
                            [](const net::HttpClient& client, const ai_gateway::AiProviderSettings& access) -> CommandReply {
                              QY_TRY(models, ai_gateway::list_gateway_models(client, access));
                              return string_array(models);
                            });
  });

  table.add("agent_openai_chat", mode,
            "{request: {requestId: string, messages: any[], tools?: any[], toolChoice?: any, "
            "reasoningEffort?: string, stream?: boolean, model?: string}} -> "
            "{requestId: string, content: string, toolCalls: {id: string, name: string, arguments: string}[], "
            "finishReason: string | null, usage: any}",
            [](CommandCall& call) -> CommandReply {
              QY_TRY(state, agent_state_of(call.app));
              QY_TRY(request, call.args.required_as<AgentOpenAiChatRequest>("request", decode_chat_request));
              // Tested after decoding and just before the work starts, so a stopping agent takes
              // on no new chat; a malformed request still gets its decoding error.
              if (state->stopping()) return fail(Error::cancelled("Agent 请求已取消"));
              QY_TRY(result, run_agent_chat_request(*state, call.app, request));
              return serialize_agent_chat_result(result);
            });
  table.add("agent_cancel_openai", CommandMode::Sync, "{requestId: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(state, agent_state_of(call.app));
    QY_TRY(id, call.args.string("requestId"));
    // Works on the same agent state as the chat command, with requestId naming the request to
    // cancel.
    QY_CHECK(cancel_agent_request(*state, call.app, id));
    return Json(nullptr);
  });
  table.add("agent_analyze_glimra", mode,
            "{request: {itemId: string, imageSource: string, userNotes?: string[], existingProfile?: any, "
            "userTags?: string[]}} -> any",
            [](CommandCall& call) -> CommandReply {
              QY_TRY(state, agent_state_of(call.app));
              QY_TRY(request, call.args.required_as<GlimraAnalysisRequest>("request", decode_glimra_analysis_request));
              return analyze_glimra(*state, call.app, request);
            });
}

}  // namespace quillory::agent
