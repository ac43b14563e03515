#pragma once
// A loopback HTTP/1.1 responder that hands one rewritten update manifest to the updater, which
// reads manifests only over HTTP: it answers exactly one request, whatever it asks, and ends, or
// gives up at its deadline. It runs on the project's HTTP server core; every wait for the peer
// is bounded, so a local client that connects and stays silent cannot hold an update.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http_server/http_server.h"
#include "support/result.h"

namespace quillory::updater {

struct ManifestServeLimits {
  std::chrono::milliseconds deadline{30000};   // the whole serve, from its start
  std::chrono::milliseconds io_timeout{5000};  // receiving the request, and each wait to send
  size_t max_head_bytes = 64 * 1024;           // request bytes read before answering anyway
};

// The exact bytes written: the head with the body's byte length, then the body.
std::string manifest_response(std::string_view body);

// Started by a download attempt, which waits for its end once the updater has read the manifest;
// dropping it stops the serve.
class LocalManifestServer {
 public:
  static Result<std::unique_ptr<LocalManifestServer>> start(std::string body,
                                                            ManifestServeLimits limits = {});
  ~LocalManifestServer();
  LocalManifestServer(const LocalManifestServer&) = delete;
  LocalManifestServer& operator=(const LocalManifestServer&) = delete;

  uint16_t port() const { return server_->port(); }
  std::string url() const;  // "http://127.0.0.1:{port}/"
  // Until one request has been answered, or the deadline has passed and the serve was stopped.
  void wait();
  bool ended() const { return server_->ended(); }

 private:
  explicit LocalManifestServer(std::unique_ptr<http::HttpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<http::HttpServer> server_;
  std::thread watchdog_;  // stops the serve at its deadline
};

// The same, waited for: binds, answers one request or gives up, and returns.
Status serve_local_update_manifest(std::string body, ManifestServeLimits limits = {});

}  // namespace quillory::updater
