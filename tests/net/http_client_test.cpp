/*
 * Sends real requests from the blocking and async clients to loopback servers and checks
 * redirects, headers, bodies, time-outs, certificates and proxies. The servers share one route
 * function, and its /echo route returns the request it received, so a test can read from the
 * response what was sent. Proxy choice depends on state outside the client: an argument, the
 * network_proxy.txt file in the data directory and environment variables. The proxy tests
 * therefore set that state first and build a new client afterwards. Failures come back as values,
 * which the tests check by kind, by flags and by their text.
 */
#include "net/http_client.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "net_fixture.h"

namespace quillory::testing {
namespace {

using namespace net;

// The method is the first line and the body comes last with no line end after it. Tests can
// therefore check the method with starts_with("GET\n") and an empty body with ends_with("body=").
std::string echo_headers(const TestRequest& req) {
  std::string out = req.method + "\n";
  for (const auto& [k, v] : req.headers) out += fmt::format("{}: {}\n", k, v);
  out += "body=" + req.body;
  return out;
}

// Routes shared by the client tests.
void routes(const TestRequest& req, TestResponder& res, const std::string& other_origin) {
  // With an empty other_origin, /to-other redirects to /echo on the same server; only
  // HttpClientTest passes a second origin.
  const std::string path = req.path();
  // The number is the count of redirects left: /r/3 leads to /r/2, /r/1 and /r/0, which answers
  // "done". Each Location is relative, so the client has to resolve it against the current
  // address.
  if (path.starts_with("/r/")) {
    int n = std::stoi(path.substr(3));
    if (n == 0) return res.respond(200, {{"Content-Type", "text/plain"}}, "done");
    return res.respond(302, {{"Location", fmt::format("/r/{}", n - 1)}}, "");
  }
  if (path == "/echo") return res.respond(200, {{"Content-Type", "text/plain"}}, echo_headers(req));
  if (path == "/to-self") return res.respond(302, {{"Location", "/echo"}}, "");
  if (path == "/to-other") return res.respond(307, {{"Location", other_origin + "/echo"}}, "");
  if (path == "/see-other") return res.respond(303, {{"Location", "/echo"}}, "");
  if (path == "/missing") return res.respond(404, {{"Content-Type", "text/plain"}}, "nope");
  if (path == "/gbk")
    return res.respond(200, {{"Content-Type", "text/plain; charset=GBK"}}, "\xD6\xD0\xCE\xC4");
  // Promises 1000 bytes, sends 10 and then goes quiet for five seconds. The head arrives promptly,
  // so a client that gives up does so while reading the body.
  if (path == "/stall") {
    if (!res.respond_head(200, {{"Content-Type", "text/plain"}}, 1000)) return;
    res.write("0123456789");
    res.pause_ms(5000);
    return;
  }
  if (path == "/slow") {
    res.pause_ms(300);
    return res.respond(200, {}, "slow");
  }
  // No length is given in advance, and the pauses spread the lines over several writes. The final
  // "tail" has no line end, which tests what a line reader does with the rest of a stream.
  if (path == "/lines") {
    if (!res.respond_head(200, {{"Content-Type", "text/event-stream"}}, std::nullopt)) return;
    for (int i = 0; i < 3; ++i) {
      res.write(fmt::format("data: {}\r\n", i));
      res.pause_ms(20);
    }
    res.write("tail");
    return;
  }
  // A mistyped path gets a 500 with its own text, so it cannot pass for one of the routes above.
  res.respond(500, {}, "no route");
}

class HttpClientTest : public NetTest {
 protected:
  // server_'s handler asks other_ for its address on each request. Members are built in
  // declaration order and destroyed in reverse, so other_ must stay declared before server_ to
  // exist for as long as that handler can run.
  HttpClientTest()
      : other_([](const TestRequest& req, TestResponder& res) { routes(req, res, ""); }),
        server_([this](const TestRequest& req, TestResponder& res) { routes(req, res, other_.url("")); }) {}

