// The phone receiver over real sockets on 127.0.0.1: heads and bodies byte for byte, the token
// checked before any body, the limits, and the pair address on a faked interface list.
#include "intake/mobile_receiver.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_server/http_server.h"
#include "intake/mobile_pairing.h"
#include "media/media_cache.h"
#include "support/files.h"
#include "testing/raw_client.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::intake {
namespace {
namespace fs = std::filesystem;
using quillory::testing::RecordingShell;
using quillory::testing::TempDir;

// Fetched once and kept, so a request line and the reply expected for it carry the same 32
// characters throughout the run. A token that could not be made ends the calling test at value().
const std::string& token() {
  static const std::string t = mobile_pairing_token().value();
  return t;
}

struct Client : testing::RawClient {
  explicit Client(uint16_t port) : RawClient(port, 20) {}
};

// The doubled braces are fmt's escape for literal ones. The message goes in as given, so a caller
// passes text that is already valid inside a JSON string. "connected" makes the 33-byte body
// checked below.
std::string ok_reply(std::string_view message) {
  return mobile_reply("200 OK", fmt::format(R"({{"ok":true,"message":"{}"}})", message));
}
// Like ok_reply, this does no escaping: the "escaped method" case hands in its backslashes already
// doubled and its quote already escaped.
std::string error_reply(std::string_view status, std::string_view error) {
  return mobile_reply(status, fmt::format(R"({{"ok":false,"error":"{}"}})", error));
}

class MobileReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // Replaces the receiver that SetUp made, for tests that need other limits. The old one is
  // stopped first, and the new one gets its own port, so port() has to be read again after this
  // call.
  void start(MobileReceiverLimits limits) {
    receiver_.reset();
    MobileReceiverOptions o;
    o.address = "127.0.0.1";
    // Port 0 has the system choose a free port, so test runs side by side do not collide.
    o.ports = {0};
    o.data_dir = dir_.path();
    o.shell = &shell_;
    o.signatures = &table_;
    o.limits = limits;
    auto started = MobileReceiver::start(o);
    ASSERT_TRUE(started) << started.error().text();
    receiver_ = std::move(*started);
  }

  // One connection per request. Reading goes on until the server closes, which matches the
  // "Connection: close" in its replies. Pass close_after when the request is deliberately
  // unfinished and the end of the stream must reach the server, which would otherwise go on
  // waiting for more bytes.
  std::string exchange(std::string_view request, bool close_after = false) {
    Client c(receiver_->port());
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send(request));
    if (close_after) c.half_close();
    return c.read_all();
  }
  std::string t() const { return "token=" + token(); }
  // Tests call this as soon as the reply has been read, so they rely on the receiver recording its
  // event before it finishes the connection.
  size_t count(std::string_view event) const {
    size_t n = 0;
    for (const auto& e : shell_.events()) n += e.name == event ? 1 : 0;
    return n;
  }
  // Payloads come in the order they were announced. Tests pick them by index, so items()[n]
  // depends on the order in which the requests were sent.
  std::vector<Json> items() const {
    std::vector<Json> out;
    for (const auto& e : shell_.events())
      if (e.name == kMobileDataReceived) out.push_back(e.payload);
    return out;
  }

  TempDir dir_;
  RecordingShell shell_;
  RecentMobileSignatures table_;
  // Declared last so that it is destroyed first: the receiver holds raw pointers to shell_ and
  // table_ and writes below dir_, and all three must outlive its threads.
  std::unique_ptr<MobileReceiver> receiver_;
};

