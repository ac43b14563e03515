#pragma once
// A window's messages from its pages, waiting their turn: calls reach the bridge in the order
// they were sent, and a large message is read off the main thread (reading 5 MB of JSON there
// froze every window) while the ones behind it wait. Everything but the reading happens on the
// main thread; the inbox takes no toolkit type, so it runs the same under test.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "shell/bridge.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::shell {

// A page's message text, owned with the free function of whoever made it (the toolkit's).
struct PageText {
  std::unique_ptr<char, void (*)(void*)> data{nullptr, nullptr};
  size_t size = 0;
  std::string_view view() const { return data ? std::string_view(data.get(), size) : std::string_view(); }
};

class PageInbox {
 public:
  using Reply = std::function<void(Result<Json>)>;
  // Runs a task on the main thread later; called from the reading threads too.
  using Post = std::function<void(std::function<void()>)>;
  // A message read, in its turn, on the main thread.
  using Deliver =
      std::function<void(const std::string& label, bool app_page, BridgeMessage message, Reply reply)>;

  static constexpr size_t kReadOffMainBytes = 256 * 1024;

  PageInbox(Post post, Deliver deliver, size_t read_off_main_bytes = kReadOffMainBytes);
  // Waits for the messages still being read; their replies are never sent.
  ~PageInbox();
  PageInbox(const PageInbox&) = delete;
  PageInbox& operator=(const PageInbox&) = delete;

  // A message from window `label`'s page (`app_page`: the application's own origin). A short one
  // is read at once; a long one moves to a reading thread, with no copy of its text.
  void push(std::string label, bool app_page, PageText text, Reply reply);
  // Delivers the messages that are read, in order, up to the first still being read.
  void drain();
  size_t waiting() const { return messages_.size(); }

 private:
  struct Message;
  Post post_;
  Deliver deliver_;
  size_t read_off_main_bytes_;
  std::deque<std::unique_ptr<Message>> messages_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillory::shell
