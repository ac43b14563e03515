#pragma once
// Our side of the Codex app server's JSON-lines channel: whole lines written under one lock,
// request ids from 1, the table of requests waiting for their replies, and what the two reader
// threads do with each line the child writes (replies to the waiting requests, everything else
// to the pages as events).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/child_process.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::agent {

inline constexpr const char* kCodexMessageEvent = "agent-codex-message";
inline constexpr const char* kCodexLogEvent = "agent-codex-log";
inline constexpr const char* kCodexProcessEvent = "agent-codex-process";

using CodexEventSink = std::function<void(std::string_view event, const Json& payload)>;

// Compact JSON with the keys of every object in ascending byte order.
std::string codex_line_text(const Json& value);

// The key a reply names when a dropped (overlong) line begins with its "id", before any
// "method"; none for anything else.
std::optional<std::string> reply_key_in_head(std::string_view head);

class CodexChannel {
 public:
  // Writes one line (without its "\n") whole: 0 or an errno.
  using LineWriter = std::function<int(std::string_view line)>;

  CodexChannel(LineWriter writer, CodexEventSink events, size_t max_line_bytes);

  // One line to the child; "写入 Codex App Server 失败：{system error}" when it cannot be written.
  Status write_line(const Json& value);
  // A request with the next id, waiting at most `deadline` (from the write) for its reply: the
  // reply's "result" (null when it has none), or the request's failure.
  Result<Json> request(std::string_view method, const Json& params, std::chrono::milliseconds deadline);

  // The reader threads' side.
  void stdout_line(const ChildLine& line);
  void stderr_line(const ChildLine& line);
  // Standard output ended: every waiting request fails at once, and the pages hear of the exit.
  void stdout_ended();

  size_t waiting() const;  // entries in the table
  bool output_ended() const;

 private:
  struct Slot {
    std::optional<Json> reply;
    std::optional<std::string> failure;  // the reply could not be read
    bool closed = false;
  };
  void emit(std::string_view event, const Json& payload) const;
  // Hands the reply to the request waiting under `key`: false when none waits.
  bool deliver(const std::string& key, Json reply);

  LineWriter writer_;
  CodexEventSink events_;
  size_t max_line_bytes_;
  std::atomic<uint64_t> next_id_{1};
  mutable std::mutex write_mutex_;
  mutable std::mutex pending_mutex_;
  std::condition_variable replied_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  bool ended_ = false;
};

}  // namespace quillory::agent
