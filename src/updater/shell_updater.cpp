/*
 * Finds a newer version through a manifest, downloads the package it names, verifies its signature
 * and hands it to the release installer. An updater is created only if the configured key parses;
 * set_endpoints must then succeed before check, and the update that check returns feeds
 * download_and_verify and install. Manifest endpoints, the download address and redirects of the
 * download all pass the same transport test, with plain loopback http accepted for endpoints alone
 * unless insecure transport is allowed. The free functions answer, from configuration and disk,
 * whether updating is possible and which version is in use.
 */
#include "updater/shell_updater.h"

#include <fmt/format.h>

#include <charconv>

#include "net/http_client.h"
#include "net/network_error.h"
#include "shell/app_config.h"
#include "shell/dispatcher.h"
#include "support/files.h"
#include "support/installation.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/release_install.h"
#include "updater/updater_service_config.h"
#include "updater/version.h"

namespace quillory::updater {
namespace fs = std::filesystem;

// Text that is not JSON is an error, but a missing or wrongly typed section or field just keeps
// its default. Endpoints that are not strings are skipped, so a list of one address and the number
// 5 yields the address.
Result<UpdaterConfig> read_updater_config(std::string_view document) {
  QY_TRY(doc, parse_sorted_json(document));
  UpdaterConfig out;
  if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].is_object() ||
      !doc["plugins"].contains("updater") || !doc["plugins"]["updater"].is_object())
    return out;
  const SortedJson& u = doc["plugins"]["updater"];
  if (auto it = u.find("endpoints"); it != u.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.endpoints.push_back(e.get<std::string>());
  if (auto it = u.find("pubkey"); it != u.end() && it->is_string()) out.pubkey = it->get<std::string>();
  if (auto it = u.find("allowInsecureTransport"); it != u.end() && it->is_boolean())
    out.allow_insecure_transport = it->get<bool>();
  return out;
}

// A configured document replaces the one the shell supplies. The view does not own its text, so it
// must not be kept longer than the configuration it points into.
std::string_view platform_config_for(const AppContext& app) {
  const std::string& document = app.config<UpdaterServiceConfig>().platform_config;
  return document.empty() ? shell::platform_config_document() : std::string_view(document);
}

namespace {
// A configured folder wins and is returned without a look at the disk.
std::optional<fs::path> install_root_for(const fs::path& configured) {
  if (!configured.empty()) return configured;
  if (auto inst = running_installation()) return inst->root;
  return std::nullopt;
}
}  // namespace

bool auto_updater_available(const AppContext& app) {
  auto root = install_root_for(app.config<UpdaterServiceConfig>().install_root);
  if (!root) return false;
  std::error_code ec;
  // Tests the link itself, so a `current` whose target is gone still passes here, while
  // version_in_use, which resolves the link, returns nothing for it.
  if (!fs::is_symlink(fs::symlink_status(*root / kInstallCurrentLink, ec))) return false;
  auto config = read_updater_config(platform_config_for(app));
  // The same key parse decides whether make_shell_updater succeeds, so a key that would be refused
  // there already makes updating unavailable here.
  return config && parse_minisign_public_key(config->pubkey).has_value();
}

// Reads the version from disk through `current`, so after an install has switched the link it
// gives the new version even while a process of the earlier one is still running. An unresolved
// link, an unreadable file and a blank file all give nothing.
std::optional<std::string> version_in_use(const AppContext& app) {
  auto root = install_root_for(app.config<UpdaterServiceConfig>().install_root);
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::canonical(*root / kInstallCurrentLink, ec);
  if (ec) return std::nullopt;
  auto text = read_file(dir / "VERSION");
  if (!text) return std::nullopt;
  std::string version(trim(*text));
  if (version.empty()) return std::nullopt;
  return version;
}

Status check_update_transport(std::string_view url, bool allow_insecure, bool loopback_http_ok) {
  auto parsed = parse_url(url);
  if (!parsed) return fail(parsed.error().with_prefix("invalid update address: "));
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    if (allow_insecure) return {};
    if (loopback_http_ok && parsed->host && *parsed->host == "127.0.0.1") return {};
    return fail("update addresses must use https");
  }
  return fail(fmt::format("update addresses must use https, not {}", parsed->scheme));
}

