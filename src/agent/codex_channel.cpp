/*
 * Pairs requests written to a child process with the replies read from its output, line by line.
 * request puts a Slot into pending_ under the id's text, writes the line and sleeps on replied_;
 * the reader side fills or closes that slot, removes it from the table and wakes the sleepers.
 * Readable output that answers no request goes out as events. pending_mutex_ guards the table and
 * the slots, write_mutex_ only the writer, so replies can be taken in while a write is blocked.
 */
#include "agent/codex_channel.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "support/files.h"
#include "support/log.h"

namespace quillory::agent {

namespace {

// Rebuilds the value with members inserted in byte order at every depth; arrays keep their order.
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
Json with_sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(with_sorted_keys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& key : keys) out[key] = with_sorted_keys(value.at(key));
  return out;
}

// Watches the top level of a JSON text that may be cut off anywhere.
class HeadSniffer : public nlohmann::json_sax<SortedJson> {
 public:
  std::optional<std::string> id;
  bool has_method = false;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      if (k == "method") has_method = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const SortedJson::exception&) override { return false; }

 private:
  // Only a scalar directly under a top-level "id" counts, and the first one wins. In
  // {"id":7,"result":{"id":9,"te the 7 is taken at depth 1, the 9 is passed over at depth 2, and
  // the cut ends the parse with id still "7".
  bool scalar(std::optional<std::string> text) {
    if (depth_ == 1 && key_ == "id" && !id) id = std::move(text);
    key_.clear();
    return true;
  }
  bool open() {
    if (depth_ == 1) key_.clear();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

}  // namespace

std::string codex_line_text(const Json& value) { return dump_json(with_sorted_keys(value)); }

std::optional<std::string> reply_key_in_head(std::string_view head) {
  HeadSniffer sniffer;
  // The parse result is ignored, as a cut-off text is bound to fail; what the sniffer saw before
  // the cut is the answer. A "method" marks a request or notification, not a reply.
  SortedJson::sax_parse(head, &sniffer, SortedJson::input_format_t::json, false);
  if (sniffer.has_method) return std::nullopt;
  return sniffer.id;
}

CodexChannel::CodexChannel(LineWriter writer, CodexEventSink events, size_t max_line_bytes)
    : writer_(std::move(writer)), events_(std::move(events)), max_line_bytes_(max_line_bytes) {}

void CodexChannel::emit(std::string_view event, const Json& payload) const {
  if (!events_) return;
  // An exception from the sink stops here, so the reader that called can go on to its next line.
  try {
    events_(event, payload);
  } catch (const std::exception& e) {
    log_info("codex", "an event could not be sent: {}", e.what());
  }
}

Status CodexChannel::write_line(const Json& value) {
  const std::string text = codex_line_text(value);
  int err;
  {
    // Held for the whole line, so lines of several threads can't mix. Without a writer the result
    // is EPIPE, as with a closed pipe.
    std::lock_guard lock(write_mutex_);
    err = writer_ ? writer_(text) : EPIPE;
  }
  if (err) return fail(Error::io(err, fmt::format("写入 Codex App Server 失败：{}", os_error_text(err))));
  return {};
}

Result<Json> CodexChannel::request(std::string_view method, const Json& params, std::chrono::milliseconds deadline) {
  const uint64_t id = next_id_.fetch_add(1);
  const std::string key = std::to_string(id);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_mutex_);
    // After the end of the output no reply can come.
    if (ended_) slot->closed = true;
    // Registered before the write, since the reply may arrive before write_line returns.
    pending_[key] = slot;
  }
  Json line = Json::object();
  line["id"] = id;
  line["method"] = std::string(method);
  line["params"] = params;
  if (auto written = write_line(line); !written) {
    std::lock_guard lock(pending_mutex_);
    pending_.erase(key);
    return fail(std::move(written).error());
  }
  // All requests share replied_, so each wakes on any change and looks at its own slot. A closed
  // slot ends the wait at once, with the same text as a timeout.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock lock(pending_mutex_);
  // A request that times out leaves its entry: a late reply is then taken in silence.
  if (!replied_.wait_until(lock, until, [&] { return slot->reply || slot->failure || slot->closed; }) ||
      (slot->closed && !slot->reply && !slot->failure))
    return fail(fmt::format("Codex 请求超时：{}", method));
  if (slot->failure) return fail(fmt::format("Codex {} 失败：{}", method, *slot->failure));
  const Json reply = std::move(*slot->reply);
  lock.unlock();
  if (reply.is_object() && reply.contains("error")) {
    const Json& error = reply["error"];
    std::string message = "未知 Codex 错误";
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      message = error["message"].get<std::string>();
    return fail(fmt::format("Codex {} 失败：{}", method, message));
  }
  if (reply.is_object() && reply.contains("result")) return reply["result"];
  return Json(nullptr);
}

bool CodexChannel::deliver(const std::string& key, Json reply) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(key);
  if (it == pending_.end()) return false;
  it->second->reply = std::move(reply);
  pending_.erase(it);
  replied_.notify_all();
  return true;
}

void CodexChannel::stdout_line(const ChildLine& line) {
  if (line.overlong_bytes) {
    // Too long to read: the request it answers fails now instead of at its deadline.
    auto key = reply_key_in_head(line.overlong_head);
    if (!key) return;
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(*key);
    if (it == pending_.end()) return;
    it->second->failure =
        fmt::format("回复有 {} 字节，超过了一行 {} 字节的上限", line.overlong_bytes, max_line_bytes_);
    pending_.erase(it);
    replied_.notify_all();
    return;
  }
  auto parsed = parse_json(line.text);
  if (!parsed) {
    emit(kCodexLogEvent, Json{{"stream", "stdout"}, {"text", line.text}});
    return;
  }
  Json& value = *parsed;
  if (value.is_object() && !value.contains("method") && value.contains("id")) {
    // Ids are compared as text: 7 and "7" both find the request stored under "7".
    const Json& id = value["id"];
    std::optional<std::string> key;
    if (id.is_string())
      key = id.get<std::string>();
    else if (id.is_number())
      key = id.dump();
    // value is passed as a copy, so it is still whole for the event when no request waits under
    // this key.
    if (key && deliver(*key, value)) return;
  }
  emit(kCodexMessageEvent, value);
}

void CodexChannel::stderr_line(const ChildLine& line) {
  if (line.overlong_bytes) return;  // told in the log by the reader
  emit(kCodexLogEvent, Json{{"stream", "stderr"}, {"text", line.text}});
}

void CodexChannel::stdout_ended() {
  {
    std::lock_guard lock(pending_mutex_);
    ended_ = true;
    // Each waiting request holds its own share of its slot, so the table can be emptied right
    // away.
    for (auto& [key, slot] : pending_) slot->closed = true;
    pending_.clear();
    replied_.notify_all();
  }
  // Sent after the lock is released, so the sink may call back into the channel without a
  // deadlock.
  emit(kCodexProcessEvent, Json{{"reason", "Codex App Server 已退出"}, {"running", false}});
}

bool CodexChannel::output_ended() const {
  std::lock_guard lock(pending_mutex_);
  return ended_;
}

size_t CodexChannel::waiting() const {
  std::lock_guard lock(pending_mutex_);
  // Counts timed-out requests too, until a late reply or the end of the output removes them.
  return pending_.size();
}

}  // namespace quillory::agent
