#pragma once
// Network tests run with no proxy from the outside environment and a fresh data folder.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/test_support.h"

namespace quillory::testing {

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  void set_env(const char* name, std::string value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, std::move(value)));
  }
  TempDir data_;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The certificate every HTTPS test server uses, trusted by the clients of this test program.
const TestCertificate& shared_test_certificate();

}  // namespace quillory::testing