namespace {

std::string network_text(const net::NetworkError& e) {
  return net::describe_network_error(e);
}

// A field at the top level wins over the platform entry, even when it has the wrong type; callers
// test the type themselves. The pointer refers into the manifest and is valid only as long as that
// lives.
const SortedJson* manifest_field(const SortedJson& manifest, std::string_view field) {
  if (!manifest.is_object()) return nullptr;
  if (auto it = manifest.find(std::string(field)); it != manifest.end()) return &*it;
  return lookup_platform_field(manifest, field);
}

// Keeps endpoints and a timeout between calls but no connection: each request builds its own
// client.
class LinuxUpdater final : public ShellUpdater {
 public:
  LinuxUpdater(ShellUpdaterOptions options, MinisignPublicKey key)
      : options_(std::move(options)), key_(key) {}

  Status set_endpoints(std::vector<std::string> endpoints) override {
    if (endpoints.empty()) return fail("no update endpoint given");
    // All addresses are checked before the list is stored, so one bad address leaves the earlier
    // list in place.
    for (const auto& e : endpoints)
      QY_CHECK(check_update_transport(e, options_.config.allow_insecure_transport, true));
    endpoints_ = std::move(endpoints);
    return {};
  }
  void set_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }

  // Endpoints are tried in order, and only a failed request or a status outside 200 to 299 moves
  // on to the next. The first successful response decides: if it is not JSON or lacks a needed
  // field, the check fails even when more endpoints remain. An empty optional means there is
  // nothing newer.
  Result<std::optional<AvailableUpdate>> check() override {
    if (endpoints_.empty()) return fail("no update endpoint given");
    std::string last_error;
    for (const auto& endpoint : endpoints_) {
      net::ClientOptions o = net::standard_client_options(1);
      // At least one second: 200 ms becomes 1000, and a negative count cannot turn into a huge
      // unsigned one.
      o.total_timeout_ms = static_cast<uint64_t>(std::max<int64_t>(1000, timeout_.count()));
      o.user_agent = options_.user_agent;
      o.proxy_mode = net::ProxyMode::None;  // the endpoint is the loopback manifest
      net::HttpClient client(o);
      auto response = client.send(net::HttpRequest::get(endpoint));
      if (!response) {
        last_error = network_text(response.error());
        continue;
      }
      if (response->status < 200 || response->status > 299) {
        last_error = fmt::format("the update manifest request failed with status: {}",
                                 net::http_status_text(response->status));
        continue;
      }
      auto manifest = parse_sorted_json(response->body);
      if (!manifest) return fail(manifest.error().with_prefix("the update manifest is not JSON: "));
      const SortedJson* version = manifest_field(*manifest, "version");
      if (!version || !version->is_string())
        return fail("the version field was not set in the update manifest");
      std::string v = std::string(trim(version->get<std::string>()));
      QY_TRY(order, compare_app_versions(v, options_.current_version));
      // An equal version is not an update. This comes before the address and signature are read,
      // so a manifest for the current version needs neither.
      if (order != std::strong_ordering::greater) return std::optional<AvailableUpdate>{};
      const SortedJson* url = manifest_field(*manifest, "url");
      if (!url || !url->is_string()) return fail("the url field was not set in the update manifest");
      const SortedJson* signature = manifest_field(*manifest, "signature");
      if (!signature || !signature->is_string() || trim(signature->get<std::string>()).empty())
        return fail("the signature field was not set in the update manifest");
      AvailableUpdate update;
      update.version = v;
      update.download_url = url->get<std::string>();
      update.signature = signature->get<std::string>();
      QY_CHECK(check_update_transport(update.download_url, options_.config.allow_insecure_transport, false));
      return std::optional<AvailableUpdate>(std::move(update));
    }
    // Holds the reason from the last endpoint tried; earlier ones are overwritten.
    return fail(last_error);
  }

