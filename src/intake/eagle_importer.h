#pragma once
// The native side of the Eagle import: a relay of single GET requests to the local API that a
// running Eagle offers on 127.0.0.1:41595, two probes of whether Eagle runs, and a read-only
// reader of an Eagle ".library" folder. Everything else of the import runs in the pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "support/json.h"
#include "support/result.h"

namespace quillory::intake {

inline constexpr std::string_view kEagleApiPrefix = "http://127.0.0.1:41595/api/";
inline constexpr uint16_t kEaglePort = 41595;
inline constexpr long kEagleTimeoutMs = 1500;
inline constexpr const char* kEagleApiRefused = "Eagle API 只允许访问本机 127.0.0.1:41595";

// Blocking. GET of a URL under kEagleApiPrefix; Eagle's JSON unchanged. Control characters and
// blanks inside the URL are refused like any other address.
Result<Json> eagle_api_get(std::string_view url);

// Blocking, at most kEagleTimeoutMs: whether something accepts connections on Eagle's port.
bool eagle_probe_port();

// Blocking: whether a process named exactly "Eagle" runs (pgrep -x Eagle).
Result<bool> eagle_probe_process();

// Which entries of the library's "images" listing one read looks at: from `offset` on, at most
// `limit` of them (all without a limit). A large library is read in pieces so that no single
// reply is too big for the page to take in at once.
struct EagleReadWindow {
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
};

// Blocking, read only: the library's name and canonical path, its folder tree and its items.
// Entries whose resolved path leaves the library folder are left out. With a limit, the reply
// also holds `next`, the offset of the first entry not looked at, while the listing goes on.
Result<Json> eagle_read_offline_library(std::string_view path, EagleReadWindow window = {});

namespace testing {
// Sends the relay's requests and the port probe to "http://127.0.0.1:<port>" instead of Eagle's
// port; the refusal rules still apply to the address the page gives. Only loopback origins are
// taken; an empty text restores Eagle's own.
void set_eagle_api_origin_for_tests(std::string origin);
}  // namespace testing

}  // namespace quillory::intake

namespace quillory {
// `eagle_api_get`, `eagle_probe_port`, `eagle_probe_process` and `eagle_read_offline_library`.
void register_eagle_commands(CommandTable& table);
}  // namespace quillory
