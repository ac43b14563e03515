#pragma once
// The shell's updater, behind one interface: it reads one manifest endpoint, downloads the
// package the manifest names, verifies its minisign signature against the configured key and
// installs it. The Linux form installs release archives into the installation layout of
// support/installation.h.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory {
struct AppContext;
}

namespace quillory::updater {

// The updater's settings from the platform configuration document (plugins.updater).
struct UpdaterConfig {
  std::vector<std::string> endpoints;     // as written; fetch_update_manifest checks them
  std::string pubkey;                     // minisign public key; empty: updates cannot be verified
  bool allow_insecure_transport = false;  // plain-HTTP endpoints and mirrors
};

// "manifest 格式不符合预期：..." texts come from the caller; these are the reader's own.
Result<UpdaterConfig> read_updater_config(std::string_view document);
// The document in force for `app`: its override, else the compiled one.
std::string_view platform_config_for(const AppContext& app);
// True when the running application is an installed release and a key is configured.
bool auto_updater_available(const AppContext& app);
// The version `current` of the installation names (its VERSION file): after an install that has
// not been restarted into, newer than the running one. None outside an installation.
std::optional<std::string> version_in_use(const AppContext& app);

inline constexpr std::string_view kUpdaterUserAgent = "quillory-updater/1.0.0";
// A package larger than this is refused while it downloads.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{2} << 30;

// Only https, except http to a loopback address (the local manifest) or where the
// configuration allows plain HTTP.
Status check_update_transport(std::string_view url, bool allow_insecure, bool loopback_http_ok);

struct AvailableUpdate {
  std::string version;
  std::string download_url;
  std::string signature;
  std::chrono::milliseconds timeout{120000};
};

struct DownloadCallbacks {
  // Each chunk's length and the declared Content-Length, if any.
  std::function<void(uint64_t chunk, std::optional<uint64_t> content_length)> on_chunk;
  std::function<void()> on_finish;
};

struct DownloadedPackage {
  std::string bytes;
  uint64_t length = 0;  // == bytes.size() unless the package was longer than allowed
  bool longer_than_allowed() const { return length > bytes.size(); }
};

struct InstallRequest {
  std::string version;
  // The installer child's temporary folder (TEMP, TMP and TMPDIR in its own environment).
  std::optional<std::filesystem::path> scratch_dir;
};

class ShellUpdater {
 public:
  virtual ~ShellUpdater() = default;
  // The one manifest the check reads.
  virtual Status set_endpoints(std::vector<std::string> endpoints) = 0;
  virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
  // An update newer than the running version, or none.
  virtual Result<std::optional<AvailableUpdate>> check() = 0;
  // The package bytes, signature-verified, at most `max_bytes` of them. A longer package is not
  // kept: its length (declared, or counted up to kMaxPackageBytes) comes back with no bytes and
  // no verification, for the caller's size check.
  virtual Result<DownloadedPackage> download_and_verify(const AvailableUpdate& update,
                                                        const DownloadCallbacks& callbacks, uint64_t max_bytes) = 0;
  virtual Status install(const AvailableUpdate& update, std::string_view package,
                         const InstallRequest& request) = 0;
};

struct ShellUpdaterOptions {
  UpdaterConfig config;
  std::string current_version;
  std::filesystem::path install_root;  // "": the running installation
  std::string user_agent = std::string(kUpdaterUserAgent);
};

// Fails without a usable public key.
Result<std::unique_ptr<ShellUpdater>> make_shell_updater(ShellUpdaterOptions options);

}  // namespace quillory::updater
