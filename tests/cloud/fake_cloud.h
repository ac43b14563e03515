#pragma once
// A fake of the maker's cloud API over HTTPS on loopback, with a certificate made at test time
// that the clients of the test program trust. Answers are scripted per "METHOD path" (query
// included), one answer for every call or a list given out in turn (the last one repeats); every
// request is recorded.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/result.h"
#include "testing/loopback_server.h"
#include "testing/test_support.h"

namespace quillory::testing {

// The error text of a reply, or "<success>", so that a case that wrongly succeeds fails its
// comparison instead of reading an error that is not there.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().text();
}

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
};

class FakeCloud {
 public:
  FakeCloud();
  void script(const std::string& method_and_target, FakeAnswer answer);
  void script_in_turn(const std::string& method_and_target, std::vector<FakeAnswer> answers);
  // Requests whose "METHOD path" (query dropped) is this, in arrival order.
  std::vector<TestRequest> requests_to(const std::string& method_and_path) const;
  std::string base_url() const;  // "https://127.0.0.1:{port}"
  std::vector<TestRequest> requests() const { return server_->requests(); }
  size_t request_count() const { return server_->request_count(); }
  const TestCertificate& certificate() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeAnswer>> answers_;
  std::map<std::string, size_t> served_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace quillory::testing
