/*
 * Serves one fixed manifest text from a loopback port. start() configures a server for a single
 * request, gives its request and failure handlers the same answer, and starts a watchdog thread
 * that stops the server at the deadline. wait() and the destructor both end by joining that
 * thread.
 */
#include "updater/manifest_server.h"

#include <fmt/format.h>

namespace quillory::updater {

std::string manifest_response(std::string_view body) {
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      body.size());
  out.append(body);
  return out;
}

Result<std::unique_ptr<LocalManifestServer>> LocalManifestServer::start(std::string body,
                                                                        ManifestServeLimits limits) {
  // Both handlers share this text, which lives as long as either of them.
  auto answer = std::make_shared<const std::string>(manifest_response(body));
  auto response = [answer] { return http::Response(*answer); };
  const int io_ms = static_cast<int>(limits.io_timeout.count());
  // A zero or negative deadline becomes 1 ms.
  const int deadline_ms = static_cast<int>(std::max<int64_t>(1, limits.deadline.count()));

  http::Options o;
  o.address = "127.0.0.1";
  // Port 0 lets the system choose a free port, which url() then reports.
  o.ports = {0};
  o.name = "update-manifest";
  o.one_request = true;
  o.accept_timeout_ms = deadline_ms;
  o.head_timeout_ms = io_ms;
  o.body_timeout_ms = io_ms;
  o.write_timeout_ms = io_ms;
  // At most one second: an io_timeout of 5000 gives 1000, one of 200 gives 200.
  o.linger_ms = std::min(1000, io_ms);
  o.max_head_bytes = limits.max_head_bytes;
  o.max_connections = 1;
  o.handler_threads = 1;
  // Nothing of the request matters: a head cut short, a body too large or a peer too slow to
  // finish its request still gets the manifest.
  o.on_failure = [response](const http::RequestFailure&) { return response(); };
  QY_TRY(server,
         http::HttpServer::start(std::move(o), [response](const http::Request&) { return response(); }));

  std::unique_ptr<LocalManifestServer> out(new LocalManifestServer(std::move(server)));
  // The thread may hold a bare pointer because the destructor joins it before server_ is released.
  http::HttpServer* raw = out->server_.get();
  try {
    out->watchdog_ = std::thread([raw, deadline_ms] {
      if (!raw->wait_ms(deadline_ms)) raw->stop();
    });
  } catch (const std::system_error& e) {
    return fail(fmt::format("cannot start the update manifest server: {}", e.what()));
  }
  return out;
}

LocalManifestServer::~LocalManifestServer() {
  // Stopping first lets the watchdog's wait end; joining first could block until the deadline. A
  // std::thread destroyed while joinable would terminate the program.
  server_->stop();
  if (watchdog_.joinable()) watchdog_.join();
}

std::string LocalManifestServer::url() const {
  return fmt::format("http://127.0.0.1:{}/", port());
}

void LocalManifestServer::wait() {
  // The join happens once; a later wait() returns at once.
  if (watchdog_.joinable()) watchdog_.join();
}

Status serve_local_update_manifest(std::string body, ManifestServeLimits limits) {
  QY_TRY(server, LocalManifestServer::start(std::move(body), limits));
  server->wait();
  return {};
}

}  // namespace quillory::updater