  // Success has two forms: verified bytes, or, for a package larger than max_bytes, empty bytes
  // with the length set and no signature check. Callers must compare the length with their limit
  // before using the bytes.
  Result<DownloadedPackage> download_and_verify(const AvailableUpdate& update, const DownloadCallbacks& callbacks,
                                                uint64_t max_bytes) override {
    const bool insecure = options_.config.allow_insecure_transport;
    net::ClientOptions o = net::standard_client_options(1);
    o.total_timeout_ms = static_cast<uint64_t>(std::max<int64_t>(1000, update.timeout.count()));
    o.user_agent = options_.user_agent;
    // A redirect may not leave https either.
    o.redirect_rule = [insecure](std::string_view target, const std::vector<std::string>& visited) -> Status {
      QY_CHECK(check_update_transport(target, insecure, false));
      return net::default_redirect_rule(target, visited);
    };
    net::HttpClient client(o);
    net::HttpRequest request = net::HttpRequest::get(update.download_url);
    request.header("Accept", "application/octet-stream");

    long status = 0;
    std::optional<uint64_t> content_length;
    DownloadedPackage out;
    uint64_t received = 0;
    auto on_head = [&](const net::HttpResponseHead& head) {
      status = head.status;
      if (auto cl = head.header("Content-Length")) {
        uint64_t n = 0;
        std::string_view t = trim(*cl);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole trimmed value must be one number: 1024 counts, while "1024, 1024" or a number
        // too big for 64 bits leaves the length unknown.
        if (ec == std::errc() && p == t.data() + t.size()) content_length = n;
      }
      // Returning false carries no reason, so the same two conditions are tested again after the
      // request.
      if (status < 200 || status > 299) return false;
      // Declared longer than allowed: its length is known without taking the body in.
      if (content_length && *content_length > max_bytes) return false;
      // Reached only when the declared length is within max_bytes, so the header cannot cause a
      // larger reservation.
      if (content_length) out.bytes.reserve(static_cast<size_t>(*content_length));
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) -> std::expected<void, net::ChunkFailure> {
      // Stops at the maximum instead of wrapping round to a small count that would pass the limit.
      // With a limit of 100 and two chunks of 60, the first is kept; the second brings the count
      // to 120 and is not stored.
      received = received > UINT64_MAX - chunk.size() ? UINT64_MAX : received + chunk.size();
      // Past the allowance the bytes are only counted, up to the hard cap, so the size check can
      // name the real length.
      if (received <= max_bytes) out.bytes.append(chunk);
      if (callbacks.on_chunk) callbacks.on_chunk(chunk.size(), content_length);
      // The hard cap ends only a download that is already over the limit; if max_bytes is the
      // larger of the two, reading continues up to max_bytes.
      if (received > max_bytes && received >= kMaxPackageBytes) return net::stop_reading();
      return {};
    };
    auto head = client.send_streaming(request, on_head, on_chunk);
    if (!head) return fail(network_text(head.error()));
    if (status < 200 || status > 299)
      return fail(fmt::format("Download request failed with status: {}", net::http_status_text(status)));
    if (content_length && *content_length > max_bytes) {
      out.bytes.clear();
      out.length = *content_length;
      return out;
    }
    // Marks the end of the transfer, not a good package: the size and signature checks are still
    // to come.
    if (callbacks.on_finish) callbacks.on_finish();
    out.length = received;
    if (received > max_bytes) {
      // What was kept is just the beginning of the package, so it is dropped.
      out.bytes.clear();
      return out;
    }
    QY_TRY(signature, parse_minisign_signature(update.signature));
    QY_CHECK(verify_minisign(key_, signature, out.bytes));
    return out;
  }

  // Does not repeat the signature check, so the caller must pass bytes that download_and_verify
  // has verified.
  Status install(const AvailableUpdate& update, std::string_view package,
                 const InstallRequest& request) override {
    auto root = install_root_for(options_.install_root);
    if (!root) return fail("this copy of the application is not an installed release; nothing to replace");
    ReleaseInstallOptions o;
    o.root = *root;
    // The chosen version must match the package's VERSION file, or the installer refuses the
    // package.
    o.version = request.version.empty() ? update.version : request.version;
    o.scratch_dir = request.scratch_dir;
    return install_release_archive(o, package);
  }

 private:
  ShellUpdaterOptions options_;
  MinisignPublicKey key_;
  std::vector<std::string> endpoints_;
  // Applies to each endpoint request, not to the check as a whole: three silent endpoints can take
  // about 24 seconds. Downloads use the timeout in the update instead.
  std::chrono::milliseconds timeout_{8000};
};

}  // namespace

Result<std::unique_ptr<ShellUpdater>> make_shell_updater(ShellUpdaterOptions options) {
  // The key has to be parsed before `options`, which holds its text, is moved into the updater.
  QY_TRY(key, parse_minisign_public_key(options.config.pubkey));
  return std::unique_ptr<ShellUpdater>(new LinuxUpdater(std::move(options), key));
}

}  // namespace quillory::updater