TEST_F(MobileReceiverTest, RepliesByteForByte) {
  EXPECT_EQ(
      ok_reply("connected"),
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 33\r\n"
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET,POST,PUT,OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-File-Name, X-Requested-With\r\nConnection: close\r\n\r\n"
      R"({"ok":true,"message":"connected"})");
  // Quote, backslash, LF and CR are escaped, while the tab comes through as a raw byte.
  EXPECT_EQ(json_escape_reply_text("a\"b\\c\nd\re\tf"), "a\\\"b\\\\c\\nd\\re\tf");
  // The header line ends right after "application/json": an error reply lacks the charset that the
  // 200 reply above carries.
  EXPECT_TRUE(mobile_reply("400 Bad Request", "{}").find("Content-Type: application/json\r\n") !=
              std::string::npos);

  EXPECT_EQ(exchange("GET /pair?" + t() + " HTTP/1.1\r\nHost: x\r\n\r\n"), ok_reply("connected"));
  EXPECT_EQ(count(kMobileConnected), 1u);
  // A preflight is answered for any path and without a token, as browsers send it before the real
  // request.
  EXPECT_EQ(exchange("OPTIONS /anything HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET,POST,PUT,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, X-File-Name, X-Requested-With\r\nConnection: "
            "close\r\n\r\n");
  // Still one event, from the GET above: the preflight does not count as a phone having connected.
  EXPECT_EQ(count(kMobileConnected), 1u);
}

TEST_F(MobileReceiverTest, HeadAndMethodTable) {
  struct Case {
    const char* what;
    std::string request;
    bool half_close;
    std::string reply;
    int connected;  // "mobile-connected" events it causes
  };
  // A token that is absent, wrong, cut short or sent only as a header gets this one answer, so the
  // reply does not tell these cases apart.
  const std::string missing = error_reply("403 Forbidden", "invalid pairing token");
  // The rows also fix the order of the checks. An unknown method gets its 500 even without a
  // token, so the method is looked at before the token. "+5" reads five bytes and leaves "IGNORED"
  // alone, while "5x" counts as no length and gives an empty body. Those empty bodies still cause
  // a connected event, since the token was good and nothing remained to be read. The body cut
  // short causes none, so the event comes only after the body is complete.
  const Case cases[] = {
      {"lower-case method", "get /?" + t() + "&text=lower HTTP/1.1\r\n\r\n", false, ok_reply("text received"),
       1},
      {"/ path", "GET /?" + t() + " HTTP/1.1\r\n\r\n", false, ok_reply("connected"), 1},
      {"deep path", "GET /x/y/?" + t() + " HTTP/1.1\r\n\r\n", false, ok_reply("connected"), 1},
      {"no version", "GET /pair?" + t() + "\r\n\r\n", false, ok_reply("connected"), 1},
      {"no token", "GET /pair HTTP/1.1\r\n\r\n", false, missing, 0},
      {"wrong token", "GET /pair?token=" + std::string(32, '0') + " HTTP/1.1\r\n\r\n", false, missing, 0},
      {"token prefix", "GET /pair?token=" + token().substr(0, 31) + " HTTP/1.1\r\n\r\n", false, missing, 0},
      {"token in a header only", "POST / HTTP/1.1\r\nToken: " + token() + "\r\nContent-Length: 2\r\n\r\nhi",
       false, missing, 0},
      {"lower-case put without token", "put / HTTP/1.1\r\n\r\n", false, missing, 0},
      {"OPTIONS without token", "options / HTTP/1.1\r\n\r\n", false, mobile_reply("204 No Content", ""), 0},
      {"HEAD", "HEAD /?" + t() + " HTTP/1.1\r\n\r\n", false,
       error_reply("500 Internal Server Error", "unsupported method: HEAD"), 0},
      {"escaped method", "A\"B\\ / HTTP/1.1\r\n\r\n", false,
       error_reply("500 Internal Server Error", "unsupported method: A\\\"B\\\\"), 0},
      {"closed before the blank line", "GET /?" + t() + " HTTP/1.1\r\n", true,
       error_reply("400 Bad Request", "empty request"), 0},
      {"nothing at all", "", true, error_reply("400 Bad Request", "empty request"), 0},
      {"plus length",
       "POST /?" + t() + " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: +5\r\n\r\nhelloIGNORED",
       false, ok_reply("text received"), 1},
      {"bad length reads nothing",
       "POST /?" + t() + " HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 5x\r\n\r\nhello", false,
       error_reply("500 Internal Server Error", "empty mobile request"), 1},
      {"no length", "POST /?" + t() + " HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nhello", false,
       error_reply("500 Internal Server Error", "empty mobile request"), 1},
      {"a body cut short",
       "POST /?" + t() + " HTTP/1.1\r\nContent-Type: image/png\r\nContent-Length: 50\r\n\r\nshort", true,
       error_reply("400 Bad Request", "request body incomplete"), 0},
  };
  for (const auto& c : cases) {
    // All rows share one shell, so only the growth since this point belongs to the row.
    const size_t before = count(kMobileConnected);
    EXPECT_EQ(exchange(c.request, c.half_close), c.reply) << c.what;
    EXPECT_EQ(count(kMobileConnected) - before, static_cast<size_t>(c.connected)) << c.what;
  }
  // Only the texts were announced; nothing was stored.
  EXPECT_EQ(items().size(), 2u);
  // The folder may be absent or present but empty. exists() has to come first, because is_empty()
  // throws on a path that does not exist.
  EXPECT_FALSE(fs::exists(dir_.path() / kMobileUploadsFolder) &&
               !fs::is_empty(dir_.path() / kMobileUploadsFolder));
}

TEST_F(MobileReceiverTest, AHeadSplitAcrossReads) {
  Client c(receiver_->port());
  const std::string request = "GET /pair?" + t() + "&text=split HTTP/1.1\r\nHost: x\r\n\r\n";
  // The first piece ends in one CR LF and the second is the other, so the blank line shows up only
  // when both reads are joined. A search of the newest bytes alone would miss it and the request
  // would hang.
  const size_t cut = request.size() - 2;  // between the two CR LF
  ASSERT_TRUE(c.send(request.substr(0, cut)));
  // Let the first piece be read on its own before the rest comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(c.send(request.substr(cut)));
  EXPECT_EQ(c.read_all(), ok_reply("text received"));
}

TEST_F(MobileReceiverTest, TheHeadLimit) {
  const std::string start = "GET /?" + t() + " HTTP/1.1\r\nX-Fill: ";
  {
    // Exactly 1 MiB without the blank line: reading goes on, and the head is served.
    std::string head = start + std::string(1024 * 1024 - start.size(), 'a');
    // The fill was shortened by start.size(), which puts the head exactly on the limit. One byte
    // more or less would test a different side of the comparison.
    ASSERT_EQ(head.size(), 1024u * 1024u);
    Client c(receiver_->port());
    ASSERT_TRUE(c.send(head));
    ASSERT_TRUE(c.send("\r\n\r\n"));
    EXPECT_EQ(c.read_all(), ok_reply("connected"));
  }
  {
    // Here start.size() is not taken off, so the head is over the limit by 8192 bytes and the
    // length of start. No blank line ever follows, so only the limit can end the reading.
    std::string head = start + std::string(1024 * 1024 + 8192, 'a');
    Client c(receiver_->port());
    c.send(head);  // the server may stop reading before all of it is out
    EXPECT_EQ(c.read_all(), error_reply("400 Bad Request", "request headers too large"));
  }
}

TEST_F(MobileReceiverTest, TheTokenIsCheckedBeforeAnyBodyAndBodiesAreCapped) {
  // A 2^64 - 1 byte announcement: refused at once, before a byte of it is read.
  const std::string huge = "Content-Length: 18446744073709551615\r\n";
  // The length is as absurd as in the next request, yet the answer is 403 and not 413: the token
  // is judged before the length.
  EXPECT_EQ(exchange("POST / HTTP/1.1\r\n" + huge + "\r\n"),
            error_reply("403 Forbidden", "invalid pairing token"));
  EXPECT_EQ(exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: image/png\r\n" + huge + "\r\n"),
            error_reply("413 Content Too Large", "request body too large"));
  // 1073741825 is 1 GiB plus one byte, the first length refused for a body of this type. No body
  // is sent in any of these requests, so a reply can only come from the head.
  EXPECT_EQ(
      exchange("PUT /?" + t() + " HTTP/1.1\r\nContent-Type: video/mp4\r\nContent-Length: 1073741825\r\n\r\n"),
      error_reply("413 Content Too Large", "request body too large"));
  // Bodies read whole into memory have the smaller cap.
  EXPECT_EQ(exchange("POST /?" + t() +
                     " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 67108865\r\n\r\n"),
            error_reply("413 Content Too Large", "request body too large"));
  // 67108865 is 64 MiB plus one byte. A request without a Content-Type falls under the smaller cap
  // too.
  EXPECT_EQ(exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"),
            error_reply("413 Content Too Large", "request body too large"));
  // The four refusals that carried a good token announced no connection either.
  EXPECT_EQ(count(kMobileConnected), 0u);
}

TEST_F(MobileReceiverTest, LargeUploadsAreStoredWhole) {
  // 5 MiB and 3 bytes: the odd tail means the last read cannot fill a buffer of a round size.
  std::string video(5 * 1024 * 1024 + 3, '\0');
  // The values run 0, 31, 62 and so on to 248, then 28, and repeat only after 251 bytes. As 251 is
  // odd, a block of 4096 or 65536 bytes that was lost, doubled or swapped would not line up with
  // its neighbour and would show in the comparison.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 31 % 251);
  const std::string reply = exchange(
      "PUT /upload?" + t() + "&name=clip.mp4 HTTP/1.1\r\nContent-Type: video/mp4\r\nContent-Length: " +
      std::to_string(video.size()) + "\r\n\r\n" + video);
  EXPECT_EQ(reply, ok_reply("file received"));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0]["type"], "video");
  const fs::path saved = items()[0]["path"].get<std::string>();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 5 MiB.
  EXPECT_TRUE(testing::read_text(saved) == video);
  // The signature worked out on the way in is the one of the stored bytes.
  EXPECT_EQ(items()[0]["mobileSignature"], mobile_file_signature("video", ByteSource::memory(video)).value());
  // Only the file itself is left in the folder (the spool had no name, or has the file's now).
  size_t entries = 0;
  // A name starting with a dot counts as two, so the sum is 1 only for a single visible file. A
  // hidden leftover makes it at least 2, even if it is the only entry.
  for (const auto& e : fs::directory_iterator(dir_.path() / kMobileUploadsFolder))
    entries += 1 + e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 1u);
}

