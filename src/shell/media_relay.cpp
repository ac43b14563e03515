/*
 * Serves application assets to media elements from a loopback HTTP server guarded by a random
 * token. MediaRelay::start makes the token, configures the server and then composes the origin
 * from port and token. A request first passes the admit check; answer then drops the token from
 * its path and hands the rest to prepare_asset_answer. Both callbacks hold the same prefix, so the
 * length that admit checks is the length answer cuts by.
 */
#include "shell/media_relay.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <optional>

#include "http_server/http_server.h"
#include "shell/app_config.h"
#include "shell/asset_protocol.h"
#include "shell/shell.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::shell {

namespace {

// Fills 32 bytes from the kernel. getrandom may be interrupted or return fewer bytes than asked,
// so the loop resumes after the bytes already there; other failures give no token rather than a
// partly filled one.
std::optional<std::string> random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string head_text(const AssetResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status, r.reason, r.content_type);
  for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  return out;
}

http::Response refusal(int status, const char* reason, const std::string& text) {
  AssetResponse r;
  r.status = status;
  r.reason = reason;
  r.content_type = "text/plain; charset=utf-8";
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
  // Counts the bytes of the body, which travels apart from the head.
  r.headers.emplace_back("Content-Length", std::to_string(text.size()));
  return http::Response(head_text(r), text);
}

http::Response answer(const http::Request& request, size_t token_prefix) {
  AssetRequest asset;
  asset.method = request.method;
  // The prefix's last slash stays as the path's first: with a prefix /T/ of length 3, /T/a.mp4 is
  // cut at 2 and leaves /a.mp4.
  asset.uri = std::string(kAssetOrigin) + request.target.substr(token_prefix - 1);
  if (auto range = request.header("range")) asset.range = std::string(*range);
  asset.from_app_page = true;  // the token stands for the application's page
  AssetAnswer prepared = prepare_asset_answer(asset, UINT64_MAX);
  const AssetResponse& r = prepared.head;
  http::Response out(head_text(r));
  // A negative descriptor means the body is in memory; otherwise the file part of the response
  // names descriptor, offset and length.
  if (prepared.fd < 0) {
    out.body = r.body;
    return out;
  }
  out.file = http::FileBody{prepared.fd, prepared.offset, r.content_length};
  prepared.fd = -1;  // the server closes it once sent
  return out;
}

}  // namespace

Result<std::unique_ptr<MediaRelay>> MediaRelay::start() {
  auto token = random_token();
  if (!token) return fail("no random bytes for the media relay token");
  std::unique_ptr<MediaRelay> relay(new MediaRelay());
  relay->token_ = std::move(*token);
  // Both callbacks keep their own copy, because they outlive this function.
  const std::string prefix = "/" + relay->token_ + "/";

  http::Options options;
  options.address = "127.0.0.1";
  options.ports = {0};
  options.name = "media-relay";
  options.head_timeout_ms = kHeadTimeoutMs;
  options.write_timeout_ms = 20000;
  options.max_head_bytes = 16 * 1024;
  options.max_connections = kMaxConnections;
  options.handler_threads = 2;
  // The token and the address are checked as soon as the head is in, before the request takes
  // one of the places; anything else is turned away at once.
  options.admit = [prefix](const http::Request& request) -> std::optional<http::Response> {
    // Another site's page reaching the port by a rebound name or its own origin gets nothing.
    const std::string host = fmt::format("127.0.0.1:{}", request.local_port);
    // A request without an Origin header can pass, but one that names a different origin is
    // refused.
    auto origin = request.header("origin");
    const bool ours = request.header("host") == std::optional<std::string_view>(host) &&
                      (!origin || *origin == kAppOrigin) && request.target.size() >= prefix.size() &&
                      same_secret(std::string_view(request.target).substr(0, prefix.size()), prefix);
    if (!ours) return refusal(403, "Forbidden", "not an address of this application");
    return std::nullopt;
  };
  auto server = http::HttpServer::start(
      std::move(options), [prefix](const http::Request& request) { return answer(request, prefix.size()); });
  if (!server) return fail(server.error());
  // Port 0 lets the system choose, so the address can be composed only once the server is
  // listening.
  relay->origin_ = fmt::format("http://127.0.0.1:{}/{}", (*server)->port(), relay->token_);
  relay->server_ = std::move(*server);
  return relay;
}

MediaRelay::~MediaRelay() {
  stop();
}

uint16_t MediaRelay::port() const {
  return server_ ? server_->port() : 0;
}

void MediaRelay::stop() {
  if (server_) server_->stop();
}

Status MediaRelayService::start(AppContext& app) {
  auto relay = MediaRelay::start();
  if (!relay) {
    // A failed relay is logged but reported as success, so the application starts without it.
    log_info("shell", "media playback falls back to the asset protocol: {}", relay.error());
    return {};
  }
  relay_ = std::move(*relay);
  if (app.shell) app.shell->set_media_origin(relay_->origin());
  return {};
}

void MediaRelayService::stop() {
  if (relay_) relay_->stop();
  relay_.reset();
}

}  // namespace quillory::shell
