// The reply accumulator over each shape a reply comes in, and the snippet of its error texts.
#include <gtest/gtest.h>

#include <set>

#include "agent/chat_reply.h"

namespace quillory::agent {
namespace {

struct Collected {
  std::vector<Json> events;
  // The closure holds a pointer to this object, so the Collected must outlive the accumulator and
  // stay where it is.
  StreamEventSink sink() {
    return [this](const Json& e) { events.push_back(e); };
  }
};

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
Json chunk(const std::string& json) { return *parse_json(json); }

TEST(ChatReply, TextPiecesIncludingEmptyOnesAreOneEventEach) {
  Collected c;
  ChatReplyAccumulator reply("r1", c.sink());
  reply.merge(chunk(R"({"choices":[{"delta":{"content":"Hel"}}]})"));
  reply.merge(chunk(R"({"choices":[{"delta":{"content":""}}]})"));
  reply.merge(chunk(R"({"choices":[{"delta":{"content":"lo"}}]})"));
  // A null content is no piece at all, unlike the empty string before it: four merges, three
  // events.
  reply.merge(chunk(R"({"choices":[{"delta":{"content":null}}]})"));
  AgentChatResult r = reply.finish();
  EXPECT_EQ(r.content, "Hello");
  ASSERT_EQ(c.events.size(), 3u);
  // Compares the serialised text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(c.events[1].dump(), R"({"requestId":"r1","kind":"delta","delta":""})");
  EXPECT_EQ(c.events[2]["delta"], "lo");
}

TEST(ChatReply, ToolCallsMergeByIndexInAscendingOrder) {
  Collected c;
  ChatReplyAccumulator reply("r", c.sink());
  // Index 1 arrives first on purpose; the result must be sorted by index, not by arrival.
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"b","arguments":""}}]}}]})"));
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"web_search","arguments":""}}]}}]})"));
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]}}]})"));
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]}}]})"));
  // Arguments given as an object instead of a string are ignored, so call_b ends with the empty
  // text it started with.
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":{"ignored":true}}}]},"finish_reason":"tool_calls"}]})"));
  AgentChatResult r = reply.finish();
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "call_a");
  EXPECT_EQ(r.tool_calls[0].name, "web_search");
  EXPECT_EQ(r.tool_calls[0].arguments, R"({"q":"x"})");
  EXPECT_EQ(r.tool_calls[1].id, "call_b");
  EXPECT_EQ(r.tool_calls[1].arguments, "");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  // Pieces of tool calls reach the caller through finish() alone; the sink hears nothing of them.
  EXPECT_TRUE(c.events.empty());
}

TEST(ChatReply, CallsWithoutIndexTakeTheirPositionAndGetDistinctIds) {
  // A null sink is allowed and means that nobody listens.
  ChatReplyAccumulator reply("r", nullptr);
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}]}}]})"));
  // Position counts afresh within each chunk, so "1" joins "a" and "2" joins "b" instead of
  // opening a third and fourth call.
  reply.merge(chunk(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1"}},{"function":{"arguments":"2"}}]}}]})"));
  AgentChatResult r = reply.finish();
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].name + r.tool_calls[0].arguments, "a1");
  EXPECT_EQ(r.tool_calls[1].name + r.tool_calls[1].arguments, "b2");
  for (const auto& call : r.tool_calls) {
    ASSERT_TRUE(call.id.starts_with("call_")) << call.id;
    // The search starts at 5, the length of "call_", and finding nothing means the rest is
    // lower-case hex.
    EXPECT_EQ(call.id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << call.id;
  }
  EXPECT_NE(r.tool_calls[0].id, r.tool_calls[1].id);
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) ids.insert(make_call_id());
  // The set drops duplicates, so a full count proves that no id was repeated.
  EXPECT_EQ(ids.size(), 10000u);
}

TEST(ChatReply, WholeReplyFillsEverythingWithOneDelta) {
  Collected c;
  ChatReplyAccumulator reply("r", c.sink());
  // A whole body carries "message" where a stream carries "delta"; both end in the same result
  // fields.
  ASSERT_TRUE(reply.merge_response_body(
      R"({"choices":[{"message":{"content":"whole","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{}"}}]},)"
      R"("finish_reason":"tool_calls"}],"usage":{"total_tokens":7}})"));
  AgentChatResult r = reply.finish();
  EXPECT_EQ(r.content, "whole");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "c1");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  EXPECT_EQ(r.usage->dump(), R"({"total_tokens":7})");
  // The single event is for the text; the tool call adds none.
  EXPECT_EQ(c.events.size(), 1u);
}

