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
  // Set when only the first `failed_answer_bytes` of a failed answer were read.
  bool cut = false;
};

// A failure here means no answer arrived (nothing to read, a retry may help). With
// `failed_answer_bytes`, an answer whose status is outside 2xx is read that far and no further.
net::NetResult<ReadAnswer> send_reading_answer(const net::HttpClient& client, const net::HttpRequest& request,
                                               size_t failed_answer_bytes = 0);

}  // namespace quillory::generation
