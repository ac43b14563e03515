#include "fake_provider.h"

#include <fmt/format.h>

namespace quillory::testing {

FakeProvider::FakeProvider() {
  server_ = std::make_unique<LoopbackServer>([this](const TestRequest& request, TestResponder& out) {
    ++started_;
    std::string model;
    if (auto body = parse_json(request.body); body && body->is_object()) model = body->value("model", "");
    Scenario scenario;
    {
      std::lock_guard lock(mutex_);
      if (auto it = scenarios_.find(model); it != scenarios_.end()) scenario = it->second;
    }
    if (!scenario) {
      out.respond(404, {{"Content-Type", "application/json"}}, R"({"error":"no such model"})");
      return;
    }
    scenario(request, out);
  });
}

void FakeProvider::script(const std::string& model, Scenario scenario) {
  std::lock_guard lock(mutex_);
  scenarios_[model] = std::move(scenario);
}

std::string FakeProvider::base_url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

Json FakeProvider::last_body() const {
  auto all = server_->requests();
  if (all.empty()) return nullptr;
  auto body = parse_json(all.back().body);
  return body ? *body : Json(nullptr);
}

Scenario FakeProvider::sse(std::vector<std::string> payloads, bool done, std::string content_type) {
  return [payloads = std::move(payloads), done, content_type](const TestRequest&, TestResponder& out) {
    if (!out.respond_head(200, {{"Content-Type", content_type}}, std::nullopt)) return;
    for (const std::string& p : payloads)
      if (!out.write("data: " + p + "\n\n")) return;
    if (done) out.write("data: [DONE]\n\n");
  };
}

Scenario FakeProvider::whole(int status, std::string content_type, std::string body) {
  return [status, content_type, body](const TestRequest&, TestResponder& out) {
    out.respond(status, {{"Content-Type", content_type}}, body);
  };
}

Scenario FakeProvider::silent() {
  return [](const TestRequest&, TestResponder& out) {
    while (out.pause_ms(20)) {
    }
  };
}

Scenario FakeProvider::deltas(int count, bool hold_open) {
  return [count, hold_open](const TestRequest&, TestResponder& out) {
    if (!out.respond_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt)) return;
    for (int i = 0; i < count; ++i)
      if (!out.write("data: " + delta_chunk(fmt::format("d{}", i)) + "\n\n")) return;
    if (hold_open) {
      // A keep-alive comment now and then, as providers send, until the client goes.
      while (out.pause_ms(20))
        if (!out.write(": keep-alive\n\n")) return;
      return;
    }
    out.write("data: [DONE]\n\n");
  };
}

std::string delta_chunk(const std::string& text) {
  return Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}}.dump();
}

}  // namespace quillory::testing
