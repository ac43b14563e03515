/*
 * Collects one chat reply from JSON and turns it into a result. Stream payloads and complete
 * bodies both end in merge, which adds text and tool call fragments to the accumulator and passes
 * each text piece to the sink. finish then builds the result from what has gathered, so it belongs
 * after the last merge. Parse failures quote a cleaned, shortened excerpt of the input.
 */
#include "agent/chat_reply.h"

#include <fmt/format.h>

#include <atomic>

#include "support/text.h"
#include "support/time.h"

namespace quillory::agent {
namespace {

bool is_clipped_control(char32_t c) {
  // Tab, line feed and carriage return pass; the other codes below 32 and those from 127 to 159
  // count as controls.
  return (c < 32 && c != 9 && c != 10 && c != 13) || (c >= 127 && c <= 159);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts signed and unsigned JSON integers from zero up. Anything else gives no index, and merge
// falls back to the element's position.
std::optional<uint64_t> tool_index(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const Json* index = member(element, "index");
  if (!index) return std::nullopt;
  if (index->is_number_unsigned()) return index->get<uint64_t>();
  if (index->is_number_integer() && index->get<int64_t>() >= 0) return static_cast<uint64_t>(index->get<int64_t>());
  return std::nullopt;
}

}  // namespace

Json serialize_agent_chat_result(const AgentChatResult& result) {
  Json calls = Json::array();
  for (const AgentChatToolCall& call : result.tool_calls)
    calls.push_back(Json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
  Json out = Json::object();
  out["requestId"] = result.request_id;
  out["content"] = result.content;
  out["toolCalls"] = std::move(calls);
  // An unset finish reason or usage is written as null, so both keys are present in every result.
  out["finishReason"] = result.finish_reason ? Json(*result.finish_reason) : Json(nullptr);
  out["usage"] = result.usage ? *result.usage : Json(nullptr);
  return out;
}

// Cleans first, then trims, then measures, so controls turned into spaces at either end do not
// count towards the limit. A text one over the limit keeps its first 800 and gains an ellipsis.
std::string clip_error_text(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0) {  // not UTF-8: kept as one replacement character
      append_utf8(cleaned, 0xFFFD);
      ++i;
      continue;
    }
    if (is_clipped_control(cp)) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(text.substr(i, len));
    }
    i += len;
  }
  std::string_view trimmed = trim_unicode(cleaned);
  if (utf8_length(trimmed) <= 800) return std::string(trimmed);
  return utf8_prefix(trimmed, 800) + "…";
}

// Gives ids that strictly increase within the process, even if the clock stands still or goes
// back. With the last value at 100 and the clock at 90, the next is 101, written "call_65" in
// hexadecimal.
std::string make_call_id() {
  static std::atomic<uint64_t> last{0};
  const int64_t ns = now_ns();
  uint64_t wanted = ns > 0 ? static_cast<uint64_t>(ns) : 0;
  uint64_t seen = last.load();
  uint64_t chosen;
  do {
    chosen = wanted > seen ? wanted : seen + 1;
  } while (!last.compare_exchange_weak(seen, chosen));
  return fmt::format("call_{:x}", chosen);
}

ChatReplyAccumulator::ChatReplyAccumulator(std::string request_id, StreamEventSink sink)
    : request_id_(std::move(request_id)), sink_(std::move(sink)) {}

void ChatReplyAccumulator::merge(const Json& value) {
  if (!value.is_object()) return;
  // Taken before the checks on choices, because a payload with an empty choices array can still
  // carry usage. A later non-null usage replaces the earlier one.
  if (const Json* usage = member(value, "usage"); usage && !usage->is_null()) usage_ = *usage;
  const Json* choices = member(value, "choices");
  if (!choices || !choices->is_array() || choices->empty() || !choices->front().is_object()) return;
  const Json& choice = choices->front();
  const Json* part = member(choice, "delta");
  // Stream chunks carry "delta", complete replies "message"; the second is looked up only when the
  // first key is absent.
  if (!part) part = member(choice, "message");
  if (part && part->is_object()) {
    if (const Json* content = member(*part, "content"); content && content->is_string()) {
      const std::string& piece = content->get_ref<const std::string&>();
      content_ += piece;
      ++deltas_;
      if (sink_) sink_(Json{{"requestId", request_id_}, {"kind", "delta"}, {"delta", piece}});
    }
    if (const Json* calls = member(*part, "tool_calls"); calls && calls->is_array()) {
      uint64_t position = 0;
      for (const Json& element : *calls) {
        // Fragments with the same index build up one call, so id, name and arguments are appended,
        // not replaced: index 0 with "{\"x\":" and later index 0 with "1}" give "{\"x\":1}".
        // Elements without an index use their place in this array.
        const uint64_t index = tool_index(element).value_or(position);
        ++position;
        PendingToolCall& entry = tool_calls_[index];
        if (!element.is_object()) continue;
        if (const Json* id = member(element, "id"); id && id->is_string()) entry.id += id->get_ref<const std::string&>();
        if (const Json* fn = member(element, "function"); fn && fn->is_object()) {
          if (const Json* name = member(*fn, "name"); name && name->is_string())
            entry.name += name->get_ref<const std::string&>();
          if (const Json* args = member(*fn, "arguments"); args && args->is_string())
            entry.arguments += args->get_ref<const std::string&>();
        }
      }
    }
  }
  // A null or missing reason leaves an earlier one in place.
  if (const Json* reason = member(choice, "finish_reason"); reason && reason->is_string())
    finish_reason_ = reason->get<std::string>();
}

Status ChatReplyAccumulator::merge_stream_payload(std::string_view payload) {
  auto value = parse_json(payload);
  if (!value) return fail(fmt::format("解析 Agent 流失败：{}；响应片段：{}", value.error().text(), clip_error_text(payload)));
  merge(*value);
  return {};
}

Status ChatReplyAccumulator::merge_response_body(std::string_view body) {
  std::vector<std::string_view> lines;
  // The condition includes the end of the body, so an empty body still yields one empty line; the
  // break below ends the loop after the last line.
  for (size_t start = 0; start <= body.size();) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  bool event_lines = false;
  for (std::string_view line : lines) {
    // One such line is enough to read the whole body as an event stream. Valid JSON cannot contain
    // one, since its keys are quoted and its strings hold no raw line breaks.
    if (trim_unicode(line).starts_with("data:")) {
      event_lines = true;
      break;
    }
  }
  if (event_lines) {
    for (std::string_view line : lines) {
      std::string_view t = trim_unicode(line);
      if (!t.starts_with("data:")) continue;
      std::string_view payload = trim_unicode(t.substr(5));
      // The end marker is skipped like an empty payload and does not end the loop. Each remaining
      // data line must be complete JSON by itself.
      if (payload.empty() || payload == "[DONE]") continue;
      QY_CHECK(merge_stream_payload(payload));
    }
    return {};
  }
  auto value = parse_json(body);
  if (!value)
    return fail(fmt::format("解析 Agent API 响应失败：{}；响应片段：{}", value.error().text(), clip_error_text(body)));
  merge(*value);
  return {};
}

AgentChatResult ChatReplyAccumulator::finish() {
  AgentChatResult out;
  out.request_id = request_id_;
  out.content = content_;
  for (auto& [index, call] : tool_calls_) {
    // A call that arrived without an id gets a fresh one here, so a second finish would return a
    // different id for it.
    out.tool_calls.push_back(
        AgentChatToolCall{call.id.empty() ? make_call_id() : call.id, call.name, call.arguments});
  }
  out.finish_reason = finish_reason_;
  out.usage = usage_;
  return out;
}

}  // namespace quillory::agent
