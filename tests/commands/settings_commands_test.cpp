// The settings commands as the pages call them: JSON arguments through the dispatcher.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "ai_gateway/ai_gateway_config.h"
#include "main/command_registry.h"
#include "shell/host_helpers.h"
#include "platform/credential_store.h"
#include "testing/test_app.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;
using testing::write_text;

// The service and account under which the commands keep the API key. They are spelled out here, so
// changing either name in the application makes these tests fail.
constexpr const char* kService = "app.quillory.desktop.library";
constexpr const char* kAccount = "ai_analysis_api_key";

// Puts success and failure into one string so that a table of cases can hold both. Comparing the
// text also fixes key order and number format, such as 100.0 rather than 100.
std::string text_of(const CommandReply& reply) {
  return reply ? dump_json(*reply) : "error: " + reply.error().text();
}

// ---------------------------------------------------------------------------------------------
// A one-route HTTP server on 127.0.0.1 that answers every connection with the same response.
// Bounded: at most `max_connections`, and the thread gives up after 10 s.
class FakeHttpServer {
 public:
  // Listening starts before the constructor returns, so a client can connect at once and waits in
  // the backlog until the thread accepts it.
  explicit FakeHttpServer(std::string response, int max_connections = 8)
      : response_(std::move(response)), max_connections_(max_connections) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
    // chosen number is read back with getsockname.
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0) {
      // ADD_FAILURE does not throw, so the object still exists without a thread. That is why the
      // destructor asks whether the thread is joinable.
      ADD_FAILURE() << "fake server could not listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: raise the flag, wait for the thread, then close. Closing first would leave
  // the thread polling a descriptor that may already belong to something else.
  ~FakeHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // Returns a copy made under the lock, because the server thread may still be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time and ends on the stop flag, the connection limit or the
  // deadline, whichever comes first.
  void serve() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int served = 0;
    while (!stop_ && served < max_connections_ && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{listener_, POLLIN, 0};
      // The short timeout brings the loop back to its conditions every 50 ms, so an idle server
      // notices the stop flag quickly.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Counted on accept, so a client that connects and sends nothing also uses up one of the
      // allowed connections.
      ++served;
      // A silent client would otherwise block recv and with it the join in the destructor. After 2
      // s recv fails and the loop below ends.
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers. The search covers the whole text so far,
      // so a terminator split between two reads is still found, and the size limit bounds a
      // request without one.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      {
        // The request is stored before the answer goes out. Once a client has its reply,
        // requests() already contains the matching request.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      size_t sent = 0;
      // send may take just part of the data, so the rest is sent from where it stopped.
      while (sent < response_.size()) {
        // MSG_NOSIGNAL turns a closed connection into an error return. Without it SIGPIPE would
        // end the whole test process.
        ssize_t n = ::send(conn, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(conn);
    }
  }

  std::string response_;
  int max_connections_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on the test's thread while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Content-Length is the body size in bytes, which tells the client where the body ends. The close
// header matches the server, which closes each connection after one response.
std::string http_response(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// A loopback port with nothing listening on it.
int closed_port() {
  // The socket is bound to a port chosen by the kernel but does not listen, then it is closed. A
  // later connection to that number is refused at once, with no timeout to wait for.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A store that refuses every write, as a locked or absent keyring does.
class RefusingStore : public platform::CredentialStore {
 public:
  // Reading succeeds and finds nothing, so the tests with this store exercise failing writes and
  // not failing reads.
  Result<std::optional<std::string>> get(const std::string&, const std::string&) override {
    return std::optional<std::string>{};
  }
  // This text is what the save command is expected to reply, unchanged.
  Status set(const std::string&, const std::string&, const std::string&) override {
    return fail("keyring is locked");
  }
  Status remove(const std::string&, const std::string&) override { return fail("keyring is locked"); }
};

// Searches the content of each regular file below root. This proves more than checking the config
// file alone, since a secret in a log or a leftover temporary file is found too.
bool tree_contains(const fs::path& root, const std::string& needle) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && read_text(entry.path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

TEST(PlatformCapabilities, FixedObjectWithPlatformFirst) {
  TestApp app;
  // The whole text is compared, so a new flag, a changed value or a different key order fails
  // here. The platform comes first, which sorting the keys would not give.
  const std::string expected =
      R"({"platform":"linux","nativeFileDrag":false,"nativeDrop":true,"virtualDrop":false,)"
      R"("browserExtensionAutoInstall":false,"browserExtensionBridge":true,"globalShortcut":true,)"
      R"("autoStart":false,"autoUpdater":false,"managedCodex":false,"cloudflaredTunnel":false,)"
      R"("localMediaEngines":false})";
  EXPECT_EQ(text_of(app.call("get_platform_capabilities")), expected);
  EXPECT_EQ(text_of(app.call("get_platform_capabilities")), expected);
}

// A flag that says a feature exists needs the commands of that feature in this build.
TEST(PlatformCapabilities, NoFlagClaimsAFeatureThisBuildLacks) {
  TestApp app;
  auto caps = app.call("get_platform_capabilities");
  ASSERT_TRUE(caps);
  // Each flag is paired with one command that stands for its feature. The check runs in one
  // direction: a false flag says nothing about whether the command exists.
  const std::pair<const char*, const char*> needs[] = {
      {"nativeFileDrag", "start_file_drag"},
      {"virtualDrop", "cancel_virtual_drop"},
      {"browserExtensionAutoInstall", "browser_extension_begin_install"},
      {"browserExtensionBridge", "browser_extension_get_status"},
      {"autoStart", "set_auto_start"},
      {"autoUpdater", "check_and_install_app_update_mirrors"},
      {"managedCodex", "agent_install_codex"},
      {"cloudflaredTunnel", "create_cloudflared_public_image_urls"},
      {"localMediaEngines", "install_rife_engine"},
      {"globalShortcut", "update_shortcut"},
  };
  for (const auto& [flag, command] : needs) {
    // A missing flag is not a boolean either, so a renamed key stops the test here instead of
    // being passed over as false.
    ASSERT_TRUE((*caps)[flag].is_boolean()) << flag;
    if (!(*caps)[flag].get<bool>()) continue;
    EXPECT_NE(application_command_table().find(command), nullptr)
        << flag << " is true, but " << command << " is not in this build";
  }
}

// The error text is itself JSON, which lets a page read the code and feature from it. Parsing it
// back shows that it is valid, and the text comparison that it has no extra spaces.
TEST(HostHelpers, UnsupportedPlatformErrorIsCompactJson) {
  const std::string text = unsupported_platform_error("auto_start").text();
  EXPECT_EQ(text, R"({"code":"UNSUPPORTED_PLATFORM","feature":"auto_start","platform":"linux"})");
  auto parsed = parse_json(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["feature"], "auto_start");
}

// ---------------------------------------------------------------------------------------------

TEST(AppendAiDebugLog, NamesBecomeSafeFileNames) {
  struct Case {
    std::string name, file;
  };
  // Slashes and colons become underscores, and a name with nothing usable left gets the fallback.
  // In "../../escape" the slashes are replaced and the leading dots dropped, which leaves
  // "_.._escape" inside the logs folder. Letters outside ASCII and inner spaces are kept.
  const std::vector<Case> cases = {
      {"chat/run:1", "chat_run_1.log"},   {"...", "dropped_file.log"},    {"   ", "dropped_file.log"},
      {"../../escape", "_.._escape.log"}, {"分析 日志", "分析 日志.log"},
      // The safe name keeps at most 120 characters and 200 bytes, never cut inside a character.
      {std::string(300, 'a'), std::string(120, 'a') + ".log"},
      {"x" + [] {
         // This character takes 3 bytes in UTF-8, so the name is 101 characters but 301 bytes
         // long. It passes the character limit and has to be cut by the byte limit.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "日";
         return s;
       }(),
       "x" + [] {
         std::string s;
         // 1 + 66 * 3 = 199 bytes fit into 200. One more character would make 202, so the cut
         // falls before it and the name ends one byte short of the limit.
         for (int i = 0; i < 66; ++i) s += "日";
         return s;
       }() + ".log"},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the logs folder empty, which the count of one file below
    // relies on.
    TestApp app;
    ASSERT_TRUE(app.call("append_ai_debug_log", {{"name", c.name}, {"line", "first"}}));
    // The second call shows that lines are appended, each with its own newline, and that the same
    // name leads to the same file.
    ASSERT_TRUE(app.call("append_ai_debug_log", {{"name", c.name}, {"line", "second"}}));
    const fs::path logs = app.data_dir() / "logs";
    EXPECT_EQ(read_text(logs / c.file), "first\nsecond\n") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(AppendAiDebugLog, MissingLineTouchesNothing) {
  TestApp app;
  auto reply = app.call("append_ai_debug_log", {{"name", "x"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "invalid args `line` for command `append_ai_debug_log`: command append_ai_debug_log "
            "missing required key line");
  // The arguments are checked before anything is written, so not even the folder is created.
  EXPECT_FALSE(fs::exists(app.data_dir() / "logs"));
}

TEST(AppendAiDebugLog, UnwritableFolderRepliesTheSystemError) {
  TestApp app;
  // A plain file in place of the folder makes its creation fail even for root, which removing
  // permissions would not.
  write_text(app.data_dir() / "logs", "a file where the folder should be");
  auto reply = app.call("append_ai_debug_log", {{"name", "x"}, {"line", "y"}});
  ASSERT_FALSE(reply);
  // Checks for the system error suffix without fixing the number or the message.
  EXPECT_NE(reply.error().text().find("(os error"), std::string::npos) << reply.error().text();
}

// ---------------------------------------------------------------------------------------------

TEST(AiAnalysisConfig, DefaultsOnAFreshFolder) {
  TestApp app;
  EXPECT_EQ(text_of(app.call("load_ai_analysis_config")),
            R"({"apiKey":"","endpoint":"https://api.siliconflow.cn/v1",)"
            R"("model":"Qwen/Qwen3-VL-32B-Instruct","provider":"siliconflow"})");
  // There is still no config file, so the defaults apply, but the key comes from the credential
  // store instead of being empty.
  ASSERT_TRUE(app.credentials().set(kService, kAccount, "sk-stored"));
  auto reply = app.call("load_ai_analysis_config");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["apiKey"], "sk-stored");
}

TEST(AiAnalysisConfig, DeeplyNestedFileOrArgumentIsRefused) {
  TestApp app;
  // Far deeper than the parser may follow. The limit has to stop it early, since recursing through
  // every level could exhaust the stack.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  write_text(app.data_dir() / "ai_analysis_config.json", deep);
  auto loaded = app.call("load_ai_analysis_config");
  ASSERT_FALSE(loaded);
  // 127 levels are accepted and the 128th bracket is refused, which is column 128.
  EXPECT_EQ(loaded.error().text(), "recursion limit exceeded at line 1 column 128");
  // The object is the first level and its opening text takes 5 columns. The 127th bracket is then
  // level 128, at column 5 + 127 = 132. The missing closing brackets do not matter, because
  // parsing stops before the end.
  write_text(app.data_dir() / "ai_analysis_config.json", "{\"a\":" + std::string(200000, '['));
  loaded = app.call("load_ai_analysis_config");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "recursion limit exceeded at line 1 column 132");
}

TEST(AiAnalysisConfig, AnyValueRoundTrips) {
  // The config does not have to be an object. The empty object also shows that a saved file is
  // returned as it is, without defaults or an apiKey added.
  for (const Json& value : {Json::array({1, "two", nullptr}), Json("text"), Json(3.5), Json::object()}) {
    TestApp app;
    ASSERT_TRUE(app.call("save_ai_analysis_config", {{"config", value}})) << value.dump();
    // The file is indented by two spaces while the reply is compact, so the two are compared in
    // different forms.
    EXPECT_EQ(read_text(app.data_dir() / "ai_analysis_config.json"), value.dump(2));
    EXPECT_EQ(text_of(app.call("load_ai_analysis_config")), dump_json(value));
  }
}

TEST(AiAnalysisConfig, ApiKeyLivesInTheCredentialStoreOnly) {
  TestApp app;
  Json config = {{"provider", "openai"},
                 {"endpoint", "https://example.test/v1"},
                 {"apiKey", "sk-secret-1"},
                 {"model", "m"},
                 {"proxy", ""}};
  ASSERT_TRUE(app.call("save_ai_analysis_config", {{"config", config}}));

  const fs::path file = app.data_dir() / "ai_analysis_config.json";
  // Just apiKey is taken out. The other fields keep their order, and the empty proxy is kept as
  // well.
  EXPECT_EQ(read_text(file),
            "{\n  \"provider\": \"openai\",\n  \"endpoint\": \"https://example.test/v1\",\n"
            "  \"model\": \"m\",\n  \"proxy\": \"\"\n}");
  EXPECT_FALSE(tree_contains(app.home(), "sk-secret-1"));
  auto stored = app.credentials().get(kService, kAccount);
  // Two levels are checked before the double dereference: the call must have succeeded, and an
  // entry must exist.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "sk-secret-1");

  auto loaded = app.call("load_ai_analysis_config");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["apiKey"], "sk-secret-1");
  EXPECT_EQ((*loaded)["provider"], "openai");

  // An empty key clears the stored one.
  config["apiKey"] = "";
  ASSERT_TRUE(app.call("save_ai_analysis_config", {{"config", config}}));
  stored = app.credentials().get(kService, kAccount);
  ASSERT_TRUE(stored);
  // The read succeeds but finds no entry, so the key was removed and not stored as an empty text.
  EXPECT_FALSE(*stored);
  loaded = app.call("load_ai_analysis_config");
  ASSERT_TRUE(loaded);
  // With a config file present and no stored key, the field is left out. This differs from a fresh
  // folder, where the defaults include an empty apiKey.
  EXPECT_FALSE(loaded->contains("apiKey"));
}

// The credential store takes text, so a number is treated like any other field and written to the
// file.
TEST(AiAnalysisConfig, NonTextApiKeyStaysInTheFile) {
  TestApp app;
  ASSERT_TRUE(app.call("save_ai_analysis_config", {{"config", {{"apiKey", 42}}}}));
  EXPECT_EQ(read_text(app.data_dir() / "ai_analysis_config.json"), "{\n  \"apiKey\": 42\n}");
  auto stored = app.credentials().get(kService, kAccount);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST(AiAnalysisConfig, UnparsableFileRepliesParserPosition) {
  TestApp app;
  // The text ends inside an object. The test fixes just the position at the end of the message and
  // leaves the parser's own wording open.
  write_text(app.data_dir() / "ai_analysis_config.json", "{");
  auto reply = app.call("load_ai_analysis_config");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(std::regex_search(reply.error().text(), std::regex(" at line [0-9]+ column [0-9]+$")))
      << reply.error().text();
}

TEST(AiAnalysisConfig, KeyLeftInTheFileMovesIntoTheStore) {
  TestApp app;
  const fs::path file = app.data_dir() / "ai_analysis_config.json";
  // A config file with the key still in plain text. Loading it returns the key and, as a side
  // effect, moves it into the store.
  write_text(file, R"({"provider":"siliconflow","apiKey":"sk-old","model":"m"})");
  auto reply = app.call("load_ai_analysis_config");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["apiKey"], "sk-old");
  EXPECT_EQ((*reply)["model"], "m");
  auto stored = app.credentials().get(kService, kAccount);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "sk-old");
  // The file is rewritten without the key, with the remaining fields in their old order.
  EXPECT_EQ(read_text(file), "{\n  \"provider\": \"siliconflow\",\n  \"model\": \"m\"\n}");
}

TEST(AiAnalysisConfig, KeyStaysInTheFileWhenTheStoreRefuses) {
  TestApp app;
  RefusingStore store;
  // The context takes a plain pointer, so the store must live as long as commands are called.
  app.context().credentials = &store;
  const fs::path file = app.data_dir() / "ai_analysis_config.json";
  const std::string original = R"({"apiKey":"sk-old","model":"m"})";
  write_text(file, original);
  auto reply = app.call("load_ai_analysis_config");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["apiKey"], "sk-old");
  // The file must be unchanged byte for byte. Removing the key here would lose it, because the
  // store did not accept it. A rewrite would also show, since written files are indented and this
  // text is not.
  EXPECT_EQ(read_text(file), original);
}

TEST(AiAnalysisConfig, RefusedStoreFailsTheSaveAndWritesNothing) {
  TestApp app;
  RefusingStore store;
  app.context().credentials = &store;
  const fs::path file = app.data_dir() / "ai_analysis_config.json";
  write_text(file, "{\"model\": \"before\"}");
  auto reply = app.call("save_ai_analysis_config", {{"config", {{"model", "after"}, {"apiKey", "sk-new"}}}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "keyring is locked");
  // The key goes to the store before the file is written. When the store refuses, the new model is
  // not saved either, so file and key cannot end up from different saves.
  EXPECT_EQ(read_text(file), "{\"model\": \"before\"}");
}

TEST(AiAnalysisConfig, NoSecretServiceMeansAnErrorNotAPlainFile) {
  TempDir bus_dir;
  // The address names a socket that does not exist, so the result does not depend on whether the
  // machine has a running keyring.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus_dir / "no-bus").string());
  TestApp app;
  auto store = platform::make_secret_service_store();
  app.context().credentials = store.get();
  auto reply =
      app.call("save_ai_analysis_config", {{"config", {{"model", "m"}, {"apiKey", "sk-never-on-disk"}}}});
  ASSERT_FALSE(reply);
  // The wording depends on the bus library, so the test just asks for some text.
  EXPECT_FALSE(reply.error().text().empty());
  EXPECT_FALSE(fs::exists(app.data_dir() / "ai_analysis_config.json"));
  EXPECT_FALSE(tree_contains(app.home(), "sk-never-on-disk"));
  // Loading still works; the key is simply not there.
  auto loaded = app.call("load_ai_analysis_config");
  ASSERT_TRUE(loaded);
  // No config file was written, so the reply consists of the defaults with their empty key. An
  // unreachable store does not fail the load.
  EXPECT_EQ((*loaded)["apiKey"], "");
}

// ---------------------------------------------------------------------------------------------

TEST(NetworkProxy, SetNormalisesStoresAndClears) {
  struct Case {
    std::string input, reply;
  };
  const std::vector<Case> cases = {
      {"AUTO", ""},
      {"   ", ""},
      {"System", ""},
      {"127.0.0.1:7890", "http://127.0.0.1:7890"},
      {"  socks5://10.0.0.2:1080 ", "socks5://10.0.0.2:1080"},
      {"http=10.0.0.1:80;https=10.0.0.1:443", "http://10.0.0.1:443"},
      {"socks=10.0.0.3:1080", "socks5h://10.0.0.3:1080"},
  };
  for (const auto& c : cases) {
    TestApp app;
    const fs::path file = app.data_dir() / "network_proxy.txt";
    // An earlier setting is in place, so the empty cases show that the file is deleted and the
    // others that it is overwritten.
    write_text(file, "http://previous:1");
    EXPECT_EQ(text_of(app.call("set_network_proxy", {{"proxy", c.input}})), dump_json(c.reply)) << c.input;
    if (c.reply.empty()) {
      EXPECT_FALSE(fs::exists(file)) << c.input;
    } else {
      EXPECT_EQ(read_text(file), c.reply) << c.input;
    }
    // Reading back must give the same text as the reply to the set call, including the empty text
    // when there is no file.
    EXPECT_EQ(text_of(app.call("get_network_proxy")), dump_json(c.reply)) << c.input;
  }
}

TEST(NetworkProxy, WrongTypeIsRejectedAndTheFileKept) {
  TestApp app;
  const fs::path file = app.data_dir() / "network_proxy.txt";
  write_text(file, "http://kept:1");
  auto reply = app.call("set_network_proxy", {{"proxy", 8080}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(),
            "invalid args `proxy` for command `set_network_proxy`: invalid type: integer `8080`, "
            "expected a string");
  // The type is checked before the stored setting is touched, so a bad call does not lose the old
  // proxy.
  EXPECT_EQ(read_text(file), "http://kept:1");
}

TEST(NetworkProxy, GetTrimsTheStoredText) {
  TestApp app;
  // Without a file the reply is an empty JSON string, not null.
  EXPECT_EQ(text_of(app.call("get_network_proxy")), "\"\"");
  write_text(app.data_dir() / "network_proxy.txt", "  http://10.1.1.1:3128 \n");
  EXPECT_EQ(text_of(app.call("get_network_proxy")), "\"http://10.1.1.1:3128\"");
}

// ---------------------------------------------------------------------------------------------

TEST(WebImageCacheDir, DefaultFolderIsCreated) {
  TestApp app;
  const fs::path expected = app.data_dir() / "web_image_cache";
  EXPECT_EQ(text_of(app.call("get_web_image_cache_dir")), dump_json(Json(expected.string())));
  // Asking for the folder is enough to create it, so a page can use the path without a further
  // call.
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(WebImageCacheDir, SetResolvesCreatesAndRemembers) {
  TempDir outside;
  fs::create_directories(outside / "real");
  // The link gives one case whose resolved path differs from the path sent.
  fs::create_directory_symlink(outside / "real", outside / "link");
  struct Case {
    std::string input;
    std::string expected;  // relative: inside the data folder
  };
  // Empty text selects the default folder, and a relative path is trimmed and placed in the data
  // folder. File and asset URLs lose their prefix, and %20 is decoded to a space.
  const std::vector<Case> cases = {
      {"", "web_image_cache"},
      {"  refs/web  ", "refs/web"},
      {"file://" + (outside / "My%20Pics").string(), (outside / "My Pics").string()},
      {(outside / "link").string(), (outside / "real").string()},
      {"asset://localhost/" + (outside / "assets").string(), (outside / "assets").string()},
  };
  for (const auto& c : cases) {
    TestApp app;
    auto reply = app.call("set_web_image_cache_dir", {{"dir", c.input}});
    fs::path want = c.expected.starts_with('/') ? fs::path(c.expected) : app.data_dir() / c.expected;
    // Checked before canonical, which throws for a path that does not exist.
    ASSERT_TRUE(fs::is_directory(want)) << c.input;
    // The temporary folder may itself be reached through a link, so the expected path is resolved
    // in the same way as the reply.
    want = fs::canonical(want);
    EXPECT_EQ(text_of(reply), dump_json(Json(want.string()))) << c.input;
    EXPECT_EQ(read_text(app.data_dir() / "web_image_cache_dir.txt"), want.string()) << c.input;
    EXPECT_EQ(text_of(app.call("get_web_image_cache_dir")), dump_json(Json(want.string()))) << c.input;
  }
}

TEST(WebImageCacheDir, FolderThatCannotBeCreatedIsAnError) {
  TestApp app;
  // A path below a plain file cannot be created by any user, so the failure does not depend on
  // permissions.
  write_text(app.data_dir() / "blocked", "file");
  auto reply = app.call("set_web_image_cache_dir", {{"dir", "blocked/inner"}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().text().find("(os error"), std::string::npos) << reply.error().text();
  // The folder is created before the choice is remembered, so a failed call leaves no setting
  // behind.
  EXPECT_FALSE(fs::exists(app.data_dir() / "web_image_cache_dir.txt"));
}

// ---------------------------------------------------------------------------------------------

const std::string kSentence = "未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。";

TEST(LocalVisionModelStatus, NamesAreComparedNormalised) {
  struct Case {
    Json args;
    std::string reply;
  };
  // A name without a tag means latest, and case and outer spaces are ignored when comparing. The
  // reply keeps the caller's case but drops the spaces. A missing, blank or null model selects
  // qwen2.5vl:3b, which this server does not list.
  const std::vector<Case> cases = {
      {{{"model", "qwen2.5vl"}}, R"({"model":"qwen2.5vl","progress":100.0,"ready":true})"},
      {{{"model", "QWEN2.5VL:LATEST"}}, R"({"model":"QWEN2.5VL:LATEST","progress":100.0,"ready":true})"},
      {{{"model", "  Qwen2.5VL  "}}, R"({"model":"Qwen2.5VL","progress":100.0,"ready":true})"},
      {{{"model", "qwen2.5vl:3b"}}, R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
      {Json::object(), R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
      {{{"model", "   "}}, R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
      {{{"model", nullptr}}, R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
  };
  // The server accepts as many connections as there are cases, so each call may use one.
  FakeHttpServer server(http_response(200, "OK", R"({"models":[{"name":"qwen2.5vl:latest","size":1}]})"),
                        static_cast<int>(cases.size()));
  TestApp app;
  // Set before the first call so that the requests go to the fake server.
  app.config<ai_gateway::AiGatewayConfig>().ollama_base_url = server.base_url();
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(app.call("get_local_vision_model_status", c.args)), c.reply) << c.args.dump();
  }
  auto requests = server.requests();
  // One request per case shows that each call asks the server again instead of reusing an earlier
  // list.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_TRUE(requests[0].starts_with("GET /api/tags HTTP/1.1\r\n")) << requests[0];
}

TEST(LocalVisionModelStatus, ServerAnswers) {
  struct Case {
    std::string response;
    std::string reply;
  };
  // Entries without a name field are skipped, while a reply whose overall shape is wrong is an
  // error that quotes the body. The reason for status 500 comes from the code: the server says
  // "Oops", the message says "Internal Server Error".
  const std::vector<Case> cases = {
      {http_response(200, "OK", R"({"models":[{"name":"qwen2.5vl:3b"}]})"),
       R"({"model":"qwen2.5vl:3b","progress":100.0,"ready":true})"},
      {http_response(200, "OK", R"({"models":[]})"),
       R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
      {http_response(200, "OK", R"({"models":[{"model":"qwen2.5vl:3b"},"qwen2.5vl:3b"]})"),
       R"({"model":"qwen2.5vl:3b","progress":0.0,"ready":false})"},
      {http_response(200, "OK", R"({"models":"none"})"),
       "error: Ollama 模型列表格式异常：{\"models\":\"none\"}"},
      {http_response(200, "OK", R"([{"name":"qwen2.5vl:3b"}])"),
       "error: Ollama 模型列表格式异常：[{\"name\":\"qwen2.5vl:3b\"}]"},
      {http_response(404, "Not Found", "no such route"),
       "error: 读取 Ollama 模型列表失败 HTTP 404 Not Found：no such route"},
      {http_response(500, "Oops", "{}"),
       "error: 读取 Ollama 模型列表失败 HTTP 500 Internal Server Error：{}"},
  };
  for (const auto& c : cases) {
    // Each case has its own server because a server repeats one fixed response.
    FakeHttpServer server(c.response, 1);
    TestApp app;
    app.config<ai_gateway::AiGatewayConfig>().ollama_base_url = server.base_url();
    EXPECT_EQ(text_of(app.call("get_local_vision_model_status")), c.reply) << c.response;
  }
}

TEST(LocalVisionModelStatus, BodyThatIsNotJson) {
  FakeHttpServer server(http_response(200, "OK", "not json"), 1);
  TestApp app;
  app.config<ai_gateway::AiGatewayConfig>().ollama_base_url = server.base_url();
  auto reply = app.call("get_local_vision_model_status");
  ASSERT_FALSE(reply);
  // Start and end of the message are fixed, and the parser's own text between them is left open.
  // The raw body at the end shows the user what the server really sent.
  EXPECT_TRUE(reply.error().text().starts_with("解析 Ollama 模型列表失败：")) << reply.error().text();
  EXPECT_TRUE(reply.error().text().ends_with("；原始返回：not json")) << reply.error().text();
}

TEST(LocalVisionModelStatus, NoServerListening) {
  TestApp app;
  app.config<ai_gateway::AiGatewayConfig>().ollama_base_url =
      fmt::format("http://127.0.0.1:{}", closed_port());
  auto reply = app.call("get_local_vision_model_status");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().text().starts_with(kSentence + " 原因：")) << reply.error().text();
  // Something must follow the label for the cause, since the prefix check alone would also pass
  // with an empty cause.
  EXPECT_GT(reply.error().text().size(), (kSentence + " 原因：").size());
  // The cause must not carry the address of the server into the text shown to the user.
  EXPECT_EQ(reply.error().text().find("127.0.0.1"), std::string::npos) << reply.error().text();
}

TEST(LocalVisionModelStatus, NeverGoesThroughAProxy) {
  // Nothing listens on this port, so a request sent through the proxy would fail and the test with
  // it.
  const std::string dead_proxy = fmt::format("http://127.0.0.1:{}", closed_port());
  // The proxy is set under several variable names, and the exclusion variables are cleared.
  // Otherwise an exception for local addresses in the environment could let the test pass by
  // chance.
  ScopedEnv p1("http_proxy", dead_proxy), p2("HTTP_PROXY", dead_proxy), p3("ALL_PROXY", dead_proxy),
      p4("no_proxy", std::nullopt), p5("NO_PROXY", std::nullopt);
  FakeHttpServer server(http_response(200, "OK", R"({"models":[{"name":"qwen2.5vl:3b"}]})"), 1);
  TestApp app;
  // The application's own proxy setting points to the dead port too, so the direct request has to
  // ignore both sources.
  write_text(app.data_dir() / "network_proxy.txt", dead_proxy);
  app.config<ai_gateway::AiGatewayConfig>().ollama_base_url = server.base_url();
  EXPECT_EQ(text_of(app.call("get_local_vision_model_status")),
            R"({"model":"qwen2.5vl:3b","progress":100.0,"ready":true})");
}

}  // namespace
}  // namespace quillory
