#pragma once
// A loopback HTTP/1.1 responder that hands one rewritten update manifest to the updater, which
// reads manifests only over HTTP: it answers exactly one request, whatever it asks, and closes,
// or gives up at its deadline. Every read and write is bounded, so a local client that connects
// and stays silent cannot hold an update.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "support/result.h"

namespace quillory::updater {

struct ManifestServeLimits {
  std::chrono::milliseconds deadline{30000};   // the whole serve, from its start
  std::chrono::milliseconds io_timeout{5000};  // one read or write of the connection
  std::chrono::milliseconds accept_pause{20};  // between tries while nobody has connected
  size_t max_head_bytes = 64 * 1024;           // request bytes read before answering anyway
};

// A TCP listener on 127.0.0.1, port chosen by the system, in non-blocking mode.
class ManifestListener {
 public:
  static Result<ManifestListener> bind_loopback();
  ManifestListener(ManifestListener&& other) noexcept;
  ManifestListener& operator=(ManifestListener&& other) noexcept;
  ManifestListener(const ManifestListener&) = delete;
  ManifestListener& operator=(const ManifestListener&) = delete;
  ~ManifestListener();

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  ManifestListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The exact bytes written: the head with the body's byte length, then the body.
std::string manifest_response(std::string_view body);

// Serves one connection at most, then closes the listener. Reports nothing.
void serve_local_update_manifest(ManifestListener listener, std::string body, ManifestServeLimits limits = {});

// The serve on a thread of its own, which owns the listener and the body.
class LocalManifestServer {
 public:
  static Result<LocalManifestServer> start(std::string body, ManifestServeLimits limits = {});
  LocalManifestServer(LocalManifestServer&&) noexcept = default;
  LocalManifestServer& operator=(LocalManifestServer&& other) noexcept;
  // A server never waited for runs on until it has served or its deadline has passed.
  ~LocalManifestServer();

  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:{port}/"
  void wait();              // until the serve has ended

 private:
  LocalManifestServer(std::thread thread, uint16_t port) : thread_(std::move(thread)), port_(port) {}
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace quillory::updater
