#pragma once
// The phone receiver: a small HTTP/1.1 server on the local network through which a phone sends
// texts, links and files. One request per connection; every reply a short JSON object. GET, POST
// and PUT must carry the pairing token, which is checked before any body is read; bodies are
// streamed to an unnamed file, never held whole in memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "intake/mobile_items.h"
#include "shell/service.h"
#include "support/result.h"

namespace quillory::shell {
class Shell;
}

namespace quillory::intake {

inline constexpr const char* kMobileServerReady = "mobile-server-ready";
inline constexpr const char* kMobileConnected = "mobile-connected";
// Set to an address literal, it replaces 0.0.0.0 (tests bind the receiver to loopback).
inline constexpr const char* kMobileBindAddressEnv = "QUILLORY_MOBILE_BIND_ADDRESS";

struct MobileReceiverLimits {
  uint64_t max_body_bytes = 1ull << 30;                   // 413 above
  uint64_t max_memory_body_bytes = kMobileInMemoryLimit;  // JSON, form and text bodies: 413 above
  size_t max_head_bytes = 1024 * 1024;                    // without the blank line: 400
  int max_connections = 32;                               // requests being received or answered
  int max_pending = 128;                                  // connections still sending their head
  // The head's whole time. A body has none: a large upload on a slow network may take minutes,
  // and is bounded by the silence limit and the size caps instead.
  int request_timeout_ms = 60000;
  int idle_timeout_ms = 8000;  // the longest silence while receiving
  int send_timeout_ms = 8000;
  int handler_threads = 4;
};

struct MobileReceiverOptions {
  std::string address = "0.0.0.0";
  std::vector<uint16_t> ports = {1420, 17890, 17891, 17892};
  std::filesystem::path data_dir;
  shell::Shell* shell = nullptr;
  RecentMobileSignatures* signatures = nullptr;  // none: the process-wide table
  MobileReceiverLimits limits;
};

// `"{escaped}"` bodies: backslash, double quote, line feed and carriage return escaped.
std::string json_escape_reply_text(std::string_view text);
// The whole reply: status line, the fixed headers, the body.
std::string mobile_reply(std::string_view status, std::string_view body);

class MobileReceiver {
 public:
  // Binds the first free port of the list and serves; the failure when none binds.
  static Result<std::unique_ptr<MobileReceiver>> start(MobileReceiverOptions options);
  ~MobileReceiver();  // stop()
  MobileReceiver(const MobileReceiver&) = delete;
  MobileReceiver& operator=(const MobileReceiver&) = delete;

  uint16_t port() const;
  // Closes the listener and every connection and waits for running requests. Idempotent.
  void stop();

 private:
  struct Impl;
  explicit MobileReceiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The start at application start-up: binds (logging each refused port), records the port,
// makes the token and sends "mobile-server-ready" with the pair address ("" without a local
// network address). None when no port binds; the application runs without the receiver.
std::unique_ptr<MobileReceiver> run_mobile_pairing_server(const std::filesystem::path& data_dir,
                                                          shell::Shell& shell);

// The phone receiver as a service: the two pairing commands, and the receiver from the
// application's start to its exit. A receiver that cannot start is logged; the application runs
// without it.
class MobileReceiverService : public Service {
 public:
  std::string_view name() const override { return "phone-receiver"; }
  void register_commands(CommandTable& table) const override;
  Status start(AppContext& app) override;
  void stop() override;

 private:
  std::unique_ptr<MobileReceiver> receiver_;
};

}  // namespace quillory::intake
