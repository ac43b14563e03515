// The HTTP/1.1 server core, driven by real sockets on loopback.
#include "http_server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/raw_client.h"
#include "testing/test_support.h"

namespace quillory::http {
namespace {

using Client = testing::RawClient;


// Content-Length is computed from the text, so head and body agree whatever a test passes in:
// "done" gives 4. The kept-alive tests depend on this, since there the end of an answer isn't
// marked by a close.
Response ok_text(std::string_view text) {
  return Response(make_head("HTTP/1.1 200 OK", {{"Content-Length", std::to_string(text.size())}}),
                  std::string(text));
}

// Gives null when the server can't start, after recording the error text as a test failure. EXPECT
// is used because gtest's ASSERT macros need a function returning void; callers therefore follow
// up with ASSERT_TRUE(server) before they touch the pointer.
std::unique_ptr<HttpServer> start(Options options, Handler handler) {
  auto server = HttpServer::start(std::move(options), std::move(handler));
  EXPECT_TRUE(server) << (server ? "" : server.error().text());
  return server ? std::move(*server) : nullptr;
}

// A gate the handler waits at (bounded), opened by the test.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Goes from false to true once and is not reset, so a handler that arrives after release()
  // passes straight through.
  bool open = false;
  // Counts arrivals and is not lowered when a waiter leaves, so it tells how many have reached the
  // gate so far, not how many stand there now.
  int waiting = 0;
  // Counts itself in before blocking and wakes the test, which may be sleeping in wait_for_waiting
  // on the same condition variable. The result of the timed wait is dropped on purpose: after 20
  // seconds the handler simply goes on, so a failed test can't hang the server's shutdown.
  void wait() {
    std::unique_lock lock(m);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
  }
  // True as soon as at least n callers have arrived, false after 20 seconds. Tests use it to be
  // sure handlers are really running before they take the next step.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= n; });
  }
  // notify_all is needed because several handlers, and possibly the test itself, share the one
  // condition variable.
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// Covers both directions of one exchange: what the handler sees of an untidy request, and that its
// raw answer is sent without being normalised.
TEST(HttpServer, ParsesTheRequestAndWritesTheAnswerByteForByte) {
  // What the handler captures by reference is declared before the server here and in the tests
  // below. Locals are destroyed in reverse order, so the server and its threads are gone before
  // the mutex and the vector are.
  std::mutex m;
  std::vector<Request> seen;
  auto server = start({}, [&](const Request& r) {
    std::lock_guard lock(m);
    seen.push_back(r);
    // Odd order, odd case, a reason phrase of its own: all of it reaches the peer unchanged.
    return Response("HTTP/1.1 299 Quite Fine\r\nzeta: 1\r\nAlpha:2\r\nContent-Length: 4\r\n\r\n", "body");
  });
  ASSERT_TRUE(server);
  Client c(server->port());
  // The length "+5" is accepted as 5, so the body is "hello" and the seven bytes of "IGNORED"
  // behind it belong to no body.
  ASSERT_TRUE(
      c.send("POST /a/b?x=1 HTTP/1.1\r\nHost: here\r\nX-Twice: first\r\nno colon line\r\n"
             "  x-twice :  second  \r\nContent-Length: +5\r\n\r\nhelloIGNORED"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 299 Quite Fine\r\nzeta: 1\r\nAlpha:2\r\nContent-Length: 4\r\n\r\nbody");

  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1u);
  const Request& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?x=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, "hello");
  // Host, both X-Twice lines and Content-Length make four. Repeated names are kept as separate
  // entries, while the line without a colon is dropped and doesn't spoil the request.
  EXPECT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.header("X-TWICE").value_or(""), "second");  // the last one counts
  EXPECT_EQ(r.header("host").value_or(""), "here");
  EXPECT_FALSE(r.header("missing"));
  EXPECT_TRUE(r.head.starts_with("POST /a/b?x=1 HTTP/1.1\r\n"));
  // The stored head includes the blank line that ends it, which is also how its size is measured
  // against max_head_bytes.
  EXPECT_TRUE(r.head.ends_with("+5\r\n\r\n"));
  EXPECT_TRUE(r.peer.loopback);
  EXPECT_EQ(r.peer.address, "127.0.0.1");
  EXPECT_EQ(r.local_port, server->port());
}

