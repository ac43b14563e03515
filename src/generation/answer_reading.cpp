#include "generation/answer_reading.h"

namespace quillory::generation {

net::NetResult<ReadAnswer> send_reading_answer(const net::HttpClient& client,
                                               const net::HttpRequest& request) {
  ReadAnswer answer;
  bool head_seen = false;
  auto sent = client.send_streaming(
      request,
      [&](const net::HttpResponseHead& head) {
        answer.head = head;
        head_seen = true;
        return true;
      },
      [&](std::string_view chunk) -> std::expected<void, net::ChunkFailure> {
        answer.body.append(chunk);
        return {};
      });
  if (sent) {
    answer.head = std::move(*sent);
    return answer;
  }
  if (!head_seen) return std::unexpected(std::move(sent).error());
  answer.body_error = std::move(sent).error();
  return answer;
}

}  // namespace quillory::generation
