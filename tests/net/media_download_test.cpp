/*
 * Runs media downloads against loopback servers and judges them by the returned value or error
 * text, by what lies at the target path and by how many requests a server saw. media_routes plays
 * the origin, while fake_proxy answers in the origin's place, so the body left on disk tells which
 * road was taken. The fixture serves the same routes over HTTP and HTTPS beside one working and
 * one failing proxy. Tests enter through direct, which uses a client built for direct downloads,
 * or through fallback, which may try both the proxy and the direct road.
 */
#include "net/media_download.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "net_fixture.h"

namespace quillory::testing {
namespace {

using namespace net;
namespace fs = std::filesystem;

// 200 MiB, a whole number of the 1 MiB blocks in which the big test reads the file back.
constexpr uint64_t kBigBytes = 200ull << 20;

// Byte i of the big body is i % 251, so a torn or shifted file shows.
std::string pattern_block(uint64_t offset, size_t size) {
  std::string block(size, '\0');
  // 251 does not divide a power of two, so blocks displaced by a round size differ: the byte at
  // offset 1048576 is 149, not 0.
  for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>((offset + i) % 251);
  return block;
}

void media_routes(const TestRequest& req, TestResponder& res, const std::string& http_origin) {
  const std::string path = req.path();
  if (path.starts_with("/hr/")) {
    // Counts down, so /hr/n costs exactly n redirects: /hr/2 leads to /hr/1, then to /hr/0, which
    // answers. The Location has no host, which keeps the chain on the server and scheme it began
    // with.
    int n = std::stoi(path.substr(4));
    if (n == 0) return res.respond(200, {{"Content-Type", "image/png"}}, "PNG");
    return res.respond(302, {{"Location", fmt::format("/hr/{}", n - 1)}}, "");
  }
  if (path == "/to-http") return res.respond(302, {{"Location", http_origin + "/img"}}, "");
  if (path == "/img") return res.respond(200, {{"Content-Type", "image/jpeg"}}, "direct");
  if (path == "/404") return res.respond(404, {{"Content-Type", "text/plain"}}, "missing");
  if (path.starts_with("/ct/")) {
    const std::string name = path.substr(4);
    // A name that matches none of the lines below, such as "none", leaves this empty and so sends
    // no Content-Type from here.
    std::vector<std::pair<std::string, std::string>> headers;
    if (name == "html") headers = {{"Content-Type", "text/html; charset=utf-8"}};
    if (name == "empty") headers = {{"Content-Type", "  "}};
    if (name == "jpegcs") headers = {{"Content-Type", "image/jpeg; charset=binary"}};
    if (name == "video") headers = {{"Content-Type", "Video/MP4"}};
    if (name == "bare") headers = {{"Content-Type", "image/"}};
    if (name == "binary") headers = {{"Content-Type", "image/png\x01"}};
    return res.respond(200, headers, "body");
  }
  if (path == "/big") {
    if (!res.respond_head(200, {{"Content-Type", "image/png"}}, kBigBytes)) return;
    // Each full write ends on a period boundary, so the same data can be sent again and byte i of
    // the body is still i % 251.
    const size_t block = 251 * 1024;  // a whole number of pattern periods
    const std::string data = pattern_block(0, block);
    for (uint64_t sent = 0; sent < kBigBytes;) {
      // The last write is shorter: 815 blocks of 257024 bytes leave 240640 to send.
      size_t n = static_cast<size_t>(std::min<uint64_t>(block, kBigBytes - sent));
      if (!res.write(std::string_view(data).substr(0, n))) return;
      sent += n;
    }
    return;
  }
  if (path == "/cut") {
    // Promises 1 MiB, of which only 100 KiB follow.
    if (!res.respond_head(200, {{"Content-Type", "image/png"}}, 1 << 20)) return;
    res.write(std::string(100 * 1024, 'n'));
    return;  // the connection closes short of its length
  }
  res.respond(500, {}, "no route");
}

// Answers every proxied request itself, so a test can tell which road a download took.
void fake_proxy(const TestRequest& req, TestResponder& res, int status) {
  if (status == 200) return res.respond(200, {{"Content-Type", "image/jpeg"}}, "via-proxy");
  res.respond(status, {{"Content-Type", "text/plain"}}, req.target);
}

class MediaDownloadTest : public NetTest {
 protected:
  // The handlers capture this and ask http_ for its URL on each request, not while http_ is still
  // being constructed. Both origin servers get the HTTP origin, so /to-http on https_ is a real
  // downgrade.
  MediaDownloadTest()
      : http_([this](const TestRequest& req, TestResponder& res) { media_routes(req, res, http_.url("")); }),
        https_([this](const TestRequest& req, TestResponder& res) { media_routes(req, res, http_.url("")); },
               shared_test_certificate()),
        proxy_ok_([](const TestRequest& req, TestResponder& res) { fake_proxy(req, res, 200); }),
        proxy_bad_([](const TestRequest& req, TestResponder& res) { fake_proxy(req, res, 502); }) {}

