/*
 * Builds the address a phone opens to pair, from three parts with separate sources: an IPv4
 * address picked from the interface list, a port held in a process-wide atomic, and a token drawn
 * from OpenSSL. Both registered commands ask for the address first and fail with its error when
 * there is none. The shared state sits in function-local statics, made on first use, so no caller
 * depends on the order in which globals are initialised.
 */
#include "intake/mobile_pairing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "shell/dispatcher.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::intake {

namespace {

std::mutex& lister_mutex() {
  static std::mutex m;
  return m;
}

InterfaceLister& lister_override() {
  static InterfaceLister lister;
  return lister;
}

Result<std::string> make_token() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; after any other result the buffer must not become a token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("the secure random source failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::atomic<uint16_t>& mobile_server_port() {
  static std::atomic<uint16_t> port{0};
  return port;
}

uint16_t mobile_pair_port() {
  uint16_t port = mobile_server_port().load();
  return port == 0 ? kDefaultMobilePort : port;
}

Result<std::string> mobile_pairing_token() {
  // C++ runs this initialiser in one thread while others wait, which gives all callers one value
  // without a lock.
  static const Result<std::string> token = make_token();
  return token;
}

bool mobile_token_matches(std::string_view candidate) {
  auto token = mobile_pairing_token();
  // Without a token nothing matches, not even an empty candidate.
  if (!token) return false;
  // The length is no secret (always 32); the bytes are compared without an early exit.
  if (candidate.size() != token->size()) return false;
  // Reads token->size() bytes from both sides, so the length test above also keeps it inside the
  // candidate.
  return CRYPTO_memcmp(candidate.data(), token->data(), token->size()) == 0;
}

Result<std::vector<InterfaceAddress>> system_interface_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(Error::io(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.interface = it->ifa_name ? it->ifa_name : "";
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    // ifa_addr may be null, and an interface has one entry per address; entries without IPv4 are
    // still listed, with ipv4 empty.
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) entry.ipv4 = text;
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

void set_interface_lister(InterfaceLister lister) {
  std::lock_guard lock(lister_mutex());
  lister_override() = std::move(lister);
}

Result<std::string> lan_ip_address_from(const std::vector<InterfaceAddress>& list) {
  for (const auto& entry : list)
    if (!entry.loopback && entry.ipv4) return *entry.ipv4;
  return fail(kNoLanAddress);
}

Result<std::string> lan_ip_address() {
  InterfaceLister lister;
  {
    // The lister is copied under the lock and called after its release, so a lister that calls
    // set_interface_lister() cannot deadlock.
    std::lock_guard lock(lister_mutex());
    lister = lister_override();
  }
  if (!lister) {
    // Read only when no lister is set. A value inet_pton refuses, such as "localhost", is ignored.
    if (const char* fixed = std::getenv(kMobileLanAddressEnv); fixed && *fixed) {
      in_addr parsed{};
      if (::inet_pton(AF_INET, fixed, &parsed) == 1) return std::string(fixed);
    }
  }
  QY_TRY(list, lister ? lister() : system_interface_addresses());
  return lan_ip_address_from(list);
}

std::string mobile_pair_url(std::string_view ip, uint16_t port, std::string_view token) {
  return fmt::format("http://{}:{}/pair?token={}", ip, port, token);
}

void register_mobile_pairing_commands(CommandTable& table) {
  table.add("get_local_ip", CommandMode::Sync, "{} -> string", [](CommandCall&) -> CommandReply {
    QY_TRY(ip, lan_ip_address());
    return Json(ip);
  });
  table.add("get_mobile_pair_url", CommandMode::Sync, "{} -> string", [](CommandCall&) -> CommandReply {
    QY_TRY(ip, lan_ip_address());
    QY_TRY(token, mobile_pairing_token());
    return Json(mobile_pair_url(ip, mobile_pair_port(), token));
  });
}

}  // namespace quillory::intake