TEST(HttpServer, StreamsARegionOfAFileAfterTheHead) {
  testing::TempDir dir;
  std::string content;
  // The letters repeat every 26 bytes because 7 and 26 share no factor. An offset that is wrong by
  // anything but a multiple of 26 therefore changes the content; starting at 0 instead of 1000
  // would be noticed, as 1000 leaves a remainder of 12.
  for (int i = 0; i < 6 * 1024 * 1024 + 123; ++i) content += static_cast<char>('a' + (i * 7) % 26);
  testing::write_text(dir / "clip.bin", content);
  // The region leaves out 1000 bytes at each end: of 6291579 bytes, 6289579 are sent, starting at
  // 1000. Ignoring either the offset or the length gives a different answer.
  const uint64_t from = 1000, length = content.size() - 2000;
  auto server = start({}, [&](const Request&) {
    Response r(make_head("HTTP/1.1 206 Partial Content", {{"Content-Length", std::to_string(length)}}));
    r.file = FileBody{::open((dir / "clip.bin").c_str(), O_RDONLY | O_CLOEXEC), from, length};
    return r;
  });
  ASSERT_TRUE(server);
  Client c(server->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
  std::string answer = c.read_all();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 206 Partial Content\r\n"));
  // Compared inside EXPECT_TRUE, not with EXPECT_EQ, so that a mismatch doesn't print megabytes of
  // text. The larger bodies in later tests are compared in the same way.
  EXPECT_TRUE(answer.substr(answer.find("\r\n\r\n") + 4) == content.substr(from, length));
}

TEST(HttpServer, HeadDeadlineIsTotalNotPerRead) {
  std::mutex m;
  std::vector<FailureKind> failures;
  Options o;
  // Eight times the 50 ms gap between bytes, so a deadline that restarted at each read would not
  // run out while the loop is sending.
  o.head_timeout_ms = 400;
  o.on_failure = [&](const RequestFailure& f) {
    std::lock_guard lock(m);
    failures.push_back(f.kind);
    return default_failure_response(f);
  };
  auto server = start(o, [](const Request&) { return ok_text("x"); });
  ASSERT_TRUE(server);
  Client c(server->port());
  // A byte every 50 ms keeps each read short of any per-read time-out; the total one still ends it.
  bool closed = false;
  // The bound of 400 rounds ends the test after about 20 seconds if the server doesn't close. The
  // result of send is ignored because the server may close between two bytes, and closed_within
  // then reports it.
  for (int i = 0; i < 400 && !closed; ++i) {
    c.send("G");
    closed = c.closed_within(50);
  }
  EXPECT_TRUE(closed);
  std::lock_guard lock(m);
  // Comparing the whole vector also checks that the failure was reported once and not again while
  // the connection was being closed.
  EXPECT_EQ(failures, std::vector<FailureKind>{FailureKind::HeadTimeout});
}

// Each row is one request on a fresh connection to the same server. It must lead to exactly one
// reported failure of the given kind and to the given bytes, and the handler must not run for any
// of them.
TEST(HttpServer, FailuresOfHeadAndBodyTable) {
  struct Case {
    const char* what;
    std::string request;
    bool then_close;  // half-close after sending
    FailureKind kind;
    std::string answer;  // the default answer ("" = closed without one)
  };
  const std::string big(2000, 'a');
  const std::string bad_length =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
      "Connection: close\r\n\r\nbad Content-Length";
  // The limits are those set below: 1024 bytes of head and 4096 of body. The fixed text around the
  // X value takes 23 bytes, so 1002 letters make a head of 1025. 18446744073709551616 is 2 to the
  // power of 64, one more than 64 bits can hold. The length 4097 is refused from the head alone,
  // as no body byte is sent.
  const Case cases[] = {
      {"no blank line within the head limit", "GET /" + big, false, FailureKind::HeadTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 22\r\nConnection: close\r\n\r\nrequest head too large"},
      {"a head one byte over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(1024 - 23 + 1, 'b') + "\r\n\r\n", false,
       FailureKind::HeadTooLarge,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 22\r\nConnection: close\r\n\r\nrequest head too large"},
      {"letters as a length", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", false,
       FailureKind::BadContentLength, bad_length},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false,
       FailureKind::BadContentLength, bad_length},
      {"a length beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false,
       FailureKind::BadContentLength, bad_length},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       FailureKind::BadContentLength, bad_length},
      {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", false,
       FailureKind::BodyTooLarge,
       "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
       "Connection: close\r\n\r\nrequest body too large"},
      {"closed before the blank line", "GET / HTTP/1.1\r\n", true, FailureKind::ClosedBeforeHead, ""},
      {"closed inside the body", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true,
       FailureKind::ClosedInBody, ""},
      {"a body that never ends", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", false,
       FailureKind::BodyTimeout, ""},
  };
  std::mutex m;
  std::vector<FailureKind> failures;
  Options o;
  o.max_head_bytes = 1024;
  o.max_body_bytes = 4096;
  // Short because the last row has to wait it out: 3 of 9 promised bytes arrive, the connection
  // stays open, and nothing but this deadline can end it.
  o.body_timeout_ms = 300;
  o.on_failure = [&](const RequestFailure& f) {
    std::lock_guard lock(m);
    failures.push_back(f.kind);
    return default_failure_response(f);
  };
  std::atomic<int> handled{0};
  auto server = start(o, [&](const Request&) {
    ++handled;
    return ok_text("x");
  });
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    {
      // The inner block gives the mutex back before the request is sent. Holding it would block
      // on_failure, which takes the same mutex, and read_all would wait for an answer that can't
      // come.
      std::lock_guard lock(m);
      failures.clear();
    }
    Client client(server->port());
    ASSERT_TRUE(client.send(c.request)) << c.what;
    // Ends only the sending direction, so the server sees the end of the input while the client
    // can still read whatever is answered.
    if (c.then_close) client.half_close();
    EXPECT_EQ(client.read_all(), c.answer) << c.what;
    std::lock_guard lock(m);
    // Read after read_all has returned, so the check relies on on_failure having run before the
    // client sees the end of the connection.
    EXPECT_EQ(failures, std::vector<FailureKind>{c.kind}) << c.what;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(HttpServer, AHeadExactlyAtTheLimitIsServed) {
  Options o;
  o.max_head_bytes = 1024;
  auto server = start(o, [](const Request& r) { return ok_text(std::to_string(r.head.size())); });
  ASSERT_TRUE(server);
  Client c(server->port());
  // The other side of the limit tested above: 19 bytes up to the value, 1001 letters and the 4
  // bytes of the blank line make 1024. The handler answers with the head size it saw, which
  // confirms the sum.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nX: " + std::string(1024 - 23, 'b') + "\r\n\r\n"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n1024");
}

// Shows the order of the decisions on a connection: first the head must be complete, then admit
// decides, and only an admitted request is counted against max_connections.
TEST(HttpServer, TheCapCountsAdmittedRequestsOnly) {
  Gate gate;
  Options o;
  o.max_connections = 2;
  // Long enough that the unfinished connections don't time out during the test, because the last
  // line expects them to be open still.
  o.head_timeout_ms = 20000;
  // An empty optional lets the request in; a response is sent in place of the handler's answer.
  o.admit = [](const Request& r) -> std::optional<Response> {
    if (r.target.starts_with("/ok")) return std::nullopt;
    return Response(make_head("HTTP/1.1 403 Forbidden", {{"Content-Length", "2"}}), "no");
  };
  auto server = start(o, [&](const Request& r) {
    if (r.target == "/ok/wait") gate.wait();
    return ok_text("done");
  });
  ASSERT_TRUE(server);
  // Connections that never finish their head hold no place.
  std::vector<std::unique_ptr<Client>> idle;
  // Ten unfinished heads against a cap of two: if they counted, the two requests that follow could
  // not both be served.
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(idle.back()->send("GET /ok HTTP/1.1\r\nX: "));
  }
  Client a(server->port()), b(server->port());
  ASSERT_TRUE(a.send("GET /ok/wait HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(b.send("GET /ok/wait HTTP/1.1\r\n\r\n"));
  // Both places must be taken before the next client comes. Without this wait it could arrive
  // early and be served instead of getting the 503.
  ASSERT_TRUE(gate.wait_for_waiting(2));
  // Full: an admitted third is told so; a refused one is refused before it would count.
  Client busy(server->port());
  ASSERT_TRUE(busy.send("GET /ok HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(busy.read_all().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  Client refused(server->port());
  ASSERT_TRUE(refused.send("GET /nope HTTP/1.1\r\n\r\n"));
  // A 403 and not a 503, although the cap is still reached at this point, shows that admit is
  // asked before the cap is looked at.
  EXPECT_EQ(refused.read_all(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno");
  gate.release();
  EXPECT_EQ(a.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  EXPECT_EQ(b.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  // The places are free again.
  Client after(server->port());
  ASSERT_TRUE(after.send("GET /ok HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(after.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  for (auto& c : idle) EXPECT_TRUE(c->still_open());
}

TEST(HttpServer, ANewcomerPushesOutTheOldestUnfinishedHead) {
  Options o;
  // The four idle clients fill this limit exactly, so further connections can get in only at the
  // expense of an unfinished one.
  o.max_pending = 4;
  o.head_timeout_ms = 20000;
  auto server = start(o, [](const Request&) { return ok_text("hi"); });
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(idle.back()->send("GET / HTTP/1.1\r\n"));
    // Accepted in this order before the next one arrives.
    Client probe(server->port());
    // Reading the probe's answer proves that the server has got past the idle client that
    // connected just before it. This fixes the order of age that the last checks depend on.
    ASSERT_TRUE(probe.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(probe.read_all().empty());
  }
  Client fresh(server->port());
  ASSERT_TRUE(fresh.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(fresh.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  // Only the oldest goes. The other three must survive, so making room for a newcomer must not
  // clear out more than is needed.
  EXPECT_TRUE(idle[0]->closed_within(5000));
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->still_open()) << i;
}

TEST(HttpServer, KeepAliveServesRequestsInTurnWhenBothSidesWantIt) {
  std::atomic<int> count{0};
  auto server = start({}, [&](const Request& r) {
    // The running number in the answer shows that the requests were handled one after the other
    // and in the order they were sent, not merely that both were answered.
    Response answer = ok_text(r.target + " " + std::to_string(++count));
    // The handler's half of the decision. The request has the other half, and the connection stays
    // open only if both agree.
    answer.keep_alive = r.target != "/last";
    return answer;
  });
  ASSERT_TRUE(server);
  Client c(server->port());
  // Two requests in one send: the second waits in the buffer for the first answer.
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  // read_answer takes a single answer and leaves the connection usable; read_all is kept for the
  // cases where the server is expected to close.
  EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/a 1");
  EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/b 2");
  ASSERT_TRUE(c.send("POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz"));
  EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/c 3");
  ASSERT_TRUE(c.send("GET /last HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n/last 4");

  // The request decides too: "Connection: close", HTTP/1.0, or a transfer coding end it.
  for (std::string request : {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /x HTTP/1.0\r\n\r\n",
                              "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}) {
    Client once(server->port());
    ASSERT_TRUE(once.send(request));
    EXPECT_TRUE(once.read_all().starts_with("HTTP/1.1 200 OK\r\n")) << request;
  }
}

// Catches connections in three different states: one waiting for the rest of its head, one inside
// a handler and one stuck while writing. stop() has to end all three without relying on their
// time-outs.
TEST(HttpServer, StopClosesEveryConnectionAndWaitsForRunningHandlers) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  Options o;
  // Both time-outs are a minute, far beyond the five seconds allowed below, so a close seen there
  // is the work of stop() and not of a deadline.
  o.head_timeout_ms = 60000;
  o.write_timeout_ms = 60000;
  testing::TempDir dir;
  testing::write_text(dir / "big.bin", std::string(32 * 1024 * 1024, 'z'));
  auto server = start(o, [&](const Request& r) {
    if (r.target == "/big") {
      Response answer(make_head("HTTP/1.1 200 OK", {}));
      answer.file = FileBody{::open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC), 0, 32u << 20};
      return answer;
    }
    gate.wait();
    // Keeps the handler busy for a while after the gate opens. A stop() that didn't wait for it
    // would return with handler_done still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handler_done = true;
    return ok_text("late");
  });
  ASSERT_TRUE(server);
  const uint16_t port = server->port();
  Client idle(port), in_handler(port), stalled(port);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(in_handler.send("GET /wait HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(stalled.send("GET /big HTTP/1.1\r\n\r\n"));  // never read: the writes stall
  ASSERT_TRUE(gate.wait_for_waiting(1));
  // The gate has to be opened from another thread because stop() blocks this one until the handler
  // has finished. The 200 ms give stop() time to begin while the handler is still waiting.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.release();
  });
  server->stop();
  // Must come before the end of the test, since destroying a std::thread that is still joinable
  // terminates the program.
  opener.join();
  EXPECT_TRUE(handler_done);
  EXPECT_TRUE(server->ended());
  EXPECT_TRUE(idle.closed_within(5000));
  EXPECT_TRUE(in_handler.closed_within(5000));
  EXPECT_TRUE(stalled.closed_within(5000));
  Client late(port);
  EXPECT_FALSE(late.connected());
  server->stop();  // again: nothing happens
}

// Holds a loopback port with a listener.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  TakenPort() {
    // Zero-initialised, so the port is 0 and the system picks a free one at bind; getsockname
    // below then finds out which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  // Closing the listener frees the port, so the object has to live for as long as the port must
  // stay taken.
  ~TakenPort() { ::close(fd); }
};

// Ports are tried in the given order, each failure is reported with its port, and the first that
// binds is used. If none does, starting fails with an error that names them all.
TEST(HttpServer, TakesTheFirstPortThatBinds) {
  TakenPort first, second;
  const uint16_t free_port = testing::free_loopback_port();
  std::vector<uint16_t> refused;
  Options o;
  o.ports = {first.port, second.port, free_port};
  o.on_bind_failure = [&](uint16_t port, const std::string& error) {
    refused.push_back(port);
    EXPECT_EQ(error, "Address already in use");
  };
  auto server = start(o, [](const Request&) { return ok_text("here"); });
  ASSERT_TRUE(server);
  EXPECT_EQ(server->port(), free_port);
  // Read without a lock once start has returned. The order matters as well as the content: the two
  // taken ports are reported in the order they were listed.
  EXPECT_EQ(refused, (std::vector<uint16_t>{first.port, second.port}));
  Client c(free_port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere");

  Options none;
  none.ports = {first.port, second.port};
  // Calls HttpServer::start directly, since the helper above would count the expected error as a
  // test failure.
  auto failed = HttpServer::start(none, [](const Request&) { return ok_text(""); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), fmt::format("cannot listen on 127.0.0.1 (ports {}, {}): Address already in use",
                                        first.port, second.port));
}

// The server ends by itself in two ways: after its single answer, even if that answer came from
// on_failure, or when nobody connects within accept_timeout_ms.
TEST(HttpServer, OneRequestModeAnswersOnceThenEnds) {
  Options o;
  o.one_request = true;
  o.accept_timeout_ms = 30000;
  // A peer that sends nothing useful still gets the one answer.
  o.on_failure = [](const RequestFailure&) { return ok_text("manifest"); };
  auto server = start(o, [](const Request&) { return ok_text("manifest"); });
  ASSERT_TRUE(server);
  {
    Client c(server->port());
    ASSERT_TRUE(c.send("GET /anything HTTP/1.1\r\n"));
    // The head has no blank line yet, so closing the sending side turns it into a failure. The
    // failure answer uses up the one request, and the handler isn't needed for the server to end.
    c.half_close();
    EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nmanifest");
  }
  EXPECT_TRUE(server->wait_ms(10000));
  Client second(server->port());
  EXPECT_FALSE(second.connected());

  Options lonely;
  lonely.one_request = true;
  lonely.accept_timeout_ms = 200;
  auto idle = start(lonely, [](const Request&) { return ok_text("never"); });
  ASSERT_TRUE(idle);
  // Nobody connects, so the 200 ms accept time-out alone must end the server. The wait is much
  // longer to allow for a slow machine.
  EXPECT_TRUE(idle->wait_ms(10000));
  Client too_late(idle->port());
  EXPECT_FALSE(too_late.connected());
}

TEST(HttpServer, AHandlerMayStopItsOwnServer) {
  // The handler is created before the server exists and so reaches it through this pointer. It is
  // set before the client connects, so no request can find it null.
  HttpServer* self = nullptr;
  auto server = start({}, [&](const Request&) {
    // This runs on one of the server's own threads, and a thread that waited here for itself to
    // finish would never return.
    self->stop();  // begins the stop; the joining waits for the destructor
    return ok_text("bye");
  });
  ASSERT_TRUE(server);
  self = server.get();
  Client c(server->port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(c.read_all(), "");  // a stopping server answers no more
  EXPECT_TRUE(server->wait_ms(10000));
  // Runs the destructor while the test is still in progress, so a join that hangs shows up here.
  server.reset();
}

// What a handler saw of a spooled body, read back from its file.
std::string spooled_text(const Request& r) {
  if (!r.body_file) return "<memory:" + r.body + ">";
  std::string out(r.body_file->size, '\0');
  // pread starts at offset 0 wherever the file position was left by the writing. A short read
  // shortens the result and an error empties it, so either one fails the caller's comparison.
  ssize_t n = ::pread(r.body_file->fd, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST(HttpServer, LargeBodiesGoToAnUnnamedFileAndSmallOnesStayInMemory) {
  testing::TempDir dir;
  std::mutex m;
  std::vector<std::string> seen;
  Options o;
  o.spool_dir = (dir / "spool").string();  // made when first needed
  // The limit itself still counts as small: a body of 10 bytes stays in memory and one of 11 goes
  // to the file. The second and third requests test exactly these two sizes.
  o.spool_above_bytes = 10;
  o.max_body_bytes = 64u << 20;
  auto server = start(o, [&](const Request& r) {
    std::lock_guard lock(m);
    seen.push_back(spooled_text(r));
    Response answer = ok_text(r.body_file ? "file" : "memory");
    answer.keep_alive = true;
    return answer;
  });
  ASSERT_TRUE(server);
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) big += static_cast<char>('a' + (i * 13) % 26);
  // One connection carries all three requests, so the server must take exactly the promised number
  // of bytes for the file. One too many would eat into the head of the next request.
  Client c(server->port());
  // The large body's first bytes come with its head, and the next request follows right behind it.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
                     "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"));
  EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile");
  EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nmemory");
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 11\r\nConnection: close\r\n\r\n0123456789x"));
  EXPECT_EQ(c.read_all(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfile");
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0] == big);
  EXPECT_EQ(seen[1], "<memory:0123456789>");
  EXPECT_EQ(seen[2], "0123456789x");
  // Nothing is left behind in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spool"));
}

TEST(HttpServer, IdleAndWholeRequestDeadlines) {
  std::mutex m;
  std::vector<FailureKind> failures;
  Options o;
  o.idle_timeout_ms = 1500;
  o.request_timeout_ms = 3000;
  // Head and body time-outs are set to a minute to keep them out of the way; only the idle and the
  // whole-request deadline can run out here.
  o.head_timeout_ms = 60000;
  o.body_timeout_ms = 60000;
  o.on_failure = [&](const RequestFailure& f) {
    std::lock_guard lock(m);
    failures.push_back(f.kind);
    return default_failure_response(f);
  };
  auto server = start(o, [](const Request&) { return ok_text("x"); });
  ASSERT_TRUE(server);
  // Returns an empty optional if nothing was reported, so the comparison fails cleanly where
  // calling back() on an empty vector would be undefined behaviour.
  auto last_failure = [&] {
    std::lock_guard lock(m);
    return failures.empty() ? std::optional<FailureKind>{} : std::optional<FailureKind>(failures.back());
  };
  {
    // Silent after a part of the head: the idle deadline.
    Client c(server->port());
    ASSERT_TRUE(c.send("GET / HT"));
    EXPECT_TRUE(c.closed_within(10000));
    EXPECT_EQ(last_failure(), FailureKind::IdleTimeout);
  }
  {
    // A byte every 100 ms keeps the idle deadline away; the whole request's deadline, counted from
    // the head's start, still ends it in the body.
    Client c(server->port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 1000\r\n\r\n"));
    bool closed = false;
    // At most 300 bytes are sent of the 1000 promised, so the body can't complete and the
    // connection can end only through a deadline. With one byte about every 100 ms, the 3000 ms
    // run out after roughly 30.
    for (int i = 0; i < 300 && !closed; ++i) {
      c.send("b");
      closed = c.closed_within(100);
    }
    EXPECT_TRUE(closed);
    // The whole-request deadline has no kind of its own here: since it runs out while the body is
    // being read, it is reported as BodyTimeout.
    EXPECT_EQ(last_failure(), FailureKind::BodyTimeout);
  }
}

TEST(HttpServer, LenientLengthsCountAsZeroAndTheLastHeaderDecides) {
  Options o;
  o.lenient_content_length = true;
  auto server = start(o, [](const Request& r) { return ok_text("[" + r.body + "]"); });
  ASSERT_TRUE(server);
  // The client sends "hello" each time, so the answer shows how many bytes were taken as the body.
  // "5x" counts as 0 and not as 5, and of the lengths 1 and 3 the last gives "hel". Strict mode
  // refuses both of these inputs.
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: +5\r\n", "[hello]"},
      {"Content-Length: 5x\r\n", "[]"},
      {"Content-Length: -1\r\n", "[]"},
      {"Content-Length: 18446744073709551616\r\n", "[]"},
      {"Content-Length: 1\r\nContent-Length: 3\r\n", "[hel]"},
      {"", "[]"},
  };
  for (const auto& [headers, body] : cases) {
    Client c(server->port());
    ASSERT_TRUE(c.send("POST / HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\nhello"));
    std::string answer = c.read_all();
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), body) << headers;
  }
}

// Records what a tap saw.
struct RecordingTap : BodyTap {
  std::mutex m;
  std::string seen;
  int pieces = 0;
  void take(std::string_view bytes) override {
    std::lock_guard lock(m);
    seen.append(bytes);
    ++pieces;
  }
};

TEST(HttpServer, SpooledBodiesOfEverySizeArriveWholeAndInOrderAndTheTapSeesThemOnce) {
  testing::TempDir dir;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;  // file (or memory) content, tap content
  Options o;
  o.spool_dir = dir.path().string();
  o.spool_above_bytes = 100;
  o.max_body_bytes = 64u << 20;
  // Asked once per request, so each body gets its own recorder. Returning null leaves the body
  // without a tap.
  o.tap_body = [](const Request& r) -> std::shared_ptr<BodyTap> {
    if (r.target == "/untapped") return nullptr;
    return std::make_shared<RecordingTap>();
  };
  auto server = start(o, [&](const Request& r) {
    // A dynamic_cast of a null pointer gives null, so one test covers the request without a tap as
    // well.
    auto* tap = dynamic_cast<RecordingTap*>(r.body_tap.get());
    std::lock_guard lock(m);
    seen.emplace_back(spooled_text(r), tap ? tap->seen : "<untapped>");
    Response answer = ok_text("ok");
    answer.keep_alive = true;
    return answer;
  });
  ASSERT_TRUE(server);
  const size_t mib = 1u << 20;
  // 50 stays in memory and 101 is the smallest size that is spooled. The others lie just below, on
  // and just above 1 MiB, and at larger sizes with and without a remainder, where mistakes at
  // block edges would show.
  const size_t sizes[] = {50, 101, mib - 1, mib, mib + 1, 2 * mib, 3 * mib + 12345};
  Client c(server->port());
  std::vector<std::string> bodies;
  for (size_t size : sizes) {
    std::string body(size, '\0');
    // The pattern repeats every 251 bytes, a prime, so blocks of a power of two that were swapped
    // or sent twice don't line up with it. Adding the size makes bodies differ from their first
    // byte on.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + size) % 251);
    bodies.push_back(body);
  }
  // All in one stream, each head right behind the body before it.
  std::string stream;
  for (const auto& body : bodies)
    stream += "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // About 8 MiB go out in one stream, so sending has its own thread and the answers can be read
  // while it is still under way.
  std::thread sender([&] { c.send(stream); });
  for (size_t i = 0; i < bodies.size(); ++i)
    EXPECT_EQ(c.read_answer(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << i;
  sender.join();
  {
    Client once(server->port());
    ASSERT_TRUE(once.send("POST /untapped HTTP/1.1\r\nContent-Length: 200\r\nConnection: close\r\n\r\n" +
                          std::string(200, 'u')));
    EXPECT_TRUE(once.read_all().starts_with("HTTP/1.1 200 OK"));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), bodies.size() + 1);
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The small body stayed in memory, yet the next check expects its tap to have seen it too:
    // taps get bodies of either kind.
    const std::string expect_file = bodies[i].size() > 100 ? bodies[i] : "<memory:" + bodies[i] + ">";
    EXPECT_TRUE(seen[i].first == expect_file) << "body " << sizes[i];
    EXPECT_TRUE(seen[i].second == bodies[i]) << "tap " << sizes[i];
  }
  EXPECT_EQ(seen.back().second, "<untapped>");
}

// A tap that holds its first piece at a gate: the pool lags behind the socket.
struct GatedTap : RecordingTap {
  explicit GatedTap(Gate& g) : gate(g) {}
  Gate& gate;
  bool first = true;
  void take(std::string_view bytes) override {
    if (std::exchange(first, false)) gate.wait();
    RecordingTap::take(bytes);
  }
};

TEST(HttpServer, UploadsWhoseWritesLagFillTheRingAndStillArriveWholeAndInOrder) {
  testing::TempDir dir;
  Gate gate;
  std::mutex m;
  // Keyed by target because the three uploads may finish in any order.
  std::map<std::string, std::pair<std::string, std::string>> seen;  // target: file, tap
  Options o;
  o.spool_dir = dir.path().string();
  o.spool_above_bytes = 100;
  o.max_body_bytes = 64u << 20;
  o.handler_threads = 4;
  o.tap_body = [&gate](const Request&) -> std::shared_ptr<BodyTap> {
    return std::make_shared<GatedTap>(gate);
  };
  auto server = start(o, [&](const Request& r) {
    auto* tap = dynamic_cast<RecordingTap*>(r.body_tap.get());
    std::lock_guard lock(m);
    seen[r.target] = {spooled_text(r), tap ? tap->seen : "<untapped>"};
    return ok_text("ok");
  });
  ASSERT_TRUE(server);
  // Three at once, more pieces than the ring of one and the shared allowance hold together.
  constexpr int kUploads = 3;
  // 24 MiB for each upload, 72 MiB in all, while none of the taps has let its first piece through.
  const size_t size = 24u << 20;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i) {
    std::string body(size, '\0');
    // The term k / 4099 shifts the pattern by one every 4099 bytes, so pieces that changed places
    // are noticed even if they are a multiple of 251 apart. Adding i keeps the three uploads from
    // looking alike.
    for (size_t k = 0; k < size; ++k) body[k] = static_cast<char>((k * 131 + k / 4099 + i) % 251);
    bodies.push_back(std::move(body));
  }
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    senders.emplace_back([&, i] {
      clients[i]->send("POST /" + std::to_string(i) + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n" + bodies[i]);
    });
  }
  // Each tap waits at the gate once, so a count of three means that all three uploads are held up
  // at the same time.
  ASSERT_TRUE(gate.wait_for_waiting(kUploads));
  gate.release();
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_TRUE(clients[i]->read_all().starts_with("HTTP/1.1 200 OK")) << i;
    senders[i].join();
  }
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kUploads));
  for (int i = 0; i < kUploads; ++i) {
    const auto& [file, tapped] = seen["/" + std::to_string(i)];
    EXPECT_TRUE(file == bodies[i]) << "file " << i;
    EXPECT_TRUE(tapped == bodies[i]) << "tap " << i;
  }
}

TEST(HttpServer, ASpooledBodyThatTricklesArrivesWholeAndOneCutShortOrSilentNeverReachesTheHandler) {
  testing::TempDir dir;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> seen;  // file, tap
  std::vector<FailureKind> failures;
  Options o;
  o.spool_dir = dir.path().string();
  o.spool_above_bytes = 100;
  o.max_body_bytes = 64u << 20;
  // A hundred times the 5 ms pause used in the trickling upload, so that one isn't cut off, yet
  // short enough for the silent one at the end to run into it.
  o.idle_timeout_ms = 500;
  o.tap_body = [](const Request&) -> std::shared_ptr<BodyTap> { return std::make_shared<RecordingTap>(); };
  o.on_failure = [&](const RequestFailure& f) {
    std::lock_guard lock(m);
    failures.push_back(f.kind);
    return default_failure_response(f);
  };
  auto server = start(o, [&](const Request& r) {
    auto* tap = dynamic_cast<RecordingTap*>(r.body_tap.get());
    std::lock_guard lock(m);
    seen.emplace_back(spooled_text(r), tap ? tap->seen : "<untapped>");
    return ok_text("ok");
  });
  ASSERT_TRUE(server);
  auto body_of = [](size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 65537) % 253);
    return body;
  };
  auto head_of = [](size_t size) {
    return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  };
  {
    // Pieces of odd sizes with pauses between them: the socket runs dry inside a pipe, again and again.
    const std::string body = body_of((3u << 20) + 5);
    Client c(server->port());
    ASSERT_TRUE(c.send(head_of(body.size())));
    // The sizes run 1, 10, 37, 118 and so on, each three times the last plus 7. Twelve pieces add
    // up to 1195698 bytes, and the thirteenth is cut by substr to the 1950035 that remain of
    // 3145733.
    for (size_t at = 0, piece = 1; at < body.size(); at += piece, piece = piece * 3 + 7) {
      ASSERT_TRUE(c.send(std::string_view(body).substr(at, piece)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 200 OK"));
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].first == body);
    EXPECT_TRUE(seen[0].second == body);
  }
  // 2097155 of the 3145728 promised bytes, so spooling is well under way when the upload breaks
  // off.
  const std::string part = body_of(3u << 20).substr(0, (2u << 20) + 3);
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(head_of(3u << 20) + part));
    // The end of input in the middle of a body gives ClosedInBody. The next client sends the same
    // bytes but keeps its connection open, so there the idle deadline has to act.
    c.half_close();
    EXPECT_EQ(c.read_all(), "");
  }
  {
    Client c(server->port());
    ASSERT_TRUE(c.send(head_of(3u << 20) + part));
    EXPECT_TRUE(c.closed_within(10000));
  }
  std::lock_guard lock(m);
  // Still just the entry from the complete upload: neither broken one reached the handler.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(failures, (std::vector<FailureKind>{FailureKind::ClosedInBody, FailureKind::IdleTimeout}));
  // Abandoned uploads leave nothing behind in the spool folder either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HttpServer, ASpoolThatCannotBeMadeIsAFailureOfItsOwn) {
  testing::TempDir dir;
  testing::write_text(dir / "taken", "a file where the folder should be");
  std::mutex m;
  std::vector<std::pair<FailureKind, std::string>> failures;
  Options o;
  // A path below a regular file can't be created, and the system's error for that is "Not a
  // directory". The server starts all the same, because the folder is made only when a body first
  // needs it.
  o.spool_dir = (dir / "taken" / "spool").string();
  o.spool_above_bytes = 10;
  o.on_failure = [&](const RequestFailure& f) {
    std::lock_guard lock(m);
    failures.emplace_back(f.kind, f.detail);
    return default_failure_response(f);
  };
  std::atomic<int> handled{0};
  auto server = start(o, [&](const Request&) {
    ++handled;
    return ok_text("x");
  });
  ASSERT_TRUE(server);
  Client c(server->port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234567890123456789"));
  // The answer itself isn't checked. Reading to the end makes sure the server is done with the
  // request before the failures are looked at.
  c.read_all();
  std::lock_guard lock(m);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, FailureKind::SpoolFailed);
  EXPECT_EQ(failures[0].second, "Not a directory");
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace quillory::http