  // An empty target stands for dest_, since a default argument cannot name a non-static member.
  Result<std::optional<std::string>> direct(const std::string& url,
                                            ExpectedMediaKind kind = ExpectedMediaKind::Image,
                                            const fs::path& target = {}) {
    auto client = build_direct_download_client(30);
    EXPECT_TRUE(client);
    return download_to_file(*client, url, target.empty() ? dest_ : target, true, kind);
  }
  // With nullopt the proxy comes from the environment the test has set; a URL here is the explicit
  // proxy.
  Result<std::optional<std::string>> fallback(const std::string& url, std::optional<std::string_view> proxy) {
    return download_media_with_fallback(data_.path(), url, dest_, proxy, 30, false, ExpectedMediaKind::Image);
  }
  // Reaches http_ under the host name that the direct-first tests put on their list.
  std::string localhost(const std::string& path) const {
    return fmt::format("http://localhost:{}{}", http_.port(), path);
  }

  // Declared before https_, so it is destroyed after it; the handler of https_ still reads this
  // member.
  LoopbackServer http_;
  LoopbackServer https_;
  LoopbackServer proxy_ok_;
  LoopbackServer proxy_bad_;
  fs::path dest_ = data_ / "pic.jpg";
};

TEST(MediaDownloadRules, TemporaryPathsAndTheRedirectPolicy) {
  EXPECT_EQ(download_temp_path("/d/pic.jpg"), fs::path("/d/pic.download.tmp"));
  EXPECT_EQ(download_temp_path("/d/pic"), fs::path("/d/pic.download.tmp"));
  EXPECT_EQ(download_temp_path("/d/a.b.png"), fs::path("/d/a.b.download.tmp"));
  // The temporary name of a name of full length fits too, cut at a character.
  std::string stem;
  // Each character takes 3 bytes in UTF-8, so the stem has 249 and the name with .jpg 253. With
  // the 13 bytes of .download.tmp the stem would pass the usual limit of 255; 242 bytes remain for
  // it, and the last whole character ends at 240.
  for (int i = 0; i < 83; ++i) stem += "长";
  EXPECT_EQ(download_temp_path("/d/" + stem + ".jpg"),
            fs::path("/d/" + stem.substr(0, 240) + ".download.tmp"));

  std::vector<std::string> visited{"https://a/0"};
  // visited holds the starting URL plus the redirects already followed, so i entries are present
  // at check i. Five pass; the check after the loop sees six and fails.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(media_redirect_policy("https://a/next", visited)) << i;
    visited.push_back(fmt::format("https://a/{}", i));
  }
  EXPECT_EQ(media_redirect_policy("https://a/next", visited).error().text(),
            "media download exceeded the redirect limit");
  // Only one URL has been visited, so the refusal comes from the scheme and not from the limit.
  EXPECT_EQ(media_redirect_policy("http://a/next", {"https://a/0"}).error().text(),
            "media download redirects must use HTTPS");
  EXPECT_TRUE(media_redirect_policy("HTTPS://a/next", {"https://a/0"}));

