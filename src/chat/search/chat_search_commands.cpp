/*
 * Registers the async chat_web_search command and guards its input before any network work starts.
 * The handler reads and checks the arguments, hands them to run_chat_web_search with the
 * configured endpoints, and turns an exception into a failed reply.
 */
#include "chat/search/chat_search_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "chat/search/web_search.h"
#include "support/json.h"
#include "support/text.h"

namespace quillory {
namespace {

constexpr const char* kWebSearchShape =
    "{query: string, limit?: integer} -> "
    "{query: string, provider: string, searchedAt: string, "
    "results: ({title: string, url: string, snippet: string, publishedAt: string | null, content?: "
    "string})[]}";

CommandReply web_search(CommandCall& call) {
  QY_TRY(raw_query, call.args.string("query"));
  QY_TRY(raw_limit, call.args.optional_as<uint64_t>("limit", json::to_usize));
  const std::string query(trim_unicode(raw_query));
  // Trimming comes first, so a query of blanks counts as empty, and the maximum is measured in
  // UTF-8 characters, not bytes.
  if (query.empty() || utf8_length(query) > chat_search::kMaxQueryChars)
    return fail("联网搜索词不能为空或超过 500 个字符");
  uint64_t limit = raw_limit.value_or(chat_search::kDefaultLimit);
  // An out-of-range limit is adjusted, not refused: 0 becomes 1 and 20 becomes 8, while a missing
  // one is 6.
  limit = std::clamp<uint64_t>(limit, 1, chat_search::kMaxLimit);
  return chat_search::run_chat_web_search(call.app.data_dir, query, limit,
                                          chat_search::configured_endpoints());
}

}  // namespace

void register_chat_search_commands(CommandTable& table) {
  table.add("chat_web_search", CommandMode::Async, kWebSearchShape, [](CommandCall& call) -> CommandReply {
    // A fault of the job itself is the command's failure, never a crash of the worker.
    try {
      return web_search(call);
    } catch (const std::exception& e) {
      return fail(fmt::format("联网搜索后台任务失败：{}", e.what()));
    } catch (...) {
      return fail("联网搜索后台任务失败：unknown failure");
    }
  });
}

}  // namespace quillory
