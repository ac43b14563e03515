#pragma once
// The asset protocol over loopback HTTP, for media elements: WebKit's media player loads only
// http(s) and blob addresses, never a custom scheme. It binds 127.0.0.1 only, and a random
// token in every address authorises the request.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/result.h"

namespace quillory::shell {

class MediaRelay {
 public:
  // Listens on a free loopback port; the answers follow the asset protocol's, without its cut of
  // long ranges.
  static Result<std::unique_ptr<MediaRelay>> start();
  ~MediaRelay();
  MediaRelay(const MediaRelay&) = delete;
  MediaRelay& operator=(const MediaRelay&) = delete;

  // "http://127.0.0.1:<port>/<token>": a path percent-encoded as for the asset protocol follows
  // after one more "/".
  const std::string& origin() const { return origin_; }

 private:
  MediaRelay(int listener, uint16_t port, std::string token);
  void accept_loop();
  void serve(int connection);

  int listener_;
  uint16_t port_;
  std::string token_;
  std::string origin_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

}  // namespace quillory::shell
