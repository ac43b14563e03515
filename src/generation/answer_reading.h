#pragma once
// Sending a request while telling "no answer at all" apart from "an answer whose body could not
// be read": only the first may be retried, and some hosts treat the second as an empty body.
#include <optional>
#include <string>

#include "net/http_client.h"

namespace quillory::generation {

struct ReadAnswer {
  net::HttpResponseHead head;
  std::string body;
  // Set when the head arrived but the body broke off (connection lost, time-out, ...).
  std::optional<net::NetworkError> body_error;
};

// A failure here means no answer arrived (nothing to read, a retry may help).
net::NetResult<ReadAnswer> send_reading_answer(const net::HttpClient& client,
                                               const net::HttpRequest& request);

}  // namespace quillory::generation