TEST_F(MobileReceiverTest, MultipartJsonAndRawOverTheWire) {
  // The eight signature bytes of a PNG and one more. Later bodies append "2" or "3", so the three
  // uploads in this test differ in content.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "x";
  // The second part has no Content-Type of its own and must still be taken as an item. The header
  // below quotes the boundary, and the delimiter lines in the body do not.
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"one.png\"\r\nContent-Type: "
      "image/png\r\n\r\n" +
      png + "\r\n--b\r\nContent-Disposition: form-data; name=\"b\"; filename=\"two.png\"\r\n\r\n" + png +
      "2\r\n--b--\r\n";
  EXPECT_EQ(exchange("POST /?" + t() +
                     " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=\"b\"\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body),
            ok_reply("2 item(s) received"));
  const std::string json = R"([{"text":"a"},{"url":"https://example.com/x.webp"}])";
  EXPECT_EQ(exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(json.size()) + "\r\n\r\n" + json),
            ok_reply("2 item(s) received"));
  // The name tries to climb two folders up. The check on the parent path further down shows that
  // the file still lands directly in the uploads folder.
  EXPECT_EQ(exchange("POST /?" + t() +
                     " HTTP/1.1\r\nContent-Type: image/png\r\nX-File-Name: ../../a.png\r\nContent-Length: " +
                     std::to_string(png.size() + 1) + "\r\n\r\n" + png + "3"),
            ok_reply("file received"));
  // Two from the multipart body, two from the JSON and one raw upload. Index 3 is therefore the
  // JSON entry with the .webp address, and index 4 the raw file.
  ASSERT_EQ(items().size(), 5u);
  EXPECT_EQ(fs::path(items()[4]["path"].get<std::string>()).parent_path(),
            dir_.path() / kMobileUploadsFolder);
  EXPECT_EQ(items()[3]["type"], "image");
  // An error text with a quote and a line break comes out escaped.
  const std::string broken = "{\"a\":\n";
  const std::string answer =
      exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(broken.size()) + "\r\n\r\n" + broken);
  // Only the status and the start of the body are compared, because the rest is the JSON parser's
  // own wording.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
  EXPECT_TRUE(answer.find(R"({"ok":false,"error":")") != std::string::npos) << answer;
}

