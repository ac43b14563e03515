#pragma once
// What a phone needs to reach the phone receiver: the machine's local network address, the
// receiver's port and the pairing token, joined into the pair address the main window shows as
// a code to scan. The token lives in memory only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quillory {
class CommandTable;
}

namespace quillory::intake {

inline constexpr uint16_t kDefaultMobilePort = 1420;
inline constexpr const char* kNoLanAddress =
    "The Local IP Address wasn't available in the network interfaces list/table";

// 0 until the receiver has bound a port, then that port.
std::atomic<uint16_t>& mobile_server_port();
// The port for the pair address: mobile_server_port(), 1420 while it is 0.
uint16_t mobile_pair_port();

// 16 bytes of the system's secure random source as 32 lower-case hex digits, made once per
// process on first use (from any thread; all callers see the same value). Fails only when the
// random source does, and then for the rest of the process.
Result<std::string> mobile_pairing_token();
// Whether `candidate` is the token, in time that does not depend on where they differ.
bool mobile_token_matches(std::string_view candidate);

struct InterfaceAddress {
  std::string interface;
  bool loopback = false;
  std::optional<std::string> ipv4;  // dotted decimal; none for other address families
};

// The interface list in the operating system's order, or the system's error text.
using InterfaceLister = std::function<Result<std::vector<InterfaceAddress>>()>;
// getifaddrs(3).
Result<std::vector<InterfaceAddress>> system_interface_addresses();
// Set to an IPv4 address, it stands for the interface list: one non-loopback interface with it
// (end-to-end tests show a documentation address instead of the machine's).
inline constexpr const char* kMobileLanAddressEnv = "QUILLORY_MOBILE_LAN_ADDRESS";
// Replaces the list for the rest of the process (tests); none restores the system's.
void set_interface_lister(InterfaceLister lister);

// The first IPv4 address of a non-loopback interface, in list order.
Result<std::string> lan_ip_address_from(const std::vector<InterfaceAddress>& list);
Result<std::string> lan_ip_address();

// "http://{ip}:{port}/pair?token={token}".
std::string mobile_pair_url(std::string_view ip, uint16_t port, std::string_view token);

// get_local_ip, get_mobile_pair_url.
void register_mobile_pairing_commands(CommandTable& table);

}  // namespace quillory::intake
