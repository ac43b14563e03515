// The bridge's HTTP layer against real sockets: the gates in their order, the limits, the exact
// reply bytes, time-outs and the connection cap.
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bridge_fixture.h"

namespace quillory::browser_extension {
namespace {

using namespace testing_support;

class BridgeServer : public BridgeFixture {};

// The origin is echoed back rather than answered with a star. Order and spelling matter, since
// replies are compared byte for byte.
std::string cors_block(std::string_view origin) {
  return fmt::format(
      "Access-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-Glimra-Extension-Id\r\n"
      "Access-Control-Allow-Private-Network: true\r\nVary: Origin\r\n",
      origin);
}

// Builds the entire expected reply. The CORS block sits between the fixed headers and Connection:
// close, and leaving it out describes a reply without CORS. Content-Length is counted from the
// body, so an expectation cannot contradict itself.
std::string exact(int status, std::string_view reason, std::string_view body, std::string_view cors = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n{}Connection: close\r\n\r\n{}",
      status, reason, body.size(), cors, body);
}

const std::string kOrigin = "chrome-extension://" + kExtensionId;

// A browser's preflight announces custom headers by name without sending them, so demanding the id
// here would block the real request that follows.
TEST_F(BridgeServer, PreflightGetsTheCorsBlockWithoutLookingAtTheIdHeader) {
  const std::string request =
      fmt::format("OPTIONS /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n\r\n", port_, kOrigin);
  EXPECT_EQ(exchange(request), exact(204, "No Content", "", cors_block(kOrigin)));
}

// The Origin is valid in each row, so the Host alone decides. The name localhost is refused even
// with the right port, and so are a neighbouring port and a missing one. The header name may be in
// any case, with blanks around the value.
TEST_F(BridgeServer, HostMustNameThisLoopbackPortExactly) {
  struct Case {
    // May be empty or hold two lines; each line brings its own line break.
    std::string hosts;  // the Host lines
    bool passes;
  };
  const Case cases[] = {
      {"Host: localhost:" + std::to_string(port_) + "\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"", false},
      // the later of two lines counts
      {fmt::format("Host: 127.0.0.1:{}\r\nHost: localhost:{}\r\n", port_, port_), false},
      {fmt::format("Host: localhost:{}\r\nHost: 127.0.0.1:{}\r\n", port_, port_), true},
      {fmt::format("hOsT:   127.0.0.1:{}  \r\n", port_), true},
  };
  for (const auto& c : cases) {
    const std::string request =
        fmt::format("OPTIONS /v1/hello HTTP/1.1\r\n{}Origin: {}\r\n\r\n", c.hosts, kOrigin);
    const std::string answer = exchange(request);
    if (c.passes)
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\n")) << c.hosts << answer;
    else
      EXPECT_EQ(answer, exact(403, "Forbidden", R"({"error":"loopback_host_required"})")) << c.hosts;
  }
}

TEST_F(BridgeServer, OriginMustBeAnExtensionOfThirtyTwoLettersAToP) {
  const std::string letters(32, 'a');
  // Each entry breaks one rule: q lies just past p, a capital, 31 letters, 33 letters, another
  // browser's scheme, and an ordinary website.
  const std::string bad[] = {
      "chrome-extension://" + letters.substr(0, 31) + "q",
      "chrome-extension://" + letters.substr(0, 31) + "A",
      "chrome-extension://" + letters.substr(0, 31),
      "chrome-extension://" + letters + "a",
      "moz-extension://" + letters,
      "https://example.com",
  };
  for (const auto& origin : bad) {
    const std::string request =
        fmt::format("OPTIONS /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n\r\n", port_, origin);
    // The Host is correct, so the request gets as far as the origin gate. The refusal carries no
    // CORS block, which keeps a page from reading it.
    EXPECT_EQ(exchange(request), exact(403, "Forbidden", R"({"error":"extension_origin_required"})"))
        << origin;
  }
  const std::string no_origin =
      fmt::format("OPTIONS /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_);
  EXPECT_EQ(exchange(no_origin), exact(403, "Forbidden", R"({"error":"extension_origin_required"})"));
}

TEST_F(BridgeServer, IdHeaderMethodAndContentType) {
  const std::string body = dump_json(message("extension_hello"));
  struct Case {
    std::string request;
    std::string expected;
  };
  // These two lines pass the host and origin gates, so each row tests what comes after them. An id
  // mismatch is answered without the CORS block; a wrong method or content type is answered with
  // it, because the id has been accepted by then. The lower-case "post" fails as HTTP methods are
  // case-sensitive.
  const std::string base = fmt::format("Host: 127.0.0.1:{}\r\nOrigin: {}\r\n", port_, kOrigin);
  const Case cases[] = {
      {fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Type: application/json\r\nContent-Length: 0\r\n\r\n",
                   base),
       exact(403, "Forbidden", R"({"error":"extension_id_mismatch"})")},
      {fmt::format("POST /v1/hello HTTP/1.1\r\n{}X-Glimra-Extension-Id: {}\r\nContent-Length: 0\r\n\r\n",
                   base, kOtherId),
       exact(403, "Forbidden", R"({"error":"extension_id_mismatch"})")},
      {fmt::format(
           "GET /v1/hello HTTP/1.1\r\n{}X-Glimra-Extension-Id: {}\r\nContent-Type: application/json\r\n\r\n",
           base, kExtensionId),
       exact(405, "Method Not Allowed", R"({"error":"json_post_required"})", cors_block(kOrigin))},
      {fmt::format(
           "post /v1/hello HTTP/1.1\r\n{}X-Glimra-Extension-Id: {}\r\nContent-Type: application/json\r\n\r\n",
           base, kExtensionId),
       exact(405, "Method Not Allowed", R"({"error":"json_post_required"})", cors_block(kOrigin))},
      {fmt::format("POST /v1/hello HTTP/1.1\r\n{}X-Glimra-Extension-Id: {}\r\nContent-Type: text/plain\r\n"
                   "Content-Length: {}\r\n\r\n{}",
                   base, kExtensionId, body.size(), body),
       exact(405, "Method Not Allowed", R"({"error":"json_post_required"})", cors_block(kOrigin))},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.expected) << c.request;

  // Capitals and a charset parameter pass the content-type gate (the credential gate answers).
  const std::string capitals = fmt::format(
      "POST /v1/hello HTTP/1.1\r\n{}x-glimra-extension-id: {}\r\nContent-Type: APPLICATION/JSON; "
      "charset=UTF-8\r\n"
      "Content-Length: {}\r\n\r\n{}",
      base, kExtensionId, body.size(), body);
  // The 401 is the proof: the request got through the id, method and content-type gates and
  // stopped at the missing credential.
  EXPECT_EQ(exchange(capitals),
            exact(401, "Unauthorized", R"({"error":"invalid_pairing_credential"})", cors_block(kOrigin)));
}

TEST_F(BridgeServer, BodyLimitIsExactAndAnOversizedBodyIsRefusedBeforeItIsRead) {
  // 524,288 bytes are read whole: the JSON reader then answers (padding after the value).
  std::string body = dump_json(message("extension_hello"));
  // 524,288 is 512 times 1,024. Spaces after a JSON value are legal, so the padded body still
  // parses and the answer depends on the size alone.
  body.resize(524'288, ' ');
  Answer read = parse_answer(exchange(head_for(port_, "POST", "/v1/hello", body.size()) + body));
  EXPECT_EQ(read.status, 401) << read.body;
  EXPECT_EQ(read.error(), "invalid_pairing_credential");

  // One more is refused from the head alone: the answer comes although no body byte was sent.
  RawClient c(port_);
  // The read can finish only if the bridge decides from the stated length; waiting for the body
  // would end in a time-out instead. The refusal comes without a CORS block although the origin is
  // valid.
  ASSERT_TRUE(c.send(head_for(port_, "POST", "/v1/hello", 524'289)));
  EXPECT_EQ(c.read_all(), exact(400, "Bad Request", R"({"error":"request_too_large"})"));
}

TEST_F(BridgeServer, HeadLimit) {
  // Pads one header until the head, its final blank line included, has exactly the wanted size.
  // The total must exceed the unpadded text by at least four, or the unsigned subtraction wraps.
  auto request_with_head_of = [&](size_t total) {
    std::string head = fmt::format(
        "OPTIONS /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\nX-Pad: ", port_, kOrigin);
    head.append(total - head.size() - 4, 'x');
    head += "\r\n\r\n";
    EXPECT_EQ(head.size(), total);
    return head;
  };
  EXPECT_TRUE(exchange(request_with_head_of(524'288)).starts_with("HTTP/1.1 204 No Content\r\n"));
  // The limit is inclusive: 524,288 bytes pass, one more is refused, and the blank line counts
  // towards it.
  EXPECT_EQ(exchange(request_with_head_of(524'289)),
            exact(400, "Bad Request", R"({"error":"request_too_large"})"));
  // No blank line at all within the limit.
  RawClient c(port_);
  // The result of send is left unchecked because the bridge may answer and close before taking the
  // last byte.
  c.send(std::string(524'289, 'a'));
  EXPECT_EQ(c.read_all(), exact(400, "Bad Request", R"({"error":"request_too_large"})"));
}

TEST_F(BridgeServer, SplitReadsMakeOneRequest) {
  const std::string body = dump_json(message("extension_hello"));
  const std::string request = head_for(port_, "POST", "/v1/hello", body.size()) + body;
  RawClient c(port_);
  // Pieces across the blank line and inside the body, each sent on its own.
  const size_t cuts[] = {1, 17, request.find("\r\n\r\n") + 2, request.find("\r\n\r\n") + 5,
                         request.size() - 3};
  size_t from = 0;
  for (size_t cut : cuts) {
    ASSERT_TRUE(c.send(std::string_view(request).substr(from, cut - from)));
    // The pause gives each piece time to arrive by itself; otherwise the kernel could merge them
    // and the test would no longer exercise split reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    from = cut;
  }
  c.send(std::string_view(request).substr(from));
  Answer a = parse_answer(c.read_all());
  // Reaching the credential gate shows that the pieces were joined without loss, as a damaged head
  // or body would have been answered with another error.
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.error(), "invalid_pairing_credential");
  EXPECT_TRUE(a.has_cors());
}

TEST_F(BridgeServer, ReaderMessagesAnswer400) {
  struct Case {
    std::string what;
    std::string request;
    std::string error;
    // Tells at which stage the error arose: faults in the head are answered without the CORS
    // block, while faults found in the JSON come after the gates and carry it.
    bool cors;
  };
  // Enough to pass the gates up to the content type, so the error in each row comes from the
  // length, the encoding or the JSON.
  const std::string gates = fmt::format(
      "Host: 127.0.0.1:{}\r\nOrigin: {}\r\nX-Glimra-Extension-Id: {}\r\nContent-Type: application/json\r\n",
      port_, kOrigin, kExtensionId);
  // Offsets count from the first byte of the head: "POST /v1/h" is ten bytes, so the stray byte is
  // at index 10. When encoding and length are both bad, the encoding is reported. A chunked body
  // is not decoded: without a Content-Length the body counts as empty, hence the EOF at column 0.
  // In the JSON rows the column equals the body length, 26 and 20.
  const Case cases[] = {
      {"bad length", fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length: 12a\r\n\r\n", gates),
       "invalid digit found in string", false},
      {"signed length", fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length: -1\r\n\r\n", gates),
       "invalid digit found in string", false},
      {"empty length", fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length:\r\n\r\n", gates),
       "cannot parse integer from empty string", false},
      {"huge length",
       fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length: 99999999999999999999\r\n\r\n", gates),
       "number too large to fit in target type", false},
      {"invalid UTF-8 in the head",
       fmt::format("POST /v1/h\xff HTTP/1.1\r\n{}Content-Length: 0\r\n\r\n", gates),
       "invalid utf-8 sequence of 1 bytes from index 10", false},
      {"cut UTF-8 before a bad length",
       fmt::format("POST /v1/\xe4\xbd HTTP/1.1\r\n{}Content-Length: x\r\n\r\n", gates),
       "invalid utf-8 sequence of 2 bytes from index 9", false},
      {"only a type",
       fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length: 26\r\n\r\n{{\"type\":\"extension_hello\"}}",
                   gates),
       "missing field `extensionId` at line 1 column 26", true},
      {"chunked without a length",
       fmt::format("POST /v1/hello HTTP/1.1\r\n{}Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                   gates),
       "EOF while parsing a value at line 1 column 0", true},
      {"browser outside the list",
       fmt::format("POST /v1/hello HTTP/1.1\r\n{}Content-Length: 20\r\n\r\n{{\"browser\":\"safari\"}}",
                   gates),
       "unknown variant `safari`, expected `chrome` or `edge` at line 1 column 20", true},
  };
  for (const auto& c : cases) {
    Answer a = parse_answer(exchange(c.request));
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.head;
    EXPECT_EQ(a.error(), c.error) << c.what;
    EXPECT_EQ(a.has_cors(), c.cors) << c.what;
  }
}

TEST_F(BridgeServer, MessageIdMustBeTheOrigins) {
  // Origin and id header agree here, and just the id inside the body differs. The mismatch is
  // reported before the missing credential, so the answer is 403 and not 401. It carries the CORS
  // block, unlike a mismatch in the header, since the body is read after the header gates.
  Answer a = post("/v1/hello", message("extension_hello", BrowserKind::Chrome, kOtherId));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "extension_id_mismatch");
  EXPECT_TRUE(a.has_cors());
}

TEST_F(BridgeServer, PeerClosingBeforeTheBlankLine) {
  RawClient c(port_);
  c.send(fmt::format("POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_));
  // Closes the sending side alone, so the bridge sees the end of input while the answer can still
  // be read.
  c.half_close();
  EXPECT_EQ(c.read_all(), exact(400, "Bad Request", R"({"error":"incomplete_request"})"));
}

TEST_F(BridgeServer, SilentPeerIsCutOffWithTheReceiveError) {
  // Time-outs are taken when the bridge starts, so the one from SetUp is stopped first. The
  // restart below picks a new port and updates port_.
  stop_bridge(state_);
  BridgeServerOptions o;
  o.head_timeout_ms = 300;
  o.body_timeout_ms = 300;
  start(o);
  // Sends nothing at all, so the limit on the head runs out.
  RawClient silent(port_);
  EXPECT_EQ(silent.read_all(),
            exact(400, "Bad Request", R"x({"error":"Resource temporarily unavailable (os error 11)"})x"));
  RawClient trickle(port_);
  // The head is complete and promises 100 bytes that do not come, so this time the limit on the
  // body runs out. Both cases report the system's text for a receive time-out, error 11 on Linux.
  trickle.send(head_for(port_, "POST", "/v1/hello", 100));
  EXPECT_EQ(trickle.read_all(),
            exact(400, "Bad Request", R"x({"error":"Resource temporarily unavailable (os error 11)"})x"));
}

// Many peers that connect and say nothing take no place a real request needs.
TEST_F(BridgeServer, TwoHundredSilentConnectionsDoNotStopARealClient) {
  std::vector<std::unique_ptr<RawClient>> silent;
  // The clients are kept in the vector so that their sockets stay open during the rounds below.
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<RawClient>(port_));
  for (int round = 0; round < 5; ++round) {
    Answer a = post("/v1/hello", message("extension_hello"));
    // A 401 counts as being served: the request was read in full and judged on its credential. A
    // full bridge would have answered something else or not at all.
    EXPECT_EQ(a.status, 401) << round;
    EXPECT_EQ(a.error(), "invalid_pairing_credential");
  }
}

// The credential travels in the body, so a body still coming holds no place: forty local
// connections trickling 512 KB bodies leave every paired hello served (before, they held all 32
// places and each hello was answered 503 "bridge_busy").
TEST_F(BridgeServer, FortyTricklingBodiesDoNotLockOutAPairedHello) {
  open_pairing_window(state_, BrowserKind::Chrome, ConnectionState::WaitingForPairing, "等待浏览器扩展自动连接");
  // Despite its name this holds the pairing request; the hello itself is built further down, once
  // the credential is known.
  const std::string hello_body = dump_json(message("pair_request"));
  Answer paired = parse_answer(exchange(head_for(port_, "POST", "/v1/pair", hello_body.size()) + hello_body));
  ASSERT_EQ(paired.status, 200) << paired.body;
  Json hello = message("extension_hello");
  hello["credential"] = paired.json["credential"];
  const std::string text = dump_json(hello);
  // Built once and sent in each round, so the test also relies on a credential staying valid over
  // repeated hellos.
  const std::string request = head_for(port_, "POST", "/v1/hello", text.size()) + text;

  std::vector<std::unique_ptr<RawClient>> trickling;
  for (int i = 0; i < 40; ++i) {
    trickling.push_back(std::make_unique<RawClient>(port_));
    // Each client announces the largest allowed body and sends eight bytes of it, which keeps the
    // bridge waiting without a reason to refuse.
    ASSERT_TRUE(trickling.back()->send(head_for(port_, "POST", "/v1/hello", 524'288) + "{\"type\":"));
  }
  // Ten hellos over a second while the bodies keep trickling: every one is served.
  for (int round = 0; round < 10; ++round) {
    // Ten rounds of 512 bytes add 5,120 to the first eight, far below the announced 524,288, so no
    // body completes during the test. The result is ignored because a trickling connection may be
    // cut off without harming what is tested.
    for (auto& t : trickling) (void)t->send(std::string(512, ' '));
    Answer a = parse_answer(exchange(request));
    EXPECT_EQ(a.status, 200) << round << " " << a.body;
    EXPECT_EQ(a.json.value("ok", false), true) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(BridgeServer, PortFallbackAndNoFreePort) {
  stop_bridge(state_);
  // The port just released is reused as the occupied one, so it must be noted after the bridge has
  // let go of it and before anything else starts.
  const uint16_t taken = port_;
  // Something else holds the first port.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  const uint16_t second = quillory::testing::free_loopback_port();
  BridgeServerOptions o;
  // Ports are tried in this order, so the occupied one has to come first for the fallback to be
  // exercised.
  o.ports = {taken, second};
  ASSERT_TRUE(start_bridge(state_, &shell_, config_path(), o));
  {
    // The bridge's runtime values are shared behind this mutex. The inner block releases it before
    // the next start_bridge call, which could otherwise wait on it forever.
    std::lock_guard lock(state_.runtime.mutex);
    EXPECT_EQ(state_.runtime.value.bridge_port, second);
    // Skipping an occupied port is not recorded as an error as long as a later one works.
    EXPECT_FALSE(state_.runtime.value.bridge_error);
  }
  // A second start while one runs changes nothing.
  BridgeServerOptions other;
  other.ports = {quillory::testing::free_loopback_port()};
  // The call reports success although its port is ignored; the running bridge keeps the second
  // port.
  ASSERT_TRUE(start_bridge(state_, &shell_, config_path(), other));
  {
    std::lock_guard lock(state_.runtime.mutex);
    EXPECT_EQ(state_.runtime.value.bridge_port, second);
  }
  // TearDown stops the same state again, so stopping a bridge that is not running has to be
  // harmless.
  stop_bridge(state_);

  // A separate state starts with no port and no error, so what is read below comes from the failed
  // start alone.
  BrowserExtensionManagerState fresh;
  BridgeServerOptions only_taken;
  only_taken.ports = {taken};
  auto refused = start_bridge(fresh, &shell_, config_path(), only_taken);
  ASSERT_FALSE(refused);
  // The message gives the first and last port of the list, which are the same number when a single
  // port was offered.
  EXPECT_EQ(refused.error().text(), fmt::format("无法在 127.0.0.1:{}-{} 启动浏览器扩展 bridge", taken, taken));
  std::lock_guard lock(fresh.runtime.mutex);
  // The failure is both returned and kept in the runtime state, with the same text, and no port is
  // left set.
  EXPECT_EQ(fresh.runtime.value.bridge_error, refused.error().text());
  EXPECT_FALSE(fresh.runtime.value.bridge_port);
  ::close(holder);
}

// Calls the reply writer directly, without a socket. Passing no origin leaves the CORS block out,
// which matches exact() without its last argument.
TEST(BridgeReplyBytes, ErrorTextsAndStatusesOfTheWriter) {
  EXPECT_EQ(bridge_response_bytes(426, std::nullopt,
                                  SortedJson{{"error", "extension_outdated"}, {"protocolVersion", 2}}),
            exact(426, "Upgrade Required", R"({"error":"extension_outdated","protocolVersion":2})"));
  EXPECT_EQ(bridge_response_bytes(500, std::nullopt, SortedJson{{"error", "x"}}),
            exact(500, "Internal Server Error", R"({"error":"x"})"));
  EXPECT_EQ(bridge_response_bytes(404, std::nullopt, SortedJson{{"error", "unknown_endpoint"}}),
            exact(404, "Not Found", R"({"error":"unknown_endpoint"})"));
}

// An empty result means valid text. Input that ends inside a character is "incomplete"; a wrong
// byte in the middle is "invalid", counted by the bytes that were still acceptable: e4 bd followed
// by z gives 2, and f0 9f 98 followed by z gives 3. A surrogate gives 1, because a0 may not follow
// ed, and c0 can never begin a character. The index is where the bad sequence starts, so "ab"
// before it gives 2.
TEST(BridgeUtf8, RustStyleMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", ""},
      {"\xe4\xbd\xa0", ""},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xe4\xbd", "incomplete utf-8 byte sequence from index 2"},
      {"\xe4\xbdz", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98z", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
  };
  // Failures print the expected message rather than the input, whose bytes may not be printable
  // text.
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_error(bytes), expected) << expected;
}

}  // namespace
}  // namespace quillory::browser_extension