  // The second member is a suffix that must end the host: bucket.store.example fits, while
  // store.example.evil merely begins with the name.
  DirectFirstMediaHosts hosts{{"a.example"}, ".store.example"};
  EXPECT_TRUE(hosts.matches("a.example"));
  EXPECT_TRUE(hosts.matches("bucket.store.example"));
  EXPECT_FALSE(hosts.matches("b.example"));
  EXPECT_FALSE(hosts.matches("store.example.evil"));
}

TEST_F(MediaDownloadTest, FiveHttpsRedirectsAreFollowedASixthAndAnyToHttpAreRefused) {
  auto five = direct(https_.url("/hr/5"));
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(read_text(dest_), "PNG");

  // The sixth redirect is the one from /hr/1 to /hr/0, which is why the error names /hr/0 and not
  // the URL asked for.
  auto six = direct(https_.url("/hr/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text(), fmt::format("下载请求失败：error following redirect for url ({}): media download "
                                     "exceeded the redirect limit",
                                     https_.url("/hr/0")));

  auto downgrade = direct(https_.url("/to-http"));
  ASSERT_FALSE(downgrade);
  EXPECT_TRUE(downgrade.error().text().starts_with("下载请求失败：error following redirect")) << downgrade.error().text();
  EXPECT_TRUE(downgrade.error().text().ends_with("media download redirects must use HTTPS")) << downgrade.error().text();
  // Still the body of the first download: neither refusal touched the target.
  EXPECT_EQ(read_text(dest_), "PNG");
}

TEST_F(MediaDownloadTest, TheMediaTypeCheck) {
  struct Case {
    const char* path;
    ExpectedMediaKind kind;
    // On success this is the Content-Type as sent, with case and parameters kept, or an empty
    // optional when there was none and the kind is Any. A blank value, or one with a control
    // character, is reported as missing.
    Result<std::optional<std::string>> expected;
  } cases[] = {
      {"/ct/jpegcs", ExpectedMediaKind::Image, std::optional<std::string>("image/jpeg; charset=binary")},
      {"/ct/bare", ExpectedMediaKind::Image, std::optional<std::string>("image/")},
      {"/ct/video", ExpectedMediaKind::Video, std::optional<std::string>("Video/MP4")},
      {"/ct/video", ExpectedMediaKind::ImageOrVideo, std::optional<std::string>("Video/MP4")},
      {"/ct/none", ExpectedMediaKind::Any, std::optional<std::string>()},
      {"/ct/html", ExpectedMediaKind::Any, std::optional<std::string>("text/html; charset=utf-8")},
      {"/ct/html", ExpectedMediaKind::Image,
       fail("download response is not the expected media type: text/html; charset=utf-8")},
      {"/ct/video", ExpectedMediaKind::Image,
       fail("download response is not the expected media type: Video/MP4")},
      {"/ct/jpegcs", ExpectedMediaKind::Video,
       fail("download response is not the expected media type: image/jpeg; charset=binary")},
      {"/ct/empty", ExpectedMediaKind::Image, fail("download response is missing Content-Type")},
      {"/ct/none", ExpectedMediaKind::ImageOrVideo, fail("download response is missing Content-Type")},
      {"/ct/binary", ExpectedMediaKind::Image, fail("download response is missing Content-Type")},
      {"/404", ExpectedMediaKind::Any, fail("下载失败，HTTP 状态码：404 Not Found")},
  };
  for (const auto& c : cases) {
    // Without this, a file from an earlier case would pass for the result of this one.
    fs::remove(dest_);
    auto got = direct(http_.url(c.path), c.kind);
    EXPECT_EQ(got, c.expected) << c.path << " " << static_cast<int>(c.kind);
    // has_value asks about success, not about the inner optional: /ct/none with Any has no type
    // but must still leave a file.
    EXPECT_EQ(fs::exists(dest_), c.expected.has_value()) << c.path;
    EXPECT_FALSE(fs::exists(download_temp_path(dest_))) << c.path;
  }
}

TEST_F(MediaDownloadTest, AnOldTemporaryFileIsReplacedAndTheTargetAppearsWhole) {
  // Longer than the body "direct", so writing over it without truncating would leave a tail in the
  // target.
  write_text(download_temp_path(dest_), "stale junk that is longer than the body");
  write_text(dest_, "old");
  auto ok = direct(http_.url("/img"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_text(dest_), "direct");
  EXPECT_FALSE(fs::exists(download_temp_path(dest_)));
}

TEST_F(MediaDownloadTest, AFailedRequestIsOfTheNetworkKind) {
  // A loopback port nothing listens on: the connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  auto refused = direct(fmt::format("http://127.0.0.1:{}/img", ntohs(addr.sin_port)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::Network) << refused.error();
  EXPECT_FALSE(refused.error().timed_out());
  EXPECT_TRUE(refused.error().text().starts_with("下载请求失败：")) << refused.error();

  // Here the connection and the response head succeed and the body breaks off; that must count as
  // a network failure too.
  auto cut = direct(http_.url("/cut"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), ErrorCode::Network) << cut.error();
}

TEST_F(MediaDownloadTest, AnInterruptedDownloadLeavesTheOldTargetWhole) {
  write_text(dest_, "old picture");
  // Repeated so that whatever one failed round leaves behind would meet the next.
  for (int round = 0; round < 3; ++round) {
    auto cut = direct(http_.url("/cut"));
    ASSERT_FALSE(cut);
    // The head arrived, so the error belongs to the writing stage, unlike the request error of a
    // refused connection.
    EXPECT_TRUE(cut.error().text().starts_with("写入下载文件失败：request or response body error")) << cut.error().text();
    EXPECT_EQ(read_text(dest_), "old picture");
    EXPECT_FALSE(fs::exists(download_temp_path(dest_)));
  }
  // Both roads failing keeps it too.
  set_env("HTTP_PROXY", proxy_bad_.url(""));
  // The proxy answers 502, then the direct retry breaks off in the body, so the text must carry
  // the second failure as well.
  auto both = fallback(http_.url("/cut"), std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().text().find("；无代理直连重试也失败：写入下载文件失败："), std::string::npos)
      << both.error().text();
  EXPECT_EQ(read_text(dest_), "old picture");
}

TEST_F(MediaDownloadTest, AFailingEnvironmentProxyIsRetriedDirectly) {
  set_env("HTTP_PROXY", proxy_bad_.url(""));
  auto ok = fallback(http_.url("/img"), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_text(dest_), "direct");
  // One request on each server shows a single try through the proxy and a single direct retry.
  EXPECT_EQ(proxy_bad_.request_count(), 1u);
  EXPECT_EQ(http_.request_count(), 1u);

  // Now the proxy gives no HTTP answer at all, where before it gave a 502; the retry must follow
  // either way.
  set_env("HTTP_PROXY", fmt::format("127.0.0.1:{}", free_loopback_port()));
  // The first half left "direct" here, which would satisfy the check below without a new download.
  fs::remove(dest_);
  ok = fallback(http_.url("/img"), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_text(dest_), "direct");
}

TEST_F(MediaDownloadTest, AnExplicitProxyIsNeverBypassed) {
  // A working environment proxy is on offer, so leaving the explicit one for it or for the direct
  // road would show in the counts.
  set_env("HTTP_PROXY", proxy_ok_.url(""));
  for (int round = 0; round < 3; ++round) {
    auto failed = fallback(http_.url("/img"), proxy_bad_.url(""));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "下载失败，HTTP 状态码：502 Bad Gateway");
  }
  EXPECT_EQ(http_.request_count(), 0u);
  EXPECT_EQ(proxy_ok_.request_count(), 0u);
  EXPECT_EQ(proxy_bad_.request_count(), 3u);
  auto ok = fallback(http_.url("/img"), proxy_ok_.url(""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(read_text(dest_), "via-proxy");
}

TEST_F(MediaDownloadTest, ListedHostsGoDirectFirstWhenAProxyIsInEffect) {
  set_direct_first_media_hosts({{"localhost"}, ".never.example"});
  set_env("HTTP_PROXY", proxy_ok_.url(""));
  auto ok = fallback(localhost("/img"), std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read_text(dest_), "direct");
  // The body alone shows the direct road won; this shows the proxy was not even tried.
  EXPECT_EQ(proxy_ok_.request_count(), 0u);

  // The direct road fails: the proxy gets its turn.
  auto second = fallback(localhost("/404"), std::nullopt);
  // proxy_ok_ answers 200 whatever the path, so the /404 that fails directly succeeds through it.
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(read_text(dest_), "via-proxy");

  set_env("HTTP_PROXY", proxy_bad_.url(""));
  auto both = fallback(localhost("/404"), std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "直连下载失败：下载失败，HTTP 状态码：404 Not Found；代理下载也失败：下载失败，HTTP 状态码：502 "
            "Bad Gateway");
}

TEST_F(MediaDownloadTest, WithoutAnyProxyAListedHostIsFetchedOnce) {
  // NetTest has cleared the proxy variables, so there is no second road: one request, and the
  // plain error without the text that joins two failures.
  set_direct_first_media_hosts({{"localhost"}, ""});
  auto failed = fallback(localhost("/404"), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "下载失败，HTTP 状态码：404 Not Found");
  EXPECT_EQ(http_.request_count(), 1u);
}

TEST_F(MediaDownloadTest, ThroughRealProxies) {
  auto tiny = start_tinyproxy(data_.path());
  auto socks = start_microsocks();
  ASSERT_TRUE(tiny && socks);
  for (const std::string& proxy : {tiny->url, socks->url}) {
    fs::remove(dest_);
    // The target is HTTPS and redirects twice, so the proxy has to carry the whole chain, not one
    // request.
    auto ok = fallback(https_.url("/hr/2"), proxy);
    ASSERT_TRUE(ok) << proxy << " " << ok.error().text();
    EXPECT_EQ(read_text(dest_), "PNG");
  }
}

// On Linux ru_maxrss is in KiB and is the peak of the process so far, so it never falls when
// memory is freed.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(MediaDownloadTest, TwoHundredMegabytesStreamToDiskInBoundedMemory) {
  const long before = max_rss_kib();
  auto ok = direct(http_.url("/big"));
  ASSERT_TRUE(ok) << ok.error().text();
  const long grown_kib = max_rss_kib() - before;
  // The bound is 49152 KiB against a body of 204800 KiB, so holding the whole body in fresh memory
  // would break it.
  EXPECT_LT(grown_kib, 48 * 1024) << "resident memory grew by " << grown_kib << " KiB";

  // Checked first, as the loop below relies on exactly 200 full reads.
  ASSERT_EQ(fs::file_size(dest_), kBigBytes);
  std::ifstream in(dest_, std::ios::binary);
  std::string buffer(1 << 20, '\0');
  for (uint64_t offset = 0; offset < kBigBytes; offset += buffer.size()) {
    in.read(buffer.data(), buffer.size());
    ASSERT_EQ(static_cast<uint64_t>(in.gcount()), buffer.size());
    // The pattern is rebuilt from the file offset, so a block that is intact but in the wrong
    // place fails as well.
    ASSERT_EQ(buffer, pattern_block(offset, buffer.size())) << "at " << offset;
  }
}

}  // namespace
}  // namespace quillory::testing
