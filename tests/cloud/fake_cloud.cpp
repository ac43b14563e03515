/*
 * Runs an HTTPS server on the loopback address that plays the cloud for the tests. A test scripts
 * answers under a method and target; the handler looks them up for each request and sends a 404
 * for a route without any. The mutex guards the answers and their counters.
 */
#include "cloud/fake_cloud.h"

#include <fmt/format.h>

#include <algorithm>

#include "net/http_client.h"

namespace quillory::testing {

namespace {
// Made once and shared by all fake clouds. The directory is declared first because the certificate
// files live in it.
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
          const std::string route = request.method + " " + request.target;
          auto it = answers_.find(route);
          if (it != answers_.end() && !it->second.empty()) {
            size_t& n = served_[route];
            // After the last answer has been served, it repeats: with two scripted, the third
            // request gets the second again.
            answer = it->second[std::min(n, it->second.size() - 1)];
            ++n;
          }
        }
        out.respond(answer.status, answer.headers, answer.body);
      },
      shared_certificate());
}

const TestCertificate& FakeCloud::certificate() const {
  return shared_certificate();
}

void FakeCloud::script(const std::string& method_and_target, FakeAnswer answer) {
  script_in_turn(method_and_target, {std::move(answer)});
}

void FakeCloud::script_in_turn(const std::string& method_and_target, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  answers_[method_and_target] = std::move(answers);
  // Resets the count so that new answers start from the first.
  served_.erase(method_and_target);
}

std::vector<TestRequest> FakeCloud::requests_to(const std::string& method_and_path) const {
  std::vector<TestRequest> out;
  for (TestRequest& r : server_->requests())
    if (r.method + " " + r.path() == method_and_path) out.push_back(std::move(r));
  return out;
}

std::string FakeCloud::base_url() const {
  return fmt::format("https://127.0.0.1:{}", server_->port());
}

}  // namespace quillory::testing
