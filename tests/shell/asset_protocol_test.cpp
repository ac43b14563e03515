/*
 * Runs two pure parsers through tables, one turning an asset URI into a file path and one turning
 * a Range header into a byte range, then sends requests through serve_asset_request, which answers
 * from real files. The fixture writes a 300-byte file and builds the URI that names it. Responses
 * are judged by status, headers and whichever of body or stream_file carries the content: whole
 * files are handed over as a path to stream, ranges as bytes in memory. The last test puts a FIFO
 * where a file is expected, to show that opening it does not block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "shell/asset_protocol.h"
#include "testing/test_support.h"

namespace quillory::shell {
namespace {

// The rows fix the order of the steps: query and fragment are cut before percent-decoding, and
// decoding runs once. So %23 survives as a literal # in the name, and 100%25.png becomes 100%.png.
// Scheme and host match in either case, and the leading slash may be escaped or plain. An empty
// path, a decoded NUL, another host or another scheme gives an error.
TEST(AssetPathFromUri, Table) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: refused
  };
  const Case cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"asset://localhost/%2fhome%2fu%2fx.mp4?t=1#f", "/home/u/x.mp4"},
      {"asset://localhost/home/u/x.mp4", "/home/u/x.mp4"},
      {"asset://localhost/%2Ftmp%2F%E5%9B%BE.png", "/tmp/图.png"},
      {"asset://localhost/%2Ftmp%2F100%25.png", "/tmp/100%.png"},
      {"asset://localhost/%2Ftmp%2Fa%23b.png", "/tmp/a#b.png"},
      {"ASSET://LOCALHOST/%2Ftmp%2Fa", "/tmp/a"},
      {"asset://localhost/", nullptr},
      {"asset://localhost/%2Ftmp%00x", nullptr},
      {"asset://evil.example/%2Fetc%2Fpasswd", nullptr},
      {"https://localhost/%2Fetc", nullptr},
  };
  for (const auto& c : cases) {
    auto r = asset_path_from_uri(c.uri);
    if (c.path) {
      // Must stop the test on an error, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.uri << ": " << r.error().text();
      EXPECT_EQ(*r, c.path) << c.uri;
    } else {
      EXPECT_FALSE(r) << c.uri;
    }
  }
}

// Keeps two failures apart. Unsatisfiable is a well-formed range that selects no byte, such as a
// start equal to the size, a suffix of 0 or an empty file. None covers malformed, reversed,
// multiple or foreign-unit headers, which are ignored in favour of the whole file.
// 18446744073709551616 is 2^64, one more than uint64_t holds, so it must count as malformed
// instead of wrapping to 0.
TEST(ParseRangeHeader, Table) {
  struct Case {
    const char* header;
    uint64_t size;
    RangeKind kind;
    uint64_t start, length;
  };
  // Upper bound on the length of one answer. With size 1000, "bytes=0-" would select 1000 bytes
  // and is cut to 100, while "bytes=990-" has 10 left and stays under it. A suffix counts from the
  // end: 1000 - 10 gives start 990, and one longer than the file starts at 0.
  const uint64_t cap = 100;
  const Case cases[] = {
      {"bytes=0-", 1000, RangeKind::Satisfiable, 0, 100},  // open end, cut to the cap
      {"bytes=0-9", 1000, RangeKind::Satisfiable, 0, 10},
      {"bytes=990-", 1000, RangeKind::Satisfiable, 990, 10},
      {"bytes=990-5000", 1000, RangeKind::Satisfiable, 990, 10},  // end past the file
      {"bytes=-10", 1000, RangeKind::Satisfiable, 990, 10},       // suffix
      {"bytes=-5000", 50, RangeKind::Satisfiable, 0, 50},
      {"Bytes=5-6", 1000, RangeKind::Satisfiable, 5, 2},
      {"bytes=999-999", 1000, RangeKind::Satisfiable, 999, 1},
      {"bytes=1000-", 1000, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::Unsatisfiable, 0, 0},
      {"bytes=9-5", 1000, RangeKind::None, 0, 0},  // invalid: whole file
      {"bytes=0-1,5-6", 1000, RangeKind::None, 0, 0},
      {"items=0-1", 1000, RangeKind::None, 0, 0},
      {"bytes=a-b", 1000, RangeKind::None, 0, 0},
      {"bytes=", 1000, RangeKind::None, 0, 0},
      {"bytes=-", 1000, RangeKind::None, 0, 0},
      {"bytes=18446744073709551616-", 1000, RangeKind::None, 0, 0},  // overflows
  };
  for (const auto& c : cases) {
    auto r = parse_range_header(c.header, c.size, cap);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The zeros in the other rows are placeholders, so start and length are compared just for
    // satisfiable ranges.
    if (c.kind == RangeKind::Satisfiable) {
      EXPECT_EQ(r.range.start, c.start) << c.header;
      EXPECT_EQ(r.range.length, c.length) << c.header;
    }
  }
}

// Names compare exactly, case included, and the first match wins. A missing header reads as an
// empty string, so comparing with a non-empty value also proves that the header is there.
std::string header(const AssetResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the name makes the requests depend on percent-decoding.
    file_ = dir_ / "clip one.mp4";
    content_.resize(300);
    // Byte i holds i mod 256, so a slice taken from a slightly wrong offset differs from the
    // expected one. The values include NUL and bytes above 127, which would show a body handled as
    // C text.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i);
    testing::write_text(file_, content_);
  }
  // Escapes just slashes and spaces. A temporary directory whose path held %, ? or # would need
  // more cases here, since those have a meaning of their own in the URI.
  std::string uri() const {
    std::string out = "asset://localhost/";
    for (char c : file_.string()) {
      if (c == '/') out += "%2F";
      else if (c == ' ') out += "%20";
      else out += c;
    }
    return out;
  }
  testing::TempDir dir_;
  std::filesystem::path file_;
  std::string content_;
};

// A request without a range leaves the content to the caller: the response names the file and its
// length.
TEST_F(ServeTest, WholeFileIsStreamed) {
  auto r = serve_asset_request({"GET", uri(), std::nullopt, true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "video/mp4");
  ASSERT_TRUE(r.stream_file);
  EXPECT_EQ(*r.stream_file, file_);
  EXPECT_EQ(r.content_length, 300u);
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(r, "Content-Length"), "300");
}

TEST_F(ServeTest, RangeAnswersPartialContent) {
  auto r = serve_asset_request({"GET", uri(), "bytes=10-19", true}, 64);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, content_.substr(10, 10));
  EXPECT_EQ(header(r, "Content-Range"), "bytes 10-19/300");
  EXPECT_EQ(header(r, "Content-Length"), "10");

  // From 100 to the end would be 200 bytes. The limit of 64 passed as second argument ends the
  // range at 100 + 64 - 1 = 163, and Content-Range must report this shortened end so that the page
  // knows where to continue.
  auto open = serve_asset_request({"GET", uri(), "bytes=100-", true}, 64);
  EXPECT_EQ(open.status, 206);
  EXPECT_EQ(open.body, content_.substr(100, 64));
  EXPECT_EQ(header(open, "Content-Range"), "bytes 100-163/300");
}

// HEAD keeps the status and headers of the matching GET, including the length of the content that
// is left out.
TEST_F(ServeTest, HeadCarriesNoBody) {
  auto full = serve_asset_request({"HEAD", uri(), std::nullopt, true});
  EXPECT_EQ(full.status, 200);
  EXPECT_FALSE(full.stream_file);
  EXPECT_TRUE(full.body.empty());
  EXPECT_EQ(header(full, "Content-Length"), "300");
  auto part = serve_asset_request({"HEAD", uri(), "bytes=0-9", true});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body.empty());
  EXPECT_EQ(header(part, "Content-Range"), "bytes 0-9/300");
}

TEST_F(ServeTest, Refusals) {
  struct Case {
    AssetRequest request;
    int status;
  };
  const Case cases[] = {
      {{"GET", uri(), std::nullopt, false}, 403},  // not the application's page
      {{"GET", uri(), "bytes=300-", true}, 416},
      {{"POST", uri(), std::nullopt, true}, 405},
      {{"GET", "asset://localhost/%2Fno%2Fsuch%2Ffile", std::nullopt, true}, 404},
      {{"GET", "asset://localhost/" + dir_.path().string(), std::nullopt, true}, 404},  // folder
      {{"GET", "asset://other/%2Fetc", std::nullopt, true}, 400},
  };
  for (const auto& c : cases) {
    auto r = serve_asset_request(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.uri;
    EXPECT_FALSE(r.stream_file);
  }
  // Without a valid range to report, the header still gives the total size, from which a client
  // can form a range that fits.
  auto r416 = serve_asset_request({"GET", uri(), "bytes=300-", true});
  EXPECT_EQ(header(r416, "Content-Range"), "bytes */300");
}

