/*
 * Gives the bridge its text forms and its clock. Browser kinds and connection states become fixed
 * lowercase words, and web_drop_json uses the browser words to turn a drag into an event payload.
 * browser_from_json reads back exactly what browser_text writes. unix_now_secs asks the test clock
 * first and otherwise adds the offset file's number to the system time; the test clock and its
 * mutex are the only mutable state here.
 */
#include "browser_extension/bridge_state.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "support/files.h"
#include "support/text.h"
#include "support/time.h"

namespace quillory::browser_extension {

std::string_view browser_text(BrowserKind browser) {
  return browser == BrowserKind::Chrome ? "chrome" : "edge";
}

Result<BrowserKind> browser_from_json(const Json& value) {
  if (!value.is_string()) return fail(json::invalid_type(value, "`chrome` or `edge`"));
  const auto& text = value.get_ref<const std::string&>();
  if (text == "chrome") return BrowserKind::Chrome;
  if (text == "edge") return BrowserKind::Edge;
  // The rejected text comes from outside and may hold broken UTF-8, so it is cleaned before it
  // enters an error message.
  return fail(fmt::format("unknown variant `{}`, expected `chrome` or `edge`", sanitize_utf8(text)));
}

// The switch has no default, so compilers that check enumerations can point out a state added
// without a word. The last return only serves a value outside the enumeration.
std::string_view state_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::NotDetected:
      return "not_detected";
    case ConnectionState::BrowserNotInstalled:
      return "browser_not_installed";
    case ConnectionState::ExtensionNotInstalled:
      return "extension_not_installed";
    case ConnectionState::Installing:
      return "installing";
    case ConnectionState::WaitingForBrowserConfirmation:
      return "waiting_for_browser_confirmation";
    case ConnectionState::WaitingForPairing:
      return "waiting_for_pairing";
    case ConnectionState::Connected:
      return "connected";
    case ConnectionState::TemporarilyDisconnected:
      return "temporarily_disconnected";
    case ConnectionState::Outdated:
      return "outdated";
    case ConnectionState::Error:
      return "error";
  }
  return "not_detected";
}

namespace {

// An empty optional becomes null, so its key stays in the object.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::mutex clock_mutex;
std::function<uint64_t()> test_clock;

int64_t clock_offset_from_file() {
  const char* file = std::getenv("QUILLORY_BRIDGE_CLOCK_OFFSET_FILE");
  if (!file || !*file) return 0;
  auto text = read_file(file);
  if (!text) return 0;
  std::string_view t = trim(*text);
  int64_t offset = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
  // The whole trimmed text must be one number: "-3600" gives -3600, while "3600s" stops at the "s"
  // and counts as 0.
  return ec == std::errc() && end == t.data() + t.size() ? offset : 0;
}

}  // namespace

Json web_drop_json(const WebDropCommitted& d) {
  Json out = Json::object();
  out["dragId"] = d.drag_id;
  out["browser"] = std::string(browser_text(d.browser));
  out["extensionId"] = d.extension_id;
  out["kind"] = d.kind;
  out["imageUrl"] = optional_json(d.image_url);
  out["dataUrl"] = optional_json(d.data_url);
  out["localPath"] = optional_json(d.local_path);
  out["pageUrl"] = optional_json(d.page_url);
  out["pageTitle"] = optional_json(d.page_title);
  out["imageTitle"] = optional_json(d.image_title);
  out["alt"] = optional_json(d.alt);
  out["width"] = optional_json(d.width);
  out["height"] = optional_json(d.height);
  out["sourceType"] = d.source_type;
  return out;
}

uint64_t unix_now_secs() {
  {
    // The lock is held while the test clock runs, so that function must not call unix_now_secs or
    // set_bridge_clock_for_tests: the mutex is not recursive.
    std::lock_guard lock(clock_mutex);
    if (test_clock) return test_clock();
  }
  const int64_t secs = now_s();
  const int64_t now = secs + clock_offset_from_file();
  // Without the clamp a negative sum would wrap to a huge unsigned time.
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

void set_bridge_clock_for_tests(std::function<uint64_t()> clock) {
  std::lock_guard lock(clock_mutex);
  test_clock = std::move(clock);
}

}  // namespace quillory::browser_extension
