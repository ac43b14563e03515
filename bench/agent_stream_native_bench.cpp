// The native half of the agent's model road, stage by stage, against a loopback server that sends
// a prepared event stream (each delta its own "data:" line) as fast as the socket takes it:
// - raw: the HTTP client reading the stream and counting its lines (the floor of this road);
// - reader: the chat route reading, parsing and accumulating, each delta's event built and dropped;
// - event text: as reader, and each event also written as the shell writes it for the page
//   (the event's JSON text, queued under a lock, then one JSON list per batch in a script).
// Each figure is the best of R runs, in deltas a second.
//
//   agent_stream_native_bench [--deltas N] [--runs R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "agent/chat_request.h"
#include "net/http_client.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace {
using namespace quillory;
using Clock = std::chrono::steady_clock;

std::string g_stream;

void serve(const testing::TestRequest&, testing::TestResponder& res) {
  if (!res.respond_head(200, {{"Content-Type", "text/event-stream"}}, g_stream.size())) return;
  constexpr size_t kBlock = 64 << 10;
  for (size_t at = 0; at < g_stream.size(); at += kBlock)
    if (!res.write(std::string_view(g_stream).substr(at, kBlock))) return;
}

template <class F>
double best_rate(int runs, size_t deltas, F&& f) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    const double secs = std::chrono::duration<double>(Clock::now() - t).count();
    best = std::max(best, static_cast<double>(deltas) / secs);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t deltas = 50'000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--deltas")) deltas = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  for (size_t i = 0; i < deltas; ++i)
    g_stream += fmt::format("data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"x{}\"}}}}]}}\n\n", i);
  g_stream += "data: [DONE]\n\n";

  testing::LoopbackServer server(serve);
  testing::TestApp app;
  agent::AgentRuntimeState state;
  ai_gateway::AiProviderSettings access;
  access.provider = "openai-compatible";
  access.base_url = server.url("");
  access.api_key = "sk-bench-0123456789";
  access.model = "bench";
  agent::AgentOpenAiChatRequest request;
  request.request_id = "bench";
  request.messages = Json::array({Json{{"role", "user"}, {"content", "go"}}});
  request.stream = true;

  size_t lines = 0;
  const double raw = best_rate(runs, deltas, [&] {
    net::HttpClient client{net::ClientOptions{}};
    lines = 0;
    auto sent = client.send_streaming(
        net::HttpRequest::post_json(server.url("/v1/chat/completions"), "{}"),
        [](const net::HttpResponseHead&) { return true; },
        [&](std::string_view chunk) -> std::expected<void, net::ChunkFailure> {
          lines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
          return {};
        });
    if (!sent) std::fprintf(stderr, "raw read failed\n");
  });

  size_t seen = 0;
  auto route = [&](const agent::StreamEventSink& sink) {
    seen = 0;
    auto done = agent::agent_chat_http_request(access, request, app.context(), state, sink);
    if (!done) std::fprintf(stderr, "route failed: %s\n", done.error().text().c_str());
  };
  const double reader = best_rate(runs, deltas, [&] { route([&](const Json&) { ++seen; }); });
  const size_t reader_seen = seen;

  // What the shell does with each event sent from another thread, and then once a batch.
  std::mutex mutex;
  std::vector<std::string> pending;
  size_t script_bytes = 0;
  auto flush = [&] {
    std::vector<std::string> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(pending);
    }
    std::string list = "[";
    for (const std::string& call : batch) {
      if (list.size() > 1) list += ',';
      list += call;
    }
    list += ']';
    std::string script = "(()=>{const f=window.__quillory_event;if(!f)return;const a=JSON.parse(";
    script += dump_json(Json(list));
    script += ");for(let i=0;i<a.length;i+=2){try{f(a[i],a[i+1])}catch(e){console.error(e)}}})();";
    script_bytes += script.size();
  };
  const std::string event_name = dump_json(Json(agent::kAgentStreamEvent));
  const double text = best_rate(runs, deltas, [&] {
    script_bytes = 0;
    route([&](const Json& payload) {
      ++seen;
      std::string call = fmt::format("{},{}", event_name, dump_json(payload));
      std::lock_guard lock(mutex);
      pending.push_back(std::move(call));
    });
    flush();
  });

  fmt::print("stage (deltas/s, best of {} runs of {})   | measured   | beside\n", runs, deltas);
  fmt::print("raw HTTP read, lines counted            | {:>10.0f} | floor of this road ({} lines)\n", raw, lines / 2);
  fmt::print("reader + parse + accumulate + event Json| {:>10.0f} | {:.2f}x raw ({} events)\n", reader, reader / raw,
             reader_seen);
  fmt::print("... + the shell's event text and queue  | {:>10.0f} | {:.2f}x raw ({:.1f} MB script for the page)\n", text,
             text / raw, script_bytes / 1e6);
  return 0;
}
