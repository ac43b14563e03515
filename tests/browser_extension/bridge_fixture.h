/*
 * Runs a bridge inside the test process for each test and talks to it over TCP. SetUp starts it on
 * a free port, exchange opens a new connection per request, and parse_answer splits the reply into
 * status, head, body and JSON. Helpers compose valid heads and messages, so a test can spoil one
 * part at a time. Pairing must come before a request that needs a credential, and its result is
 * handed to with_credential. The port, bridge state and recording shell are shared by the methods
 * of one fixture.
 */
#pragma once
// A real bridge on a free loopback port with its own pairing file, and a raw-socket client that
// writes exact bytes and reads whole answers (every wait bounded).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "browser_extension/bridge_server.h"
#include "browser_extension/bridge_state.h"
#include "browser_extension/pairing.h"
#include "media/vips_support.h"
#include "support/json.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"
#include "testing/raw_client.h"

namespace quillory::browser_extension::testing_support {

// Both ids are well formed, 32 letters from a to p, so a refusal of the second one comes from the
// mismatch and not from its shape.
inline const std::string kExtensionId = "abcdefghijklmnopabcdefghijklmnop";
inline const std::string kOtherId = "ponmlkjihgfedcbaponmlkjihgfedcba";

// A real PNG made by libvips: a gradient of `width` x `height`.
inline std::string make_png(int width, int height) {
  // The library must be initialised before the first image is created.
  media::ensure_vips();
  // Band 0 of the coordinate image holds x, which gives the gradient from left to right. The cast
  // clips at 255, so columns past that are flat.
  vips::VImage image = vips::VImage::xyz(width, height).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  void* buffer = nullptr;
  size_t length = 0;
  image.write_to_buffer(".png", &buffer, &length);
  // The buffer belongs to GLib: its bytes are copied into the string before g_free releases it.
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

struct RawClient : quillory::testing::RawClient {
  explicit RawClient(uint16_t port, int timeout_s = 15) : quillory::testing::RawClient(port, timeout_s) {}
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  Json json;  // the body parsed, null when empty or not JSON
  std::string header(std::string_view name) const {
    // The leading line break ties the match to the start of a header line, so a name inside
    // another header's value is not taken. The case must match exactly, and a missing header gives
    // an empty string.
    const std::string needle = fmt::format("\r\n{}: ", name);
    size_t at = head.find(needle);
    if (at == std::string::npos) return {};
    size_t end = head.find("\r\n", at + needle.size());
    return head.substr(at + needle.size(), end - at - needle.size());
  }
  bool has_cors() const { return head.find("Access-Control-Allow-Origin: ") != std::string::npos; }
  // Returns an empty string when there is no error field, so comparing with an expected code also
  // fails cleanly on a body that is not JSON.
  std::string error() const {
    return json.is_object() && json.contains("error") ? json["error"].get<std::string>() : "";
  }
};

inline Answer parse_answer(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  // A reply without a blank line is kept whole as the head, and the status stays 0, which no
  // expected status equals.
  if (end == std::string::npos) {
    a.head = raw;
    return a;
  }
  // The four bytes of the blank line stay with the head, so the last header also ends in a line
  // break for header().
  a.head = raw.substr(0, end + 4);
  a.body = raw.substr(end + 4);
  // "HTTP/1.1 " takes nine characters, so the status digits stand at positions 9 to 11.
  if (a.head.size() > 12) a.status = std::atoi(a.head.substr(9, 3).c_str());
  if (!a.body.empty()) {
    auto parsed = parse_json(a.body);
    if (parsed) a.json = *parsed;
  }
  return a;
}

// The length is whatever the caller states, not a measured size, which lets tests promise more
// bytes than they send. One id fills both the Origin and the id header. Text in extra needs its
// own line break at the end, or the blank line is lost.
inline std::string head_for(uint16_t port, std::string_view method, std::string_view path, size_t length,
                            std::string_view origin_id = kExtensionId, std::string_view extra = {}) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: chrome-extension://{}\r\nX-Glimra-Extension-Id: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
      method, path, port, origin_id, origin_id, length, extra);
}

// The JSON message of an extension.
inline Json message(std::string_view type, BrowserKind browser = BrowserKind::Chrome,
                    std::string_view id = kExtensionId, std::string_view version = "1.2.0") {
  // The message carries no credential, so after the other gates a hello built from it is answered
  // with 401.
  Json m = Json::object();
  m["type"] = std::string(type);
  m["extensionId"] = std::string(id);
  m["browser"] = std::string(browser_text(browser));
  m["extensionVersion"] = std::string(version);
  m["protocolVersion"] = 2;
  return m;
}

class BridgeFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override {
    stop_bridge(state_);
    // The test clock is not tied to this bridge state, so it is cleared here to keep it from
    // reaching the next test.
    set_bridge_clock_for_tests({});
  }

  void start(BridgeServerOptions options = {}) {
    if (options.ports.empty()) options.ports = {quillory::testing::free_loopback_port()};
    auto started = start_bridge(state_, &shell_, config_path(), options);
    ASSERT_TRUE(started) << started.error().text();
    // Takes the first port offered, not the one actually bound. Tests of the port fallback
    // therefore call start_bridge directly.
    port_ = options.ports.front();
  }

  std::filesystem::path config_path() const { return dir_ / "config" / kPairingFileName; }

  std::string exchange(std::string_view bytes, int timeout_s = 15) {
    RawClient c(port_, timeout_s);
    EXPECT_TRUE(c.connected());
    c.send(bytes);
    return c.read_all();
  }
  Answer post(std::string_view path, const Json& body, std::string_view origin_id = kExtensionId) {
    const std::string text = dump_json(body);
    return parse_answer(exchange(head_for(port_, "POST", path, text.size(), origin_id) + text));
  }

  // What a paired extension keeps: the credential the pairing route handed it.
  std::string pair(BrowserKind browser = BrowserKind::Chrome, std::string_view id = kExtensionId) {
    // The window has to be open for the same browser before the request goes out; it is what lets
    // an extension without a credential obtain one.
    open_pairing_window(state_, browser, ConnectionState::WaitingForPairing, "等待浏览器扩展自动连接");
    Answer a = post("/v1/pair", message("pair_request", browser, id), id);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json.value("credential", "");
  }
  Json with_credential(Json m, const std::string& credential) {
    m["credential"] = credential;
    return m;
  }

  quillory::testing::TempDir dir_;
  // Declared before the state, and so destroyed after it, because the bridge is given a pointer to
  // this shell.
  quillory::testing::RecordingShell shell_;
  BrowserExtensionManagerState state_;
  uint16_t port_ = 0;
};

}  // namespace quillory::browser_extension::testing_support
