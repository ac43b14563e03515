#pragma once
// Background tasks on the maker's cloud, paid from the signed-in account's wallet: submission,
// the poll to the task's end with its back-off and budget, remote cancellation, and the records
// file through which a task outlives a restart of the application.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime_state.h"
#include "agent/chat_reply.h"
#include "net/http_client.h"
#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr const char* kWalletProviderId = "tarvenn-wallet";
inline constexpr const char* kWalletTasksFileName = "agent_wallet_tasks.json";
inline constexpr uint64_t kWalletSubmitTimeoutSecs = 30;
inline constexpr uint64_t kWalletReadTimeoutSecs = 15;
inline constexpr int64_t kWalletPollIntervalMs = 2000;
inline constexpr int64_t kWalletPollBudgetMs = 720 * 1000;
// Records of a send that never ended (the application quit or crashed meanwhile) are dropped
// this long after their file was last written.
inline constexpr int64_t kWalletRecordLifetimeMs = 15 * 60 * 1000;

struct WalletTaskSubmission {
  std::string task_id;
  std::string status;
  bool direct = false;  // carried by the direct client
};

struct WalletTaskStatus {
  std::string task_id;
  std::string status;
  std::string stage;
  int64_t progress = 0;
  std::optional<Json> result;
  std::optional<Json> error;  // a WalletTaskError object
};
Result<WalletTaskStatus> read_wallet_task_status(const Json& value);

// min(2^min(n, 5), 30) seconds after the n-th failed cycle in a row.
int64_t wallet_backoff_ms(uint32_t failure_streak);

// The token and the clients of one task's exchanges.
struct WalletAccess {
  std::string api_base;  // the maker's cloud API, no trailing "/"
  std::string token;
  net::AsyncClientPair clients;
};
// The signed-in account's token and the client pair (`timeout_secs` per request).
Result<WalletAccess> open_wallet_access(AppContext& app, uint64_t timeout_secs);

Result<WalletTaskSubmission> submit_wallet_task(const WalletAccess& access, std::string_view task_type,
                                                std::string_view request_id, const Json& payload);

struct WalletTaskPoll {
  std::string request_id;
  std::string task_id;
  std::string first_status;
  bool use_direct_client = false;
};
// Polls until the task ends; sends the task-status events through `sink` meanwhile.
Result<Json> poll_wallet_task(const WalletAccess& access, const WalletTaskPoll& poll, AgentRuntimeState& state,
                              const StreamEventSink& sink);

// Sends DELETE for the task in the background (the outcome is ignored).
void start_wallet_task_cancel(AppContext& app, const std::string& task_id);

// The result of a succeeded task, or "后台任务完成但没有返回结果".
Result<Json> wallet_task_result(const std::optional<Json>& result);

// The records file. An unreadable file is moved aside under a dated name (and logged), never
// silently taken for an empty map that a later save writes over.
std::map<std::string, std::string> load_wallet_tasks(const AppContext& app);
Status save_wallet_tasks(const AppContext& app, const std::map<std::string, std::string>& tasks);

}  // namespace quillory::agent
