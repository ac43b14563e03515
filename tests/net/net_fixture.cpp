/*
 * Makes one certificate on first use, registers it as the clients' trusted CA file and shares it
 * from then on.
 */
#include "net_fixture.h"

#include "net/http_client.h"

namespace quillory::testing {

const TestCertificate& shared_test_certificate() {
  static TempDir dir;
  static TestCertificate cert = [] {
    TestCertificate c = make_test_certificate(dir.path());
    net::testing::set_trusted_ca_file_for_tests(c.cert.string());
    return c;
  }();
  return cert;
}

}  // namespace quillory::testing
