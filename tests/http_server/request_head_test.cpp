// The head parser alone: raw heads in, a head or a refusal out.
#include "http_server/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quillory::http {
namespace {

using State = HeadOutcome::State;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Copies the headers into plain pairs in the order they were parsed, with the spelling of names
// and any duplicates kept, so one comparison covers count, order and content.
Fields fields_of(const ParsedHead& head) {
  Fields out;
  for (const auto& h : head.headers) out.emplace_back(h.name, h.value);
  return out;
}

// Each row feeds one input to the parser and lists what must come out, including what stays in the
// head after a refusal. Rows are built by position, so a row that sets a late argument such as the
// body size has to spell out the ones before it; parsed rows carry HeadTooLarge merely as a
// filler.
TEST(RequestHead, RawHeadsTable) {
  struct Case {
    const char* what;
    std::string bytes;
    State state;
    FailureKind refusal = FailureKind::HeadTooLarge;  // when refused
    std::string method, target, version;
    Fields headers;
    uint64_t body_size = 0;
    bool transfer_coded = false;
    bool lenient = false;
    Case(const char* w, std::string b, State s, FailureKind r = FailureKind::HeadTooLarge, std::string m = "",
         std::string t = "", std::string v = "", Fields h = {}, uint64_t size = 0, bool coded = false,
         bool lax = false)
        : what(w),
          bytes(std::move(b)),
          state(s),
          refusal(r),
          method(std::move(m)),
          target(std::move(t)),
          version(std::move(v)),
          headers(std::move(h)),
          body_size(size),
          transfer_coded(coded),
          lenient(lax) {}
  };
  // The 23 bytes besides the value are 16 for the request line with its CRLF, 3 for "X: " and 4
  // for the closing CRLF pair, so 233 letters make a head of exactly 256 bytes.
  const std::string at_limit = "GET / HTTP/1.1\r\nX: " + std::string(256 - 23, 'b') + "\r\n\r\n";
  // One letter more makes 257 bytes. Without the closing CRLF pair it would be 253, so the refusal
  // shows that the limit counts the terminator too.
  const std::string over_limit = "GET / HTTP/1.1\r\nX: " + std::string(256 - 23 + 1, 'b') + "\r\n\r\n";
  // Lengths are compared as numbers: "3" and "03" agree and give 3, whereas "1" and "2" conflict.
  // 18446744073709551616 is 2 to the 64th, one more than a uint64_t can hold, so it must be
  // refused rather than wrap to 0. With lenient set, an unreadable length counts as 0 and the
  // later of two wins, but the body limit still applies.
  const Case cases[] = {
      {"a plain request", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "GET", "/a?b=1",
       "HTTP/1.1", {{"Host", "x"}}},
      {"names and values trimmed, split at the first colon",
       "GET / HTTP/1.1\r\n  Host :  127.0.0.1:80 \r\nX-Empty:\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "GET", "/",
       "HTTP/1.1", {{"Host", "127.0.0.1:80"}, {"X-Empty", ""}}},
      {"a line without a colon is skipped", "GET / HTTP/1.1\r\nnonsense\r\nA: 1\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge,
       "GET", "/", "HTTP/1.1", {{"A", "1"}}},
      {"a folded line is a line of its own", "GET / HTTP/1.1\r\nA: 1\r\n  more\r\n\tB: 2\r\n\r\n",
       State::Parsed, FailureKind::HeadTooLarge, "GET", "/", "HTTP/1.1", {{"A", "1"}, {"B", "2"}}},
      {"words split at tabs and runs of spaces", "GET\t /x  HTTP/1.0 extra\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "GET",
       "/x", "HTTP/1.0"},
      {"no version", "GET /\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "GET", "/", ""},
      {"an empty request line", "\r\n\r\n", State::Parsed},
      {"a bare LF ends no line", "GET / HTTP/1.1\nHost: x\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "GET", "/",
       "HTTP/1.1\nHost:"},
      {"bare LFs end no head", "GET / HTTP/1.1\n\n", State::Incomplete},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", State::Incomplete},
      {"a length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "POST", "/",
       "HTTP/1.1", {{"Content-Length", "12"}}, 12},
      {"a length with a plus", "POST / HTTP/1.1\r\ncontent-length: +7\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "POST",
       "/", "HTTP/1.1", {{"content-length", "+7"}}, 7},
      {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nCONTENT-LENGTH: 03\r\n\r\n",
       State::Parsed, FailureKind::HeadTooLarge, "POST", "/", "HTTP/1.1", {{"Content-Length", "3"}, {"CONTENT-LENGTH", "03"}}, 3},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       State::Refused, FailureKind::BadContentLength, "POST", "/", "HTTP/1.1",
       {{"Content-Length", "1"}, {"Content-Length", "2"}}},
      {"letters", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", State::Refused,
       FailureKind::BadContentLength, "POST", "/", "HTTP/1.1", {{"Content-Length", "5x"}}},
      {"negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", State::Refused,
       FailureKind::BadContentLength, "POST", "/", "HTTP/1.1", {{"Content-Length", "-1"}}},
      {"empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", State::Refused, FailureKind::BadContentLength,
       "POST", "/", "HTTP/1.1", {{"Content-Length", ""}}},
      {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", State::Refused,
       FailureKind::BadContentLength, "POST", "/", "HTTP/1.1", {{"Content-Length", "1, 1"}}},
      {"beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", State::Refused,
       FailureKind::BadContentLength, "POST", "/", "HTTP/1.1", {{"Content-Length", "18446744073709551616"}}},
      {"a body at the limit", "POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "POST",
       "/", "HTTP/1.1", {{"Content-Length", "4096"}}, 4096},
      {"a body over the limit", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", State::Refused,
       FailureKind::BodyTooLarge, "POST", "/", "HTTP/1.1", {{"Content-Length", "4097"}}, 4097},
      {"a transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge,
       "POST", "/", "HTTP/1.1", {{"Transfer-Encoding", "chunked"}}, 0, true},
      {"a head exactly at the limit", at_limit, State::Parsed, FailureKind::HeadTooLarge, "GET", "/", "HTTP/1.1",
       {{"X", std::string(256 - 23, 'b')}}},
      {"a head one byte over the limit", over_limit, State::Refused},
      {"no blank line within the limit", "GET /" + std::string(300, 'a'), State::Refused},
      {"lenient: a bad length is none", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge,
       "POST", "/", "HTTP/1.1", {{"Content-Length", "5x"}}, 0, false, true},
      {"lenient: the last length counts",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::Parsed, FailureKind::HeadTooLarge, "POST", "/",
       "HTTP/1.1", {{"Content-Length", "1"}, {"Content-Length", "2"}}, 2, false, true},
      {"lenient: still bounded", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", State::Refused,
       FailureKind::BodyTooLarge, "POST", "/", "HTTP/1.1", {{"Content-Length", "5000"}}, 5000, false, true},
  };
  for (const auto& c : cases) {
    // The head may take 256 bytes and the body 4096; the rows with lengths 4096 and 4097 sit on
    // either side of that second limit.
    HeadRules rules{256, 4096, c.lenient};
    HeadOutcome out = read_request_head(c.bytes, rules);
    EXPECT_EQ(out.state, c.state) << c.what;
    if (c.state == State::Refused) {
      EXPECT_EQ(out.refusal, c.refusal) << c.what;
    }
    // These fields are checked whatever the state. A head refused for its length still reports
    // method, target, version and headers, while an incomplete or oversized head leaves them
    // empty.
    EXPECT_EQ(out.head.method, c.method) << c.what;
    EXPECT_EQ(out.head.target, c.target) << c.what;
    EXPECT_EQ(out.head.version, c.version) << c.what;
    EXPECT_EQ(fields_of(out.head), c.headers) << c.what;
    // A body over the limit keeps its parsed size, 4097 in the strict row, while an unreadable or
    // contradictory length leaves 0.
    EXPECT_EQ(out.head.body_size, c.body_size) << c.what;
    EXPECT_EQ(out.head.transfer_coded, c.transfer_coded) << c.what;
    // raw is filled once the blank line is found within the head limit, even if the length is
    // refused afterwards. Such rows end at their blank line, so raw must then equal the whole
    // input.
    const bool read_whole = !(c.state == State::Incomplete ||
                              (c.state == State::Refused && c.refusal == FailureKind::HeadTooLarge));
    EXPECT_EQ(out.head.raw, read_whole ? c.bytes : "") << c.what;
  }
}

// The body's bytes after the head stay out of it, and a head arriving a byte at a time is found
// wherever its blank line is cut.
TEST(RequestHead, FoundAcrossReadsAndEndsAtTheBlankLine) {
  const std::string head = "PUT /f HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string bytes = head + "body";
  HeadRules rules;
  std::string so_far;
  size_t searched = 0;
  HeadOutcome out;
  for (char c : bytes) {
    so_far += c;
    out = read_request_head(so_far, rules, searched);
    if (out.state != State::Incomplete) break;
    // The offset covers all bytes given so far, even when they end in part of the blank line.
    // After 37 bytes it is 37 although the terminator began at offset 34, so the parser has to
    // look back up to three bytes when it resumes.
    EXPECT_EQ(out.searched, so_far.size());
    searched = out.searched;
  }
  ASSERT_EQ(out.state, State::Parsed);
  EXPECT_EQ(so_far, head);  // found with its last byte
  EXPECT_EQ(out.head.raw, head);
  EXPECT_EQ(read_request_head(bytes, rules).head.raw, head);
  EXPECT_EQ(read_request_head(bytes, rules).head.body_size, 4u);
}

TEST(RequestHead, TokensAndCaseTable) {
  struct Case {
    std::string_view list, token;
    bool found;
  };
  // The list is cut at commas, blanks around an element are dropped and letter case is ignored. A
  // token must fill its element, so "closed" does not count as "close"; an empty token matches the
  // empty element in "a,,b".
  const Case cases[] = {
      {"close", "close", true},         {"Keep-Alive, Upgrade", "keep-alive", true},
      {" upgrade ,  CLOSE ", "close", true}, {"closed", "close", false},
      {"", "close", false},             {"a,,b", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_token(c.list, c.token), c.found) << c.list;
  EXPECT_TRUE(equals_ci("Content-Length", "content-LENGTH"));
  // One letter short: a comparison that stopped at the end of the shorter text would call these
  // equal.
  EXPECT_FALSE(equals_ci("Content-Length", "Content-Lengt"));
  // The second bytes, 0x84 and 0xa4, differ by 0x20, the same distance as between an ASCII capital
  // and its small letter. A fold that did not first check for a letter would match them.
  EXPECT_FALSE(equals_ci("\xc3\x84", "\xc3\xa4"));  // ASCII only
}

}  // namespace
}  // namespace quillory::http