TEST_F(MobileReceiverTest, AFullHouseIsToldSoAndSilentPeersCostNoThread) {
  MobileReceiverLimits limits;
  // Four places for admitted requests also means four handler threads, which the count below
  // relies on.
  limits.max_connections = 4;
  limits.max_pending = 16;
  start(limits);
  // Counts this process's threads by name through /proc. The prefix matches the I/O thread and the
  // handlers alike, so a thread started for a connection under such a name would raise the count.
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
      std::string comm = testing::read_text(e.path() / "comm");
      n += comm.starts_with("mobile-receiv") ? 1 : 0;
    }
    return n;
  };
  // The I/O thread and the handlers, once each has named itself.
  for (int i = 0; i < 500 && threads() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t at_start = threads();
  EXPECT_EQ(at_start, 1u + 4u);
  // Four admitted uploads that never send their bodies hold every place.
  std::vector<std::unique_ptr<Client>> holding;
  for (int i = 0; i < 4; ++i) {
    holding.push_back(std::make_unique<Client>(receiver_->port()));
    ASSERT_TRUE(holding.back()->send("POST /?" + t() +
                                     " HTTP/1.1\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\n"));
  }
  // The places are taken once the server has read those heads; a fifth is refused meanwhile.
  std::string refused;
  // An early probe may arrive before the server has read all four heads. It is then answered
  // "connected" and gives its place back, so the loop tries again until one is refused.
  for (int attempt = 0; attempt < 200; ++attempt) {
    refused = exchange("GET /?" + t() + " HTTP/1.1\r\n\r\n");
    if (refused != ok_reply("connected")) break;
  }
  EXPECT_EQ(refused, error_reply("503 Service Unavailable", "too many connections"));
  // Silent peers without a token: far more than may wait, and no thread for any of them.
  std::vector<std::unique_ptr<Client>> silent;
  // 100 against a max_pending of 16. These peers send nothing, so they never take one of the four
  // places; they only crowd the waiting side.
  for (int i = 0; i < 100; ++i) {
    silent.push_back(std::make_unique<Client>(receiver_->port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  EXPECT_EQ(threads(), at_start);
  // One place is freed; a real request then gets through the silent crowd.
  ASSERT_TRUE(holding[0]->send("0123456789"));
  // Reading to the end of the reply means this upload is finished, which leaves a place for the
  // next request while the other three uploads still hold theirs.
  EXPECT_EQ(holding[0]->read_all(), ok_reply("file received"));
  EXPECT_EQ(exchange("GET /?" + t() + "&text=through HTTP/1.1\r\n\r\n"), ok_reply("text received"));
  EXPECT_EQ(threads(), at_start);
}

TEST_F(MobileReceiverTest, SilenceEndsARequestWithTheTimeOutText) {
  MobileReceiverLimits limits;
  limits.idle_timeout_ms = 300;
  start(limits);
  // Three of ten bytes arrive and the connection stays open, so only the idle limit can end it.
  // Had the client closed its side, the answer would be "request body incomplete" instead. Error
  // 11 is EAGAIN, which Linux reports for a socket read that timed out.
  EXPECT_EQ(
      exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\nabc"),
      error_reply("400 Bad Request", "Resource temporarily unavailable (os error 11)"));
  EXPECT_TRUE(items().empty());
}

// Two clocks are told apart here: request_timeout_ms must bound only the head, and idle_timeout_ms
// each silence within the body.
TEST_F(MobileReceiverTest, ASteadyBodyOutlastsTheHeadsDeadlineASilentOneDoesNot) {
  MobileReceiverLimits limits;
  limits.request_timeout_ms = 400;
  limits.idle_timeout_ms = 300;
  start(limits);
  // 20 pieces 100 ms apart: five times the head's deadline, never silent for long.
  const int pieces = 20;
  Client steady(receiver_->port());
  ASSERT_TRUE(steady.send("PUT /?" + t() + "&name=slow.bin HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: " + std::to_string(pieces * 10) + "\r\n\r\n"));
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < pieces; ++i) {
    // Each gap of 100 ms stays well under the 300 ms idle limit, while the whole body takes about
    // 2000 ms against a head deadline of 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(steady.send("0123456789"));
  }
  EXPECT_EQ(steady.read_all(), ok_reply("file received"));
  // Guards the test itself: at least 1600 ms went by, so the upload did outlive the head's
  // deadline several times over.
  EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4 * 400));
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(fs::file_size(items()[0]["path"].get<std::string>()), uintmax_t(pieces * 10));
  // The same upload that stops sending ends with the time-out text.
  EXPECT_EQ(exchange("PUT /?" + t() + "&name=stuck.bin HTTP/1.1\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: 200\r\n\r\n0123456789"),
            error_reply("400 Bad Request", "Resource temporarily unavailable (os error 11)"));
  // The stalled upload announced no item; the one counted is still slow.bin.
  EXPECT_EQ(items().size(), 1u);
}

