#pragma once
// The asset protocol over loopback HTTP, for media elements: WebKit's media player loads only
// http(s) and blob addresses, never a custom scheme. It binds 127.0.0.1 only, and a random
// token in every address authorises the request.
#include <cstdint>
#include <memory>
#include <string>

#include "shell/service.h"
#include "support/result.h"

namespace quillory::http {
class HttpServer;
}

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
  uint16_t port() const;

  // Closes the listener and every connection.
  void stop();

  // A request head must be complete this long after the connection opens; slow or idle peers
  // are closed then, and never hold one of the places of valid requests.
  static constexpr int kHeadTimeoutMs = 5000;
  static constexpr int kMaxConnections = 32;

 private:
  MediaRelay() = default;
  std::string token_;
  std::string origin_;
  std::unique_ptr<http::HttpServer> server_;
};

// The relay as a service: started before the windows are made, so their pages get its origin;
// without it, media plays through the asset protocol.
class MediaRelayService : public Service {
 public:
  std::string_view name() const override { return "media-relay"; }
  Status start(AppContext& app) override;
  void stop() override;
  const MediaRelay* relay() const { return relay_.get(); }

 private:
  std::unique_ptr<MediaRelay> relay_;
};

}  // namespace quillory::shell
