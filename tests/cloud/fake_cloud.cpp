#include "cloud/fake_cloud.h"

#include <fmt/format.h>

#include "net/http_client.h"

namespace quillory::testing {

namespace {
const TestCertificate& shared_certificate() {
  static TempDir dir;
  static TestCertificate cert = [] {
    TestCertificate c = make_test_certificate(dir.path());
    net::testing::set_trusted_ca_file_for_tests(c.cert.string());
    return c;
  }();
  return cert;
}
}  // namespace

FakeCloud::FakeCloud() {
  server_ = std::make_unique<LoopbackServer>(
      [this](const TestRequest& request, TestResponder& out) {
        FakeAnswer answer{404, R"({"error":"not_found","message":"no such route"})"};
        {
          std::lock_guard lock(mutex_);
          auto it = answers_.find(request.method + " " + request.target);
          if (it != answers_.end()) answer = it->second;
        }
        out.respond(answer.status, answer.headers, answer.body);
      },
      shared_certificate());
}

const TestCertificate& FakeCloud::certificate() const {
  return shared_certificate();
}

void FakeCloud::script(const std::string& method_and_target, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[method_and_target] = std::move(answer);
}

std::string FakeCloud::base_url() const {
  return fmt::format("https://127.0.0.1:{}", server_->port());
}

}  // namespace quillory::testing