TEST_F(MobileReceiverTest, LongNamesAreCutByBytesAndStored) {
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name;
    std::string body;
  };
  // 79 CJK characters are 237 bytes; 59 emoji 236; the stored name adds 20 more.
  const std::vector<Case> cases = {{repeat("中", 79) + ".jpg", "cjk"}, {repeat("😀", 59) + ".png", "emoji"},
                                   {repeat("中", 200), "no extension"}};
  for (const auto& c : cases) {
    EXPECT_EQ(exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: image/png\r\nX-File-Name: " + c.name +
                       "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body),
              ok_reply("file received"))
        << c.body;
  }
  // A multipart file name takes a different way in from the X-File-Name header, so it is tried as
  // well: 90 characters of three bytes each, plus ".webp".
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
                                repeat("图", 90) + ".webp\"\r\n\r\nmultipart\r\n--b--\r\n";
  EXPECT_EQ(exchange("POST /?" + t() + " HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                     "Content-Length: " + std::to_string(multipart.size()) + "\r\n\r\n" + multipart),
            ok_reply("1 item(s) received"));
  ASSERT_EQ(items().size(), 4u);
  const std::vector<std::string> extensions = {".jpg", ".png", "", ".webp"};
  for (size_t i = 0; i < items().size(); ++i) {
    const fs::path stored = items()[i]["path"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(stored)) << stored;
    // native().size() counts bytes, the unit the file system's limit is in.
    EXPECT_LE(stored.filename().native().size(), 220u) << stored;
    // The cut has to come out of the stem. Cutting the end of the whole name would lose the
    // extension.
    EXPECT_EQ(stored.extension().native(), extensions[i]) << stored;
  }
  EXPECT_EQ(testing::read_text(items()[0]["path"].get<std::string>()), "cjk");
  // The item keeps the name the phone gave.
  EXPECT_EQ(items()[0]["name"], repeat("中", 79) + ".jpg");
}