// Refusals need these headers as much as successes, because a page of another origin cannot read a
// response that lacks them.
TEST_F(ServeTest, EveryAnswerCarriesTheHeadersThePageNeedsToReadIt) {
  const AssetRequest requests[] = {
      {"GET", uri(), std::nullopt, true},
      {"GET", uri(), "bytes=0-9", true},
      {"GET", uri(), "bytes=300-", true},
      {"GET", "asset://localhost/%2Fno%2Fsuch%2Ffile", std::nullopt, true},
      {"POST", uri(), std::nullopt, true},
      {"GET", uri(), std::nullopt, false},
  };
  for (const auto& request : requests) {
    auto r = serve_asset_request(request);
    SCOPED_TRACE(request.method + " " + request.uri + " " + request.range.value_or(""));
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "quillory://localhost");
    // Searched as a substring, since the header may expose further names.
    EXPECT_NE(header(r, "Access-Control-Expose-Headers").find("Content-Range"), std::string::npos);
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.content_length));
  }
}

// Opening a FIFO for reading normally blocks until some process opens it for writing, and nobody
// does here. It exists but is no regular file, so the expected answer is 404.
TEST_F(ServeTest, AFifoAnswersAtOnceInsteadOfWaitingForAWriter) {
  std::filesystem::path fifo = dir_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a blocking open would never return; the watchdog turns that into a failure.
  auto answer = std::async(std::launch::async, [&] {
    return serve_asset_request({"GET", "asset://localhost/" + fifo.string(), std::nullopt, true});
  });
  // A future from std::async waits for its thread when destroyed, so returning while the reader is
  // still blocked would hang the test itself. That is why this branch opens the other end first.
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // releases the reader
    ADD_FAILURE() << "the request waited on the FIFO";
    answer.wait();
    if (fd >= 0) ::close(fd);
    return;
  }
  auto r = answer.get();
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.stream_file);
}

}  // namespace
}  // namespace quillory::shell