  // Setting the total time-out directly in milliseconds allows limits below one second, such as
  // the 600 ms used for /stall. Proxy mode None keeps a stored or environment proxy from diverting
  // these requests.
  static HttpClient client(uint64_t timeout_ms = 10000) {
    ClientOptions options = standard_client_options(0);
    options.total_timeout_ms = timeout_ms;
    options.proxy_mode = ProxyMode::None;
    return HttpClient(options);
  }

  LoopbackServer other_;
  LoopbackServer server_;
};

// All three results are checked before any is dereferenced. Calling get() on the async future
// waits for its answer, so the server has recorded all three requests by the time they are
// counted.
TEST_F(HttpClientTest, EveryBuilderSendsTheUserAgent) {
  auto blocking = build_blocking_client(data_.path(), std::nullopt, 10);
  auto direct = build_direct_client(10);
  auto async = build_async_client(data_.path(), 10);
  ASSERT_TRUE(blocking && direct && async);
  ASSERT_TRUE(blocking->send(HttpRequest::get(server_.url("/echo"))));
  ASSERT_TRUE(direct->send(HttpRequest::get(server_.url("/echo"))));
  ASSERT_TRUE(async->send(HttpRequest::get(server_.url("/echo"))).get());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.header("user-agent"), "quillory");
}

// From /r/10 the tenth redirect lands on /r/0 and succeeds. From /r/11 ten redirects reach /r/1,
// and its redirect to /r/0 is the eleventh. The error names that refused target, not the address
// first asked for.
TEST_F(HttpClientTest, TenRedirectsAreFollowedAndAnEleventhFails) {
  auto ten = client().send(HttpRequest::get(server_.url("/r/10")));
  ASSERT_TRUE(ten) << client_error_text(ten.error());
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(ten->url, server_.url("/r/0"));

  auto eleven = client().send(HttpRequest::get(server_.url("/r/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, NetworkErrorKind::Redirect);
  EXPECT_EQ(client_error_text(eleven.error()),
            fmt::format("error following redirect for url ({}): too many redirects", server_.url("/r/0")));
}

// The rule runs before each redirect is followed, and its list begins with the original address.
// It is called with one, two and then three addresses and refuses the third time. The list then
// ends at /r/3, the page that redirected, and the refused target /r/2 is not in it.
TEST_F(HttpClientTest, ARedirectRuleSeesTheVisitedAddressesAndRefusesWithItsText) {
  ClientOptions options = standard_client_options(10);
  options.proxy_mode = ProxyMode::None;
  std::vector<std::vector<std::string>> seen;
  options.redirect_rule = [&](std::string_view, const std::vector<std::string>& visited) -> Status {
    seen.push_back(visited);
    if (visited.size() == 3) return fail("enough");
    return {};
  };
  auto r = HttpClient(options).send(HttpRequest::get(server_.url("/r/5")));
  ASSERT_FALSE(r);
  // The rule's own text becomes the only cause of the error, so the caller can show why the
  // redirect was refused.
  EXPECT_EQ(r.error().causes, std::vector<std::string>{"enough"});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2],
            (std::vector<std::string>{server_.url("/r/5"), server_.url("/r/4"), server_.url("/r/3")}));
}

// The two servers share a host and differ in port, which is enough to make them separate origins.
// Authorization and Cookie are dropped there without being marked, X-Api-Key is set with an extra
// true argument, and the ordinary Accept header still travels.
TEST_F(HttpClientTest, CredentialsAndCustomHeadersStayOnTheOrigin) {
  auto send = [&](const std::string& path) {
    HttpRequest req = HttpRequest::get(server_.url(path));
    req.header("Authorization", "Bearer sk-secret").header("Cookie", "s=1").header("X-Api-Key", "k-1", true);
    req.header("Accept", "text/plain");
    auto r = client().send(req);
    EXPECT_TRUE(r);
    // An empty string after a failed request makes the searches for expected headers fail as well.
    return r ? r->body : std::string();
  };
  std::string same = send("/to-self");
  EXPECT_NE(same.find("Authorization: Bearer sk-secret"), std::string::npos) << same;
  EXPECT_NE(same.find("X-Api-Key: k-1"), std::string::npos);

  std::string other = send("/to-other");
  EXPECT_EQ(other.find("sk-secret"), std::string::npos) << other;
  EXPECT_EQ(other.find("Cookie"), std::string::npos) << other;
  EXPECT_EQ(other.find("k-1"), std::string::npos) << other;
  EXPECT_NE(other.find("Accept: text/plain"), std::string::npos) << other;
}

// A 303 turns the POST into a GET without a body. A 307 repeats the POST with its body, here even
// on another origin: the body is not held back the way the credentials are.
TEST_F(HttpClientTest, RedirectsKeepOrDropTheBodyByStatus) {
  auto see_other = client().send(HttpRequest::post_json(server_.url("/see-other"), "{\"a\":1}"));
  ASSERT_TRUE(see_other);
  EXPECT_TRUE(see_other->body.starts_with("GET\n")) << see_other->body;
  EXPECT_TRUE(see_other->body.ends_with("body=")) << see_other->body;

  auto temporary = client().send(HttpRequest::post_json(server_.url("/to-other"), "{\"a\":1}"));
  ASSERT_TRUE(temporary);
  EXPECT_TRUE(temporary->body.starts_with("POST\n")) << temporary->body;
  EXPECT_TRUE(temporary->body.ends_with("body={\"a\":1}")) << temporary->body;
}

// A 404 arrives as a normal response, so callers must check the status themselves. The header is
// found although its name is asked for in a different case than the server sent.
TEST_F(HttpClientTest, AStatusIsAnAnswerNotAFailure) {
  auto r = client().send(HttpRequest::get(server_.url("/missing")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain");
}

// The limit runs out after the head has arrived, so the failure has kind Body along with the
// timeout flag, and the description goes by the flag. Finishing within 4 seconds shows that the
// client stopped by itself, before the server's 5-second pause was over.
TEST_F(HttpClientTest, TheTotalTimeOutCoversTheBody) {
  for (int round = 0; round < 2; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto r = client(600).send(HttpRequest::get(server_.url("/stall")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().timeout);
    EXPECT_EQ(r.error().kind, NetworkErrorKind::Body);
    EXPECT_TRUE(describe_network_error(r.error()).starts_with("超时错误"))
        << describe_network_error(r.error());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// The builder's argument is in seconds, so a limit of 1 still ends well before the 5-second stall.
TEST_F(HttpClientTest, BuiltClientsTimeOutInWholeSeconds) {
  auto built = build_direct_client(1);
  ASSERT_TRUE(built);
  auto r = built->send(HttpRequest::get(server_.url("/stall")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().timeout);
}

// The port was free a moment ago, so nothing should be listening there. The address carries a
// user, a password and a query, and the error text may keep only scheme, host, port and path,
// because such texts end up in messages and logs.
TEST_F(HttpClientTest, ARefusedConnectionIsAConnectFailureWithoutTheQuery) {
  const uint16_t port = free_loopback_port();
  auto r = client().send(HttpRequest::get(fmt::format("http://u:pw@127.0.0.1:{}/x?key=secret", port)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().connect);
  const std::string text = client_error_text(r.error());
  EXPECT_TRUE(text.starts_with(fmt::format("error sending request for url (http://127.0.0.1:{}/x)", port)))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_TRUE(describe_network_error(r.error()).starts_with("连接/DNS/TLS/代理错误："))
      << describe_network_error(r.error());
}

// The scheme is refused as a Builder error, so a file address never yields the file's content.
TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
  auto r = client().send(HttpRequest::get("file:///etc/passwd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetworkErrorKind::Builder);
}

// The charset in the header decides the decoding. Without one the text is read as UTF-8, and the
// invalid byte FF becomes U+FFFD, whose UTF-8 form is EF BF BD. An unknown charset name does not
// fail the decoding.
TEST_F(HttpClientTest, BodiesAsTextByCharset) {
  auto r = client().send(HttpRequest::get(server_.url("/gbk")));
  ASSERT_TRUE(r);
  EXPECT_EQ(decode_body_text(r->body, r->header("content-type")), "中文");
  EXPECT_EQ(decode_body_text("a\xff", std::nullopt), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("ok", "text/plain; charset=\"no-such-charset\""), "ok");
}

// The head callback accepts the transfer by returning true, then each chunk goes through the
// splitter, which hands out only finished lines without their line ends. The unfinished "tail"
// comes out of finish(), so a caller that skips that call loses the last line.
TEST_F(HttpClientTest, BodiesLineByLine) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  size_t largest = 0;
  auto head = client().send_streaming(
      HttpRequest::get(server_.url("/lines")), [](const HttpResponseHead& h) { return h.status == 200; },
      [&](std::string_view chunk) -> std::expected<void, ChunkFailure> {
        largest = std::max(largest, chunk.size());
        splitter.feed(chunk, [&](std::string_view line) { lines.emplace_back(line); });
        return {};
      });
  ASSERT_TRUE(head);
  if (auto rest = splitter.finish()) lines.push_back(*rest);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 0", "data: 1", "data: 2", "tail"}));
  EXPECT_LE(largest, kStreamBufferBytes);

  // Line ends may fall across pieces. "a\r" is held until "\nb" completes it as "a"; "b" then
  // joins "c" to give "bc", and the second line feed gives an empty line. "d" waits for finish().
  LineSplitter split;
  std::vector<std::string> got;
  for (std::string_view piece : {"a\r", "\nb", "c\n\n", "d"})
    split.feed(piece, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", ""}));
  EXPECT_EQ(split.finish(), "d");
}

// The true in ChunkFailure makes the error a Decode failure, and its text ends the description.
// The head callback may be null, in which case the body is read without that check.
TEST_F(HttpClientTest, AChunkHandlerCanEndTheTransferWithADecodeFailure) {
  auto r = client().send_streaming(HttpRequest::get(server_.url("/lines")), nullptr,
                                   [](std::string_view) -> std::expected<void, ChunkFailure> {
                                     return std::unexpected(ChunkFailure{"bad", true});
                                   });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetworkErrorKind::Decode);
  EXPECT_EQ(describe_network_error(r.error()), "解析响应错误：bad");
}

// i % 4 is zero for 6 of the 24 requests, which take the three redirects, and the other 18 go to
// /slow. All are sent before the first future is read; waiting inside the sending loop would run
// them one by one.
TEST_F(HttpClientTest, AsyncRequestsRunTogetherOnTheNetworkThread) {
  auto built = build_direct_async_client(10);
  ASSERT_TRUE(built);
  std::vector<std::future<NetResult<HttpResponse>>> futures;
  for (int i = 0; i < 24; ++i)
    futures.push_back(built->send(HttpRequest::get(server_.url(i % 4 ? "/slow" : "/r/3"))));
  auto start = std::chrono::steady_clock::now();
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << client_error_text(r.error());
    EXPECT_EQ(r->status, 200);
  }
  // 18 answers of 300 ms each, all waiting at once: far less than their sum.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(18 * 300));

  // The final callback hands the head over through the promise. Both callbacks hold references to
  // locals, so the test must wait on the future before it leaves or reads the collected text.
  std::promise<NetResult<HttpResponseHead>> done;
  std::string collected;
  built->send_streaming(
      HttpRequest::get(server_.url("/lines")), nullptr,
      [&](std::string_view c) -> std::expected<void, ChunkFailure> {
        collected.append(c);
        return {};
      },
      [&](NetResult<HttpResponseHead> r) { done.set_value(std::move(r)); });
  auto head = done.get_future().get();
  ASSERT_TRUE(head);
  EXPECT_EQ(collected, "data: 0\r\ndata: 1\r\ndata: 2\r\ntail");
}

// Both requests are under way on one client at the same time. The stalled one must end by its own
// 500 ms limit and the refused one by its connect error, each without disturbing the other.
TEST_F(HttpClientTest, AsyncTimeOutsAndFailures) {
  ClientOptions options = standard_client_options(0);
  options.total_timeout_ms = 500;
  options.proxy_mode = ProxyMode::None;
  AsyncHttpClient async(options);
  auto stalled = async.send(HttpRequest::get(server_.url("/stall")));
  auto refused = async.send(HttpRequest::get(fmt::format("http://127.0.0.1:{}/", free_loopback_port())));
  auto a = stalled.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().timeout);
  auto b = refused.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().connect);
}

// Serves the same routes over TLS with the shared test certificate.
class HttpsClientTest : public NetTest {
 protected:
  HttpsClientTest()
      : server_([](const TestRequest& req, TestResponder& res) { routes(req, res, ""); },
                shared_test_certificate()) {}
  LoopbackServer server_;
};

// The first request succeeds while the test certificate is trusted, including across redirects.
// With the trusted file replaced, the same server fails as a connect error, so no request is
// answered over an unverified connection.
TEST_F(HttpsClientTest, TheServerCertificateIsVerified) {
  auto client = build_direct_client(10);
  ASSERT_TRUE(client);
  auto ok = client->send(HttpRequest::get(server_.url("/r/2")));
  ASSERT_TRUE(ok) << client_error_text(ok.error());
  EXPECT_EQ(ok->body, "done");

  net::testing::set_trusted_ca_file_for_tests("");
  auto refused = build_direct_client(10)->send(HttpRequest::get(server_.url("/echo")));
  // The trusted file is process-wide state. It is put back before the assertions because a failed
  // ASSERT leaves the test at once and would pass the changed setting on to later tests.
  net::testing::set_trusted_ca_file_for_tests(shared_test_certificate().cert.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().connect);
  EXPECT_TRUE(describe_network_error(refused.error()).starts_with("连接/DNS/TLS/代理错误："));
}

// Both servers run side by side so that one proxied client can be tried on plain HTTP and on
// HTTPS.
class ProxyClientTest : public NetTest {
 protected:
  ProxyClientTest()
      : http_([](const TestRequest& req, TestResponder& res) { routes(req, res, ""); }),
        https_([](const TestRequest& req, TestResponder& res) { routes(req, res, ""); },
               shared_test_certificate()) {}
  LoopbackServer http_;
  LoopbackServer https_;
};

// The SOCKS server is used under two schemes on the same port. Each proxy gets three rounds with a
// newly built client, so a proxy that works only once would show up.
TEST_F(ProxyClientTest, EveryProxySchemeCarriesHttpAndHttps) {
  auto tiny = start_tinyproxy(data_.path());
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  auto socks = start_microsocks("socks5h");
  ASSERT_TRUE(socks) << "microsocks did not start";
  const std::string socks_port = std::to_string(socks->port);
  // microsocks speaks SOCKS 5 only.
  for (const std::string& proxy : {tiny->url, socks->url, "socks5://127.0.0.1:" + socks_port}) {
    for (int i = 0; i < 3; ++i) {
      auto client = build_blocking_client(data_.path(), proxy, 10);
      ASSERT_TRUE(client) << proxy;
      for (const LoopbackServer* server : {&http_, &https_}) {
        auto r = client->send(HttpRequest::get(server->url("/r/1")));
        ASSERT_TRUE(r) << proxy << " " << client_error_text(r.error());
        EXPECT_EQ(r->body, "done");
      }
    }
  }
  // Three proxies, three rounds and two requests each, as /r/1 redirects once to /r/0, make 18
  // requests on the HTTP server.
  EXPECT_EQ(http_.request_count(), 3u * 3u * 2u);
}

// A bad stored proxy is reported when the client is built, before any request. The blocking, async
// and pair builders all refuse with no silent switch to a direct connection, while the direct
// builder takes no data directory and is unaffected.
TEST_F(ProxyClientTest, AnUnusableStoredProxyFailsEveryProxiedClientButNotTheDirectOne) {
  write_text(data_.path() / "network_proxy.txt", "ftp://127.0.0.1:21");
  auto blocking = build_blocking_client(data_.path(), std::nullopt, 10);
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().text(), "代理配置无效：unsupported proxy scheme `ftp`");
  auto async = build_async_client(data_.path(), 10);
  ASSERT_FALSE(async);
  EXPECT_EQ(async.error().text(), blocking.error().text());
  EXPECT_FALSE(build_async_client_pair(data_.path(), 10));
  auto direct = build_direct_client(10);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->send(HttpRequest::get(http_.url("/echo"))));
}

// Both variables name a port where nothing listens. The direct client still gets its answer; the
// ordinary one fails to connect, which shows that it did pick up the environment's proxy.
TEST_F(ProxyClientTest, TheDirectClientIgnoresTheEnvironmentProxy) {
  set_env("http_proxy", fmt::format("http://127.0.0.1:{}", free_loopback_port()));
  set_env("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", free_loopback_port()));
  auto direct = build_direct_client(10);
  auto ok = direct->send(HttpRequest::get(http_.url("/echo")));
  EXPECT_TRUE(ok);
  auto proxied =
      build_blocking_client(data_.path(), std::nullopt, 10)->send(HttpRequest::get(http_.url("/echo")));
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().connect);
}

// The fallback is a direct client and exists only when the proxy came from the environment. With
// no proxy there is nothing to fall back from, and with a stored one a direct retry would go
// around the user's choice.
TEST_F(ProxyClientTest, OnlyAnEnvironmentProxyGivesThePairAFallback) {
  auto tiny = start_tinyproxy(data_.path());
  ASSERT_TRUE(tiny);
  auto none = build_async_client_pair(data_.path(), 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->fallback);

  set_env("HTTPS_PROXY", tiny->url);
  auto env = build_async_client_pair(data_.path(), 10);
  ASSERT_TRUE(env);
  ASSERT_TRUE(env->fallback);
  EXPECT_EQ(env->primary.options().proxy_url, tiny->url);
  EXPECT_EQ(env->fallback->options().proxy_mode, ProxyMode::None);
  EXPECT_TRUE(env->primary.send(HttpRequest::get(http_.url("/echo"))).get());
  EXPECT_TRUE(env->fallback->send(HttpRequest::get(http_.url("/echo"))).get());

  // HTTPS_PROXY is still set here, so the missing fallback also shows that the stored proxy takes
  // precedence over the environment.
  write_text(data_.path() / "network_proxy.txt", tiny->url);
  auto stored = build_async_client_pair(data_.path(), 10);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->fallback);
}

// The proxy the user chose (the caller's argument or the stored setting) carries every request,
// whatever no_proxy / NO_PROXY say; only a proxy from the environment keeps their list.
TEST_F(ProxyClientTest, AChosenProxyIsUsedWhateverNoProxySays) {
  // The proxy adds a header to what it forwards, and /echo returns it. Its presence in the body is
  // the proof that a request did not go direct.
  auto tiny = start_tinyproxy(data_.path(), "AddHeader \"X-Through\" \"tinyproxy\"\n");
  ASSERT_TRUE(tiny) << "tinyproxy did not start";
  const std::string dead = fmt::format("http://127.0.0.1:{}", free_loopback_port());
  auto through_tiny = [&](const Result<HttpClient>& client) {
    if (!client) return ::testing::AssertionFailure() << client.error().text();
    auto r = client->send(HttpRequest::get(http_.url("/echo")));
    if (!r) return ::testing::AssertionFailure() << client_error_text(r.error());
    if (r->body.find("X-Through: tinyproxy") == std::string::npos)
      return ::testing::AssertionFailure() << "went direct: " << r->body;
    return ::testing::AssertionSuccess();
  };
  // Expects a connect error from a proxy that is down. Any answer at all means that the client
  // reached the server without the proxy, so it counts as the failure.
  auto refused = [&](const Result<HttpClient>& client, const LoopbackServer& server) {
    if (!client) return ::testing::AssertionFailure() << client.error().text();
    auto r = client->send(HttpRequest::get(server.url("/echo")));
    if (r) return ::testing::AssertionFailure() << "reached " << server.url("/echo") << " without the proxy";
    if (!r.error().connect) return ::testing::AssertionFailure() << client_error_text(r.error());
    return ::testing::AssertionSuccess();
  };
  // A wildcard, the exact address and an address range: each would exempt the loopback servers if
  // the list were applied.
  const std::pair<const char*, const char*> lists[] = {
      {"no_proxy", "*"}, {"NO_PROXY", "127.0.0.1"}, {"no_proxy", "localhost,127.0.0.0/8"}};
  for (const auto& [name, value] : lists) {
    SCOPED_TRACE(fmt::format("{}={}", name, value));
    ScopedEnv list(name, value);
    // The previous round leaves the dead proxy in this file. Removing it makes the argument the
    // only proxy setting for the next checks.
    std::filesystem::remove(data_.path() / "network_proxy.txt");
    EXPECT_TRUE(through_tiny(build_blocking_client(data_.path(), tiny->url, 10)));
    // A proxy that is down fails the request instead of going direct, for HTTPS too.
    EXPECT_TRUE(refused(build_blocking_client(data_.path(), dead, 10), http_));
    EXPECT_TRUE(refused(build_blocking_client(data_.path(), dead, 10), https_));

    write_text(data_.path() / "network_proxy.txt", tiny->url);
    EXPECT_TRUE(through_tiny(build_blocking_client(data_.path(), std::nullopt, 10)));
    auto async = build_async_client(data_.path(), 10);
    ASSERT_TRUE(async);
    auto r = async->send(HttpRequest::get(http_.url("/echo"))).get();
    ASSERT_TRUE(r) << client_error_text(r.error());
    EXPECT_NE(r->body.find("X-Through: tinyproxy"), std::string::npos) << r->body;
    write_text(data_.path() / "network_proxy.txt", dead);
    EXPECT_TRUE(refused(build_blocking_client(data_.path(), std::nullopt, 10), https_));
  }
  std::filesystem::remove(data_.path() / "network_proxy.txt");

  // The environment's own proxy keeps the environment's list.
  set_env("HTTP_PROXY", dead);
  set_env("NO_PROXY", "127.0.0.1");
  auto env = build_blocking_client(data_.path(), std::nullopt, 10);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->options().proxy_url, dead);
  EXPECT_TRUE(env->send(HttpRequest::get(http_.url("/echo"))));
}

// Accepted addresses may omit the port and may carry credentials. An unknown scheme is named in
// the error, the same text that the client builders put behind their own prefix. An address
// without a host, or one that does not parse, is refused too.
TEST(ProxyUrlCheck, SchemesAndHosts) {
  for (const char* ok :
       {"http://p:1", "https://p:1", "socks4://p", "socks4a://p:2", "socks5://u:pw@p", "socks5h://p"}) {
    EXPECT_TRUE(validate_proxy_url(ok)) << ok;
  }
  EXPECT_EQ(validate_proxy_url("ftp://p:21").error().text(), "unsupported proxy scheme `ftp`");
  EXPECT_FALSE(validate_proxy_url("http://"));
  EXPECT_FALSE(validate_proxy_url("not a url"));
}

}  // namespace
}  // namespace quillory::testing
