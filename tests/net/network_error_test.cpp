#include "net/network_error.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory::net {
namespace {

NetworkError with_causes(std::vector<std::string> causes, NetworkErrorKind kind = NetworkErrorKind::Request) {
  NetworkError e;
  e.kind = kind;
  e.url = "https://api.example/v1";
  e.causes = std::move(causes);
  return e;
}

TEST(NetworkErrorText, CategoriesInTheirOrder) {
  struct Case {
    NetworkErrorKind kind;
    bool timeout, connect;
    const char* category;
  } cases[] = {
      {NetworkErrorKind::Body, true, true, "超时"},
      {NetworkErrorKind::Request, false, true, "连接/DNS/TLS/代理"},
      {NetworkErrorKind::Request, false, false, "构造请求"},
      {NetworkErrorKind::Body, false, false, "传输响应体"},
      {NetworkErrorKind::Decode, false, false, "解析响应"},
      {NetworkErrorKind::Builder, false, false, "网络"},
      {NetworkErrorKind::Redirect, false, false, "网络"},
      {NetworkErrorKind::Status, false, false, "网络"},
  };
  for (const auto& c : cases) {
    NetworkError e = with_causes({});
    e.kind = c.kind;
    e.timeout = c.timeout;
    e.connect = c.connect;
    EXPECT_EQ(describe_network_error(e), std::string(c.category) + "错误（请求地址、凭证和请求内容已隐藏）");
  }
}

TEST(NetworkErrorText, CausesAreCleanedClippedAndDeduplicated) {
  EXPECT_EQ(describe_network_error(with_causes({"Failed to\tconnect\n to  host"})),
            "构造请求错误：Failed to connect to host");
  EXPECT_EQ(describe_network_error(with_causes({"a", "a", "b", "a"})), "构造请求错误：a；b；a");
  EXPECT_EQ(describe_network_error(with_causes({"1", "2", "3", "4", "5", "6"})), "构造请求错误：1；2；3；4");
  EXPECT_EQ(describe_network_error(with_causes({" \t\n", "\x01\x7f"})),
            "构造请求错误（请求地址、凭证和请求内容已隐藏）");
  EXPECT_EQ(describe_network_error(with_causes({"see (HTTPS://Key.Host/x?key=1) now", "at http://a"})),
            "构造请求错误：see [请求地址已隐藏] now；at [请求地址已隐藏]");
  // The host names libcurl's own sentences carry.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"Failed to connect to 127.0.0.1 port 33155 after 0 ms: Couldn't connect to server",
       "构造请求错误：Failed to connect to [请求地址已隐藏] after 0 ms: Couldn't connect to server"},
      {"Failed to connect to api.example.com port 443 after 20001 ms: Timeout was reached",
       "构造请求错误：Failed to connect to [请求地址已隐藏] after 20001 ms: Timeout was reached"},
      {"Could not resolve host: api.example.com", "构造请求错误：Could not resolve host: [请求地址已隐藏]"},
      {"Could not resolve proxy: corp.proxy", "构造请求错误：Could not resolve proxy: [请求地址已隐藏]"},
      {"SSL: no alternative certificate subject name matches target host name 'api.example.com'",
       "构造请求错误：SSL: no alternative certificate subject name matches target host name [请求地址已隐藏]"},
      {"connect to 10.0.0.7:8080 refused, [::1]:443 too", "构造请求错误：connect to [请求地址已隐藏] refused, [请求地址已隐藏] too"},
      {"version 1.2.3 of 4 parts", "构造请求错误：version 1.2.3 of 4 parts"},
  };
  for (const auto& [cause, want] : hosts) EXPECT_EQ(describe_network_error(with_causes({cause})), want) << cause;

  std::string exact(240, 'x');
  std::string long_text(300, 'y');
  EXPECT_EQ(describe_network_error(with_causes({exact})), "构造请求错误：" + exact);
  EXPECT_EQ(describe_network_error(with_causes({long_text})), "构造请求错误：" + std::string(240, 'y') + "…");
  // Characters count, not bytes.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "字";
  std::string clipped;
  for (int i = 0; i < 240; ++i) clipped += "字";
  EXPECT_EQ(describe_network_error(with_causes({wide})), "构造请求错误：" + clipped + "…");
}

TEST(NetworkErrorText, AddressesKeepSchemeHostAndPathOnly) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:secret@api.example/v1/chat?key=sk-123#frag", "https://api.example/v1/chat"},
      {"http://127.0.0.1:8080/a/b?token=t", "http://127.0.0.1:8080/a/b"},
      {"HTTPS://Host.Example", "https://host.example/"},
      {"not a url", "[请求地址已隐藏]"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_url(c.url), c.shown) << c.url;
}

TEST(NetworkErrorText, ClientTextsAndJoinedRetryTexts) {
  NetworkError status;
  status.kind = NetworkErrorKind::Status;
  status.status = 404;
  status.url = "https://h/p";
  EXPECT_EQ(client_error_text(status), "HTTP status client error (404 Not Found) for url (https://h/p)");
  status.status = 599;
  EXPECT_EQ(client_error_text(status),
            "HTTP status server error (599 <unknown status code>) for url (https://h/p)");

  NetworkError send = with_causes({"Couldn't connect to server"});
  EXPECT_EQ(client_error_text(send),
            "error sending request for url (https://api.example/v1): Couldn't connect to server");
  NetworkError body = with_causes({}, NetworkErrorKind::Body);
  EXPECT_EQ(client_error_text(body), "request or response body error for url (https://api.example/v1)");
  EXPECT_EQ(direct_retry_failure_text(send, body),
            "AI 请求失败：" + client_error_text(send) + "；无代理直连重试也失败：" + client_error_text(body));
  EXPECT_EQ(
      direct_retry_get_failure_text(send, body),
      "AI GET 请求失败：" + client_error_text(send) + "；无代理直连重试也失败：" + client_error_text(body));
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
}

}  // namespace
}  // namespace quillory::net
