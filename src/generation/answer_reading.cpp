/*
 * Sends one request through streaming callbacks. The head is stored before body chunks arrive, so
 * the chunk callback can limit a failed answer and the error path can tell whether an answer had
 * begun.
 */
#include "generation/answer_reading.h"

namespace quillory::generation {

net::NetResult<ReadAnswer> send_reading_answer(const net::HttpClient& client, const net::HttpRequest& request,
                                               size_t failed_answer_bytes) {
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
        const bool failed = answer.head.status < 200 || answer.head.status > 299;
        if (failed_answer_bytes == 0 || !failed) {
          answer.body.append(chunk);
          return {};
        }
        // A limited body never outgrows its limit, so this cannot wrap. With a limit of 10 and 8
        // bytes held, a 5-byte chunk adds 2 and sets cut.
        const size_t room = failed_answer_bytes - answer.body.size();
        answer.body.append(chunk.substr(0, room));
        if (chunk.size() <= room) return {};
        answer.cut = true;
        return net::stop_reading();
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