TEST(ChatReply, DeltaWinsOverMessageAndNullUsageKeepsTheEarlierOne) {
  ChatReplyAccumulator reply("r", nullptr);
  reply.merge(chunk(R"({"usage":{"n":1},"choices":[{"delta":{"content":"d"},"message":{"content":"m"}}]})"));
  reply.merge(chunk(R"({"usage":null,"choices":[{"delta":{},"finish_reason":null}]})"));
  // A late error object, and a chunk that is not an object, leave what was gathered before them
  // intact.
  reply.merge(chunk(R"({"error":{"message":"late"}})"));
  reply.merge(chunk(R"("not an object")"));
  AgentChatResult r = reply.finish();
  EXPECT_EQ(r.content, "d");
  EXPECT_EQ(r.usage->dump(), R"({"n":1})");
  EXPECT_FALSE(r.finish_reason);
}

TEST(ChatReply, PlainBodiesOfDataLinesReadEveryChunkPastDone) {
  ChatReplyAccumulator reply("r", nullptr);
  // Mixes CRLF and LF endings, a blank line and an indented "data:" line, all of which the reader
  // has to accept.
  const std::string body = "data: " + std::string(R"({"choices":[{"delta":{"content":"a"}}]})") +
                           "\r\n\r\ndata: [DONE]\n  data: " + R"({"choices":[{"delta":{"content":"b"}}]})" + "\n";
  // The end marker is skipped, not obeyed: "b" stands after it and still joins the content.
  ASSERT_TRUE(reply.merge_response_body(body));
  EXPECT_EQ(reply.finish().content, "ab");
}

TEST(ChatReply, UnreadableBodiesAndPayloadsNameTheirSnippet) {
  struct Case {
    std::string body;
    // Selects the entry point: a single stream payload or a whole body.
    bool stream;
    std::string want_prefix;
    std::string want_snippet;
  };
  const std::string long_text(900, 'x');
  // A body with a "data:" line fails with the stream wording and its snippet omits that prefix,
  // while other bodies fail with the response wording. Control characters show as blanks, and 900
  // characters are cut to 800 plus an ellipsis.
  const std::vector<Case> cases = {
      {"", false, "解析 Agent API 响应失败：", "；响应片段："},
      {"<html>bad\x01gateway</html>", false, "解析 Agent API 响应失败：", "；响应片段：<html>bad gateway</html>"},
      {"data: {broken", false, "解析 Agent 流失败：", "；响应片段：{broken"},
      {long_text, true, "解析 Agent 流失败：", "；响应片段：" + std::string(800, 'x') + "…"},
  };
  for (const Case& c : cases) {
    ChatReplyAccumulator reply("r", nullptr);
    Status s = c.stream ? reply.merge_stream_payload(c.body) : reply.merge_response_body(c.body);
    ASSERT_FALSE(s) << c.body;
    // Only the two ends are compared, leaving the parser's own message in between free to change.
    EXPECT_TRUE(s.error().text().starts_with(c.want_prefix)) << s.error().text();
    EXPECT_TRUE(s.error().text().ends_with(c.want_snippet)) << s.error().text();
  }
}

TEST(ChatReply, ClipErrorTextTable) {
  // The limit counts characters: the last row has 803 bytes but 801 characters, so it keeps the
  // first one and 799 letters. Tab, newline and carriage return survive inside the text, other
  // controls become blanks. The split literals stop a hex escape from swallowing the letter after
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(800, 'a'), std::string(800, 'a')},
      {std::string(801, 'a'), std::string(800, 'a') + "…"},
      {"  a\tb\nc\rd\x01" "e\x7f" "f  ", "a\tb\nc\rd e f"},
      {"\xc2\x85x", "x"},  // U+0085 (a C1 control) becomes a blank, then trimmed away
      {std::string(803, 'a').replace(0, 3, "中"), "中" + std::string(799, 'a') + "…"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clip_error_text(in), want) << in.substr(0, 20);
}

TEST(ChatReply, ResultSerialisesInItsKeyOrder) {
  // Both optionals are empty, and they must appear as null rather than be left out.
  AgentChatResult r{"id", "text", {{"c", "n", "{}"}}, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_agent_chat_result(r).dump(),
            R"({"requestId":"id","content":"text","toolCalls":[{"id":"c","name":"n","arguments":"{}"}],)"
            R"("finishReason":null,"usage":null})");
}

}  // namespace
}  // namespace quillory::agent