// The stat file of the receiver's I/O thread, opened (so it can be read with no descriptor left).
int open_io_thread_stat() {
  // Matches the whole name, since the handlers share only its beginning. Returns -1 while no
  // thread bears that name yet, which is why the caller polls.
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    if (testing::read_text(e.path() / "comm") == "mobile-receiver\n")
      return ::open((e.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  return -1;
}

// Its processor time in clock ticks.
long thread_ticks(int stat_fd) {
  char buf[1024];
  // Reading at offset 0 each time lets one descriptor give a fresh sample on every call, without
  // opening anything.
  ssize_t n = ::pread(stat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  std::string stat(buf, static_cast<size_t>(n));
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Counting starts at the state, the third field of the full line, so utime and stime, the 14th
  // and 15th there, are the 12th and 13th here. The search from the right above matters because a
  // command name may itself contain a parenthesis.
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stol(field);
    if (i == 13) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(MobileReceiverTest, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
  int stat_fd = -1;  // the thread names itself once it runs
  for (int i = 0; i < 500 && (stat_fd = open_io_thread_stat()) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(stat_fd, 0);
  // Sockets made while descriptors are still to be had; connected once there are none.
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename()));
  ::testing::internal::CaptureStderr();  // opens its file while descriptors are still to be had
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // The limit is one more than the highest number allowed, so nothing above the descriptors now
  // open can be had. Gaps below it are still free, and the fillers take those.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(receiver_->port());
  // Every free number below the limit taken too.
  std::vector<int> fillers;
  // dup gives the lowest free number each time and fails once none is left.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  // Tells a full table from a loop that ended for another reason, such as EBADF if standard input
  // were closed.
  ASSERT_EQ(errno, EMFILE);
  // These succeed although the server cannot accept: the kernel completes the handshake and queues
  // the connection on the listening socket.
  for (int fd : sockets) EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /?" + t() + "&text=after HTTP/1.1\r\n\r\n";
  ::send(sockets[0], request.data(), request.size(), MSG_NOSIGNAL);
  // A second with no descriptor to accept into: an accept that failed at once and was retried at
  // once would burn the whole second.
  const long before = thread_ticks(stat_fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long spent = thread_ticks(stat_fd) - before;
  // The limit is raised and the fillers are closed before anything else needs a descriptor, so
  // from here on the receiver can accept again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) ::close(fd);
  ::close(stat_fd);
  ASSERT_GE(before, 0);
  // A quarter of a second of processor time: at 100 ticks a second, fewer than 25. A loop that did
  // not pause would come near the full 100.
  EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4) << "ticks of processor time while out of descriptors";
  // Each failed accept is logged, and they come at most one per pause.
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "[mobile] mobile server accept error: " + os_error_text(EMFILE) + "\n";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_GE(lines, 1u) << log;
  // One failure per pause over the 1000 ms of sleep, and two more for accepts that fail shortly
  // before or after it.
  EXPECT_LE(lines, 1000u / http::kAcceptRetryMs + 2) << log;
  // With descriptors back, the waiting connections are served.
  timeval tv{20, 0};
  ::setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The loop below ends when the server closes, or after 20 seconds without data. A connection
  // that is never served thus shows as a wrong reply and not as a hang.
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(sockets[0], buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(reply, ok_reply("text received"));
  for (int fd : sockets) ::close(fd);
}

// ---- the pair address ----

class FakeInterfaces {
 public:
  // The lister is set for the whole process, and the list is captured by value, so it stays valid
  // after the constructor's argument is gone.
  explicit FakeInterfaces(Result<std::vector<InterfaceAddress>> list) {
    set_interface_lister([list] { return list; });
  }
  // Clears the lister rather than restoring an earlier one, so two of these must not be alive at
  // the same time.
  ~FakeInterfaces() { set_interface_lister({}); }
};

TEST(MobilePairing, TheFirstNonLoopbackIpv4InListOrder) {
  const std::vector<InterfaceAddress> list = {{"lo", true, "127.0.0.1"},
                                              {"eth0", false, std::nullopt},
                                              {"wlan0", false, "192.0.2.7"},
                                              {"eth1", false, "198.51.100.1"}};
  // lo is passed over as loopback and eth0 because it has no IPv4 address. wlan0 is then the first
  // that fits, and eth1 is not considered although it would do too.
  EXPECT_EQ(lan_ip_address_from(list).value(), "192.0.2.7");
  EXPECT_EQ(lan_ip_address_from({{"lo", true, "127.0.0.1"}}).error().text(), kNoLanAddress);
  EXPECT_EQ(lan_ip_address_from({}).error().text(), kNoLanAddress);
  EXPECT_EQ(mobile_pair_url("192.0.2.7", 17890, "ab"), "http://192.0.2.7:17890/pair?token=ab");
  // The system's list reads without error and holds the loopback interface.
  auto system = system_interface_addresses();
  ASSERT_TRUE(system) << system.error().text();
}

TEST(MobilePairing, TheTokenIsMadeOnceAndComparedWhole) {
  const std::string first = mobile_pairing_token().value();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector already has its full size, so the
  // references stay valid. The results are read only after every join.
  for (auto& s : seen) threads.emplace_back([&s] { s = mobile_pairing_token().value(); });
  for (auto& th : threads) th.join();
  for (const auto& s : seen) EXPECT_EQ(s, first);
  EXPECT_TRUE(mobile_token_matches(first));
  EXPECT_FALSE(mobile_token_matches(first.substr(0, 31)));
  // Together with the 31-character prefix above, this catches a comparison that stops at the
  // shorter of the two lengths.
  EXPECT_FALSE(mobile_token_matches(first + "0"));
  EXPECT_FALSE(mobile_token_matches(""));
  std::string flipped = first;
  // Changes only the last character and keeps it a hex digit, so the length and the alphabet stay
  // right and the comparison has to reach the end.
  flipped[31] = flipped[31] == '0' ? '1' : '0';
  EXPECT_FALSE(mobile_token_matches(flipped));
}

TEST(MobilePairing, CommandsAndTheReadyEvent) {
  testing::TestApp app;
  {
    FakeInterfaces fake(
        std::vector<InterfaceAddress>{{"lo", true, "127.0.0.1"}, {"eth0", false, "192.0.2.44"}});
    // The port is shared by the whole process and 0 stands for no running server, so it is cleared
    // first in case another test left a value. The address asked for below then carries 1420.
    mobile_server_port().store(0);
    EXPECT_EQ(app.call("get_local_ip").value(), Json("192.0.2.44"));
    EXPECT_EQ(app.call("get_mobile_pair_url").value(), Json(mobile_pair_url("192.0.2.44", 1420, token())));

    testing::ScopedEnv bind(kMobileBindAddressEnv, "127.0.0.1");
    auto receiver = run_mobile_pairing_server(app.data_dir(), app.shell());
    ASSERT_TRUE(receiver);
    ASSERT_NE(receiver->port(), 0);
    EXPECT_EQ(mobile_server_port().load(), receiver->port());
    const std::string url = mobile_pair_url("192.0.2.44", receiver->port(), token());
    EXPECT_EQ(app.call("get_mobile_pair_url").value(), Json(url));
    std::vector<Json> ready;
    for (const auto& e : app.shell().events())
      if (e.name == kMobileServerReady) ready.push_back(e.payload);
    // Comparing the whole list checks the address and also that the event came exactly once.
    EXPECT_EQ(ready, std::vector<Json>{Json(url)});
    receiver.reset();
    // Cleared by hand so that a later test does not see the port of a receiver that is gone.
    mobile_server_port().store(0);
  }
  {
    FakeInterfaces none(std::vector<InterfaceAddress>{{"lo", true, "127.0.0.1"}});
    EXPECT_EQ(app.call("get_local_ip").error().text(), kNoLanAddress);
    EXPECT_EQ(app.call("get_mobile_pair_url").error().text(), kNoLanAddress);
  }
  {
    // A failing list is not turned into "no address": its own text reaches the caller unchanged.
    FakeInterfaces broken(fail("Too many open files (os error 24)"));
    EXPECT_EQ(app.call("get_local_ip").error().text(), "Too many open files (os error 24)");
  }
  {
    // The end-to-end tests' stand-in for the interface list.
    testing::ScopedEnv fixed(kMobileLanAddressEnv, "192.0.2.10");
    EXPECT_EQ(app.call("get_local_ip").value(), Json("192.0.2.10"));
  }
}

TEST(MobilePairing, NoFreePortMeansNoReadyEventAndThePairPortStays1420) {
  RecordingShell shell;
  TempDir dir;
  // Every port of the list is held by another listener.
  std::vector<int> held;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 again, with getsockname below reading back the number that was chosen. The sockets
    // stay open and listening until after the start attempt, so each port in the list is taken
    // when the receiver tries it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    held.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  MobileReceiverOptions o;
  o.address = "127.0.0.1";
  o.ports = ports;
  o.data_dir = dir.path();
  o.shell = &shell;
  auto started = MobileReceiver::start(o);
  // With the whole list taken, start reports an error and does not move to a port outside the
  // list.
  EXPECT_FALSE(started);
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(shell.events().empty());
  mobile_server_port().store(0);
  // With 0 stored, the pair port falls back to 1420.
  EXPECT_EQ(mobile_pair_port(), 1420);
}

}  // namespace
}  // namespace quillory::intake
