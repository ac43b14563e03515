#pragma once
// An OpenAI-compatible provider on loopback for the agent's tests: each request's body names a
// model, and the scenario scripted for that model answers it (event-stream lines written one by
// one, a whole body, a head that never comes, ...). Every request is recorded.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/json.h"
#include "testing/loopback_server.h"

namespace quillory::testing {

using Scenario = std::function<void(const TestRequest&, TestResponder&)>;

class FakeProvider {
 public:
  FakeProvider();
  void script(const std::string& model, Scenario scenario);
  std::string base_url() const;  // "http://127.0.0.1:{port}"
  std::vector<TestRequest> requests() const { return server_->requests(); }
  // The body of the last request as JSON (null when none).
  Json last_body() const;
  // Requests whose handler has started (also those still being answered).
  size_t started() const { return started_.load(); }

  // Answers every "data:" payload as one event-stream line, then "[DONE]" unless `done` is false.
  static Scenario sse(std::vector<std::string> payloads, bool done = true,
                      std::string content_type = "text/event-stream");
  static Scenario whole(int status, std::string content_type, std::string body);
  // Sends nothing until the server stops (a provider that never answers).
  static Scenario silent();
  // Streams `count` text deltas "d0", "d1", ... then waits for `hold` before "[DONE]" (never ends
  // when hold is true: the client has to cancel).
  static Scenario deltas(int count, bool hold_open = false);

 private:
  std::map<std::string, Scenario> scenarios_;
  mutable std::mutex mutex_;
  std::atomic<size_t> started_{0};
  std::unique_ptr<LoopbackServer> server_;
};

// One streamed chunk carrying a text delta.
std::string delta_chunk(const std::string& text);

}  // namespace quillory::testing
