#include "shell/page_inbox.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace quillory::shell {

struct PageInbox::Message {
  std::string label;
  bool app_page = false;
  std::optional<Result<BridgeMessage>> message;  // none while it is being read
  std::future<Result<BridgeMessage>> reading;
  std::thread reader;
  Reply reply;
  ~Message() {
    if (reader.joinable()) reader.join();
  }
};

PageInbox::PageInbox(Post post, Deliver deliver, size_t read_off_main_bytes)
    : post_(std::move(post)), deliver_(std::move(deliver)), read_off_main_bytes_(read_off_main_bytes) {}

PageInbox::~PageInbox() {
  alive_.reset();
  messages_.clear();  // waits for any message still being read
}

void PageInbox::push(std::string label, bool app_page, PageText text, Reply reply) {
  auto incoming = std::make_unique<Message>();
  incoming->label = std::move(label);
  incoming->app_page = app_page;
  incoming->reply = std::move(reply);
  if (text.size < read_off_main_bytes_) {
    incoming->message = parse_bridge_message(text.view());
  } else {
    std::weak_ptr<bool> alive = alive_;
    std::promise<Result<BridgeMessage>> read;
    incoming->reading = read.get_future();
    // The text moves to the reader: no copy of it on the main thread.
    incoming->reader = std::thread([this, alive, read = std::move(read), text = std::move(text)]() mutable {
      read.set_value(parse_bridge_message(text.view()));
      // Once the value is there: the drain finds it ready.
      post_([this, alive] {
        if (alive.lock()) drain();
      });
    });
  }
  messages_.push_back(std::move(incoming));
  drain();
}

void PageInbox::drain() {
  while (!messages_.empty()) {
    Message& front = *messages_.front();
    if (!front.message) {
      if (front.reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      front.message = front.reading.get();
      front.reader.join();
    }
    // Taken off first: a handler may run a nested main loop that receives the next messages.
    std::unique_ptr<Message> next = std::move(messages_.front());
    messages_.pop_front();
    if (!*next->message) {
      next->reply(fail(next->message->error()));
      continue;
    }
    deliver_(next->label, next->app_page, std::move(**next->message), std::move(next->reply));
  }
}

}  // namespace quillory::shell
