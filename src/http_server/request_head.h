#pragma once
// The head of a request, read from the bytes received so far: no socket, no clock, no state. The
// connection asks again after each read until the head is complete or refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/http_server.h"

namespace quillory::http {

struct HeadRules {
  size_t max_head_bytes = 16 * 1024;
  uint64_t max_body_bytes = 1024 * 1024;
  bool lenient_content_length = false;  // see Options::lenient_content_length
};

struct ParsedHead {
  std::string method, target, version;  // the words of the request line; "" when missing
  std::vector<Header> headers;          // every line holding a ':', in order
  std::string raw;                      // the head through the blank line
  uint64_t body_size = 0;               // Content-Length, 0 without one
  bool transfer_coded = false;          // a Transfer-Encoding header was sent
};

struct HeadOutcome {
  enum class State {
    Incomplete,  // no blank line yet, and still room for one: read more
    Parsed,
    Refused,  // `refusal` says why; `head` holds what was read (nothing for HeadTooLarge)
  };
  State state = State::Incomplete;
  FailureKind refusal = FailureKind::HeadTooLarge;  // HeadTooLarge, BadContentLength or BodyTooLarge
  ParsedHead head;
  // Bytes of the input searched without finding the blank line, to pass back as `searched` once
  // more has arrived (the search then starts just before them).
  size_t searched = 0;
};

// The head at the start of `bytes`: it ends at the first CRLF CRLF (a bare LF ends nothing), and
// the blank line must lie within `max_head_bytes`. Then Content-Length: digits with an optional
// leading "+" within 64 bits, every such header agreeing (unless lenient), at most
// `max_body_bytes`.
HeadOutcome read_request_head(std::string_view bytes, const HeadRules& rules, size_t searched = 0);

// ASCII letters compared without case.
bool equals_ci(std::string_view a, std::string_view b);
// One of the comma-separated tokens of a header value, case ignored.
bool has_token(std::string_view list, std::string_view token);

}  // namespace quillory::http
