/*
 * Runs the application's agent_codex_* commands against a scripted program that stands in for the
 * app server, with real child processes, pipes and signals. Each test stores settings, may write a
 * scenario for the fake, calls commands, and then compares three records: the runs the fake noted,
 * the lines it received, and the events sent to the shell. The slot holds the current runtime, and
 * a start reuses it or replaces it depending on a fingerprint of the settings. The fake and the
 * event senders work on their own time, so a test waits for a record unless a reply already proves
 * it is there. Every fixture test ends by checking that no child process is left over.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/agent_settings.h"
#include "agent/codex_config.h"
#include "agent/codex_executable.h"
#include "agent/codex_runtime.h"
#include "main/application.h"
#include "support/text.h"
#include "testing/processes.h"
#include "testing/test_app.h"

namespace quillory::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillory::testing::read_text;
using quillory::testing::ScopedEnv;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// Computes the hash directly with OpenSSL, so that the expected fingerprint does not come from the
// code under test. EVP_Digest sets the length, and only that part of the buffer is turned into
// hex.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Asks at least once, then every 2 milliseconds until the limit. It returns false instead of
// failing the test, so the caller must check the result.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A file that does not exist yet gives an empty list, which lets a test state that nothing was
// run.
std::vector<Json> json_lines(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The application with the scripted app server copied into a folder of its own as "codex".
class CodexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = app_.home() / "fakebin";
    fs::create_directories(bin_);
    // The fake must be in place before the settings name it, and the settings must be saved
    // because the commands read the stored ones, not this object.
    install_fake(exe());
    slot_ = codex_runtime_slot(app_.context());
    ASSERT_NE(slot_, nullptr);
    // Tests that expect a prompt failure allow 8 seconds or less. That is below the 10 seconds set
    // here, so passing them proves the wait was released and did not just run out.
    CodexTunables t;
    t.initialize_timeout = t.account_timeout = t.request_timeout = 10s;
    t.program_timeout = 20s;
    slot_->set_tunables(t);
    settings_ = default_agent_settings(app_.context());
    settings_.api_key = "sk-test-key-7890";
    settings_.api_base_url = "https://api.example.test/v1/";
    settings_.api_model = "gpt-4.1";
    settings_.codex_executable = exe().string();
    save();
  }
  void TearDown() override {
    // The runtime is stopped first; otherwise a test that leaves its app server running would fail
    // the check that follows.
    slot_->stop_stored();
    expect_all_reaped();
  }

  fs::path exe() const { return bin_ / "codex"; }
  // Takes its target as an argument so that a test can also place the fake where the managed copy
  // belongs. The folders are created when needed and an older copy is overwritten.
  static void install_fake(const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(QY_FAKE_CODEX, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all);
  }
  void save() { ASSERT_TRUE(save_agent_settings_file(app_.context(), settings_)); }
  // The scenario lies in the same folder as the executable, so copies in different folders can be
  // scripted apart. Writing it again replaces it whole; settings from an earlier scenario do not
  // carry over.
  void scenario(const Json& value, const fs::path& dir = {}) {
    write_text((dir.empty() ? bin_ : dir) / "scenario.json", value.dump());
  }
  CommandReply call(const std::string& name, const Json& args = Json::object()) { return app_.call(name, args); }
  // For a command that must succeed. On an error the test is marked failed but goes on with a null
  // value, so later checks may fail as a consequence.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error().text());
    return reply ? *reply : Json();
  }
  // The counterpart of ok, for a command that must fail. An unexpected success gives "", which
  // then differs from the text the caller expects.
  std::string error_of(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply) << name << " answered " << (reply ? reply->dump() : "");
    return reply ? "" : reply.error().text();
  }
  // Holds every run the fake noted in that folder, including those for "--version" and "login
  // status", not just app servers.
  std::vector<Json> calls(const fs::path& dir = {}) { return json_lines((dir.empty() ? bin_ : dir) / "calls.jsonl"); }
  std::vector<Json> app_server_runs(const fs::path& dir = {}) {
    std::vector<Json> out;
    for (auto& c : calls(dir))
      if (c["argv"].size() == 4 && c["argv"][1] == "app-server") out.push_back(c);
    return out;
  }
  // The lines stay raw text, so that a test can compare key order and spacing and not only the
  // values. The file goes on growing when a new runtime replaces an old one.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    std::ifstream in(bin_ / "received.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Picks the events of one name in the order they were sent. Order between different names is
  // lost here; a test that needs it reads the shell's list itself.
  std::vector<Json> events(std::string_view name) {
    std::vector<Json> out;
    for (const auto& e : app_.shell().events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Gives -1 when the slot is empty. Read it before a stop, since afterwards the pid can no longer
  // be had from the slot.
  pid_t running_pid() {
    auto runtime = slot_->copy();
    return runtime ? codex_child_pid(*runtime) : -1;
  }
  // Every app server we started is gone from /proc (reaped), and no child of ours is a zombie.
  void expect_all_reaped(const fs::path& dir = {}) {
    // Each recorded app server gets up to 5 seconds to go, because one that exited by itself is
    // reaped in the background.
    for (const auto& run : app_server_runs(dir)) {
      const int pid = run["pid"].get<int>();
      EXPECT_TRUE(eventually([&] { return !quillory::testing::process_info(pid); }, 5s))
          << "app server " << pid << " is still there";
    }
    for (const auto& child : quillory::testing::child_processes()) EXPECT_NE(child.state, 'Z') << child.pid;
  }
  // Does not wait, unlike the check above: the command that replaced or stopped the process must
  // have reaped it before it answered.
  void expect_reaped(pid_t pid) {
    EXPECT_FALSE(quillory::testing::process_info(pid)) << pid << " was not reaped";
    for (const auto& child : quillory::testing::child_processes()) EXPECT_NE(child.state, 'Z') << child.pid;
  }
  // A request whose steps the fake follows.
  CommandReply script(const Json& steps) { return call("agent_codex_request", Json{{"method", "fake/script"}, {"params", Json{{"steps", steps}}}}); }
  // Reads the current values, changes some and stores the whole set, so that the other limits from
  // the setup stay as they are.
  void set_tunable(const std::function<void(CodexTunables&)>& change) {
    CodexTunables t = slot_->tunables();
    change(t);
    slot_->set_tunables(t);
  }

  TestApp app_;
  fs::path bin_;
  CodexRuntimeSlot* slot_ = nullptr;
  AgentSettingsStored settings_;
};

TEST_F(CodexTest, AStartRunsTheAppServerWithItsArgumentsHomeAndKeyAndShakesHands) {
  // The header value holds a quote, a backslash and a line break, the characters that would break
  // the TOML text if they were not escaped.
  settings_.api_headers = {{"X-Quote", "a\"b\\c\nd"}, {"lower", "v"}};
  save();
  const Json status = ok("agent_codex_start");
  const fs::path home = app_.data_dir() / "codex" / "api-runtime";
  // The base URL was stored with a slash at its end and is reported without it. Both sides are
  // compared as text, so the order of the fields is part of the check.
  EXPECT_EQ(status.dump(), Json({{"installed", true},
                                 {"running", true},
                                 {"authenticated", true},
                                 {"managed", false},
                                 {"installAvailable", false},
                                 {"managedVersion", "0.142.5"},
                                 {"executable", exe().string()},
                                 {"version", "codex-cli 0.142.5"},
                                 {"authDetail", "Custom API · https://api.example.test/v1"},
                                 {"runtimeMode", "api"},
                                 {"codexHome", home.string()}})
                               .dump());
  auto runs = app_server_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["argv"], Json({exe().string(), "app-server", "--listen", "stdio://"}));
  EXPECT_EQ(runs[0]["CODEX_HOME"], home.string());
  // The key reaches the child through its environment; the configuration file below names just the
  // variable.
  EXPECT_EQ(runs[0]["GLIMRA_CODEX_API_KEY"], "sk-test-key-7890");
  // The version is asked first, in a run of its own, before the app server is started.
  EXPECT_EQ(calls()[0]["argv"], Json({exe().string(), "--version"}));
  ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
  EXPECT_EQ(received()[0],
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quillory","title":"Quillory","version":"4.3.9"}}})");
  EXPECT_EQ(received()[1], R"({"method":"initialized","params":{}})");
  EXPECT_EQ(events("agent-codex-process"), std::vector<Json>{Json({{"running", true}, {"version", "codex-cli 0.142.5"}})});

  const std::string toml = read_text(home / "config.toml");
  EXPECT_EQ(toml,
            "model = \"gpt-4.1\"\nmodel_provider = \"custom\"\n\napproval_policy = \"on-request\"\n"
            "sandbox_mode = \"workspace-write\"\nmodel_reasoning_effort = \"medium\"\n\n[model_providers.custom]\n"
            "name = \"Custom API\"\nbase_url = \"https://api.example.test/v1\"\nenv_key = \"GLIMRA_CODEX_API_KEY\"\n"
            "wire_api = \"responses\"\nhttp_headers = { \"X-Quote\" = \"a\\\"b\\\\c\\nd\", \"lower\" = \"v\" }\n");
  EXPECT_EQ(toml.find("sk-test-key-7890"), std::string::npos) << "the key never enters the file";
  struct stat st {};
  ASSERT_EQ(::stat((home / "config.toml").c_str(), &st), 0);
  // Only the owner may read or write the file. It holds the custom headers, and their values can
  // be private.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Requests go on from id 2, keys sorted at every level; null params are sent as null.
  EXPECT_EQ(ok("agent_codex_request", Json{{"method", "fake/echo"}, {"params", Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}}),
            Json({{"a", {{"b", 3}, {"y", 2}}}, {"z", 1}}));
  EXPECT_EQ(ok("agent_codex_request", Json{{"method", "fake/echo"}, {"params", nullptr}}), Json());
  EXPECT_EQ(received()[2], R"({"id":2,"method":"fake/echo","params":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(received()[3], R"({"id":3,"method":"fake/echo","params":null})");
  EXPECT_EQ(error_of("agent_codex_request", Json{{"method", "other/method"}, {"params", Json::object()}}),
            "Codex other/method 失败：unknown method other/method");

  const pid_t pid = running_pid();
  EXPECT_EQ(ok("agent_codex_stop"), Json());
  expect_reaped(pid);
  // The stop may answer before the reader has reported the end of the output, so the second event
  // is waited for. The first one told of the start.
  EXPECT_TRUE(eventually([&] { return events("agent-codex-process").size() == 2; }));
  EXPECT_EQ(events("agent-codex-process")[1].dump(), R"({"reason":"Codex App Server 已退出","running":false})");
  EXPECT_EQ(error_of("agent_codex_request", Json{{"method", "fake/echo"}, {"params", 1}}), "Codex App Server 尚未启动");
  EXPECT_EQ(error_of("agent_codex_respond", Json{{"id", 1}, {"result", 1}}), "Codex App Server 尚未启动");
  EXPECT_EQ(ok("agent_codex_stop"), Json()) << "stopping nothing is fine";
}

TEST_F(CodexTest, AnUnchangedConfigurationReusesTheProcessAndAChangedOneReplacesIt) {
  ok("agent_codex_start");
  const pid_t first = running_pid();
  // These three values change in the stored settings, but the running process is kept with the
  // handshake it already did.
  settings_.codex_model = "gpt-5";
  settings_.codex_sandbox = "danger-full-access";
  settings_.codex_approval_policy = "never";
  save();
  ok("agent_codex_start");
  EXPECT_EQ(running_pid(), first) << "Codex's own settings do not enter the fingerprint";
  EXPECT_EQ(app_server_runs().size(), 1u);
  EXPECT_EQ(events("agent-codex-process").size(), 1u);
  int initializes = 0;
  // The closing quote is part of the search, so the "initialized" notification is not counted as
  // well.
  for (const auto& line : received()) initializes += line.find("\"initialize\"") != std::string::npos;
  EXPECT_EQ(initializes, 1);

  // The changes add up, as the settings are not reset between rounds. Each one touches a part of
  // the API access, and each must lead to a new process.
  const std::vector<std::function<void(AgentSettingsStored&)>> changes = {
      [](AgentSettingsStored& s) { s.api_key = "sk-other-key-0000"; },
      [](AgentSettingsStored& s) { s.api_model = "gpt-4.1-mini"; },
      [](AgentSettingsStored& s) { s.api_headers["X-Org"] = "acme"; },
      [](AgentSettingsStored& s) { s.api_base_url = "https://other.example.test"; },
  };
  pid_t previous = first;
  for (size_t i = 0; i < changes.size(); ++i) {
    // The fake writes down what it read on its own time: wait for both lines of the runtime
    // being replaced, so that none is lost to its stop.
    ASSERT_TRUE(eventually([&] { return received().size() == 2 * (i + 1); })) << "change " << i;
    changes[i](settings_);
    save();
    ok("agent_codex_start");
    EXPECT_NE(running_pid(), previous) << "change " << i;
    expect_reaped(previous);
    previous = running_pid();
  }
  // One run from the first start and one for each of the four changes, five in all. The newest
  // still has the key set by the first change.
  EXPECT_EQ(app_server_runs().size(), 1 + changes.size());
  EXPECT_EQ(app_server_runs().back()["GLIMRA_CODEX_API_KEY"], "sk-other-key-0000");
  // A new runtime counts its ids from 1 again.
  EXPECT_TRUE(eventually([&] { return received().size() == 2 * (1 + changes.size()); }));
  EXPECT_EQ(received().back(), R"({"method":"initialized","params":{}})");
  EXPECT_TRUE(received()[received().size() - 2].starts_with(R"({"id":1,"method":"initialize")"));
}

TEST_F(CodexTest, OverlappingStartsRunOneAppServer) {
  // The delay keeps the first start inside its handshake long enough for the second one to arrive
  // meanwhile. Without it the two might simply run one after the other and prove nothing.
  scenario(Json{{"initialize_delay_ms", 400}});
  auto a = std::async(std::launch::async, [&] { return call("agent_codex_start"); });
  auto b = std::async(std::launch::async, [&] { return call("agent_codex_start"); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(app_server_runs().size(), 1u) << "the second start waited and reused the first one's app server";
  EXPECT_TRUE((*ra)["running"].get<bool>() && (*rb)["running"].get<bool>());
}

TEST_F(CodexTest, ChatGptModeReadsTheAccountAtEveryStart) {
  // The provider is trimmed and compared without regard to case; "codex" selects the chatgpt mode,
  // which has a home folder of its own.
  settings_.provider = " Codex ";
  save();
  const fs::path home = app_.data_dir() / "codex" / "chatgpt";
  struct Case {
    Json account;  // the result of account/read; null: an error reply
    bool authenticated;
    std::string detail;
  };
  // Any account that is not null counts as signed in. The detail is the email if it is text, else
  // the type, else the words for not signed in. So an email of 5 without a type is authenticated
  // and still shows that last text.
  const Case cases[] = {
      {Json{{"account", nullptr}}, false, "未登录"},
      {Json{{"account", {{"type", "chatgpt"}}}}, true, "chatgpt"},
      {Json{{"account", {{"type", "apiKey"}, {"email", "me@example.test"}}}}, true, "me@example.test"},
      {Json{{"account", {{"email", 5}}}}, true, "未登录"},
      {Json{{"other", 1}}, false, "未登录"},
  };
  for (const auto& c : cases) {
    // The scenario changes while the process runs, and the run count below stays at one. The new
    // answer can therefore come only from asking the same process again.
    scenario(Json{{"account", c.account}});
    const Json status = ok("agent_codex_start");
    EXPECT_EQ(status["authenticated"], c.authenticated) << c.account.dump();
    EXPECT_EQ(status["authDetail"], c.detail) << c.account.dump();
    EXPECT_EQ(status["runtimeMode"], "chatgpt");
    EXPECT_EQ(status["codexHome"], home.string());
  }
  EXPECT_EQ(app_server_runs().size(), 1u) << "one process, asked again at each start";
  // No key variable is passed in this mode although the settings still hold an API key, and no
  // configuration file is written.
  EXPECT_TRUE(app_server_runs()[0]["GLIMRA_CODEX_API_KEY"].is_null());
  EXPECT_EQ(app_server_runs()[0]["CODEX_HOME"], home.string());
  EXPECT_FALSE(fs::exists(home / "config.toml"));
  // The handshake took id 1 and the five starts read the account with ids 2 to 6, so the last line
  // has id 1 + 5 = 6.
  EXPECT_EQ(received().back(), fmt::format(R"({{"id":{},"method":"account/read","params":{{"refreshToken":false}}}})",
                                           1 + std::size(cases)));
}

TEST_F(CodexTest, StatusReportsWithoutStartingAnything) {
  const Json api = ok("agent_codex_status");
  EXPECT_EQ(api["installed"], true);
  EXPECT_EQ(api["running"], false);
  EXPECT_EQ(api["authDetail"], "Custom API · https://api.example.test/v1");
  EXPECT_TRUE(app_server_runs().empty());
  EXPECT_FALSE(fs::exists(app_.data_dir() / "codex" / "api-runtime" / "config.toml")) << "status writes no config";

  // A base URL the gateway rules refuse shows their text; a start fails in its preparation.
  settings_.api_base_url = "ftp://files.example.test";
  save();
  // The status still succeeds and puts the refusal into its detail, so that a page can show it.
  // The start fails with the same text behind the name of the step.
  const Json refused = ok("agent_codex_status");
  EXPECT_EQ(refused["authDetail"], "API Base URL 必须以 http:// 或 https:// 开头");
  EXPECT_EQ(error_of("agent_codex_start"), "准备 api Codex 运行环境失败：API Base URL 必须以 http:// 或 https:// 开头");
  // The address is made valid again so that the blank key is the one thing left to refuse. A key
  // of blanks counts as no key.
  settings_.api_base_url = "https://api.example.test";
  settings_.api_key = "   ";
  save();
  EXPECT_EQ(error_of("agent_codex_start"), "准备 api Codex 运行环境失败：自定义 API 模式尚未配置 API Key");

  settings_.provider = "codex";
  save();
  struct Case {
    Json scenario;
    bool authenticated;
    std::string detail;
  };
  // The exit code decides whether the user is signed in: 0 means yes. The detail is the trimmed
  // output, taken from standard error when standard output is empty, and a byte that is not valid
  // UTF-8 shows as U+FFFD.
  const Case cases[] = {
      {Json::object(), true, "Logged in using ChatGPT"},
      {Json{{"login_stdout", ""}, {"login_stderr", "  Not logged in\n"}, {"login_exit", 1}}, false, "Not logged in"},
      {Json{{"login_stdout_hex", "68616c6620ff0a"}, {"login_exit", 0}}, true, "half \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    const Json status = ok("agent_codex_status");
    EXPECT_EQ(status["authenticated"], c.authenticated) << c.scenario.dump();
    EXPECT_EQ(status["authDetail"], c.detail);
  }
  // With no start made in this mode, the sign-in state comes from a short "login status" run that
  // gets the same home folder as the app server would.
  const Json last = calls().back();
  EXPECT_EQ(last["argv"], Json({exe().string(), "login", "status"}));
  EXPECT_EQ(last["CODEX_HOME"], (app_.data_dir() / "codex" / "chatgpt").string());

  // Not installed: shown so even while an older app server still runs.
  scenario(Json::object());
  ok("agent_codex_start");
  // A version check that exits with 1 means not installed, and the other fields then follow from
  // that: running is false in the answer although the slot still holds a live process, as the last
  // line checks.
  scenario(Json{{"version_exit", 1}, {"version_stderr", "broken"}});
  EXPECT_EQ(ok("agent_codex_status").dump(),
            Json({{"installed", false},
                  {"running", false},
                  {"authenticated", false},
                  {"managed", false},
                  {"installAvailable", false},
                  {"managedVersion", "0.142.5"},
                  {"executable", exe().string()},
                  {"version", ""},
                  {"authDetail", "尚未安装 Codex 运行时"},
                  {"runtimeMode", "chatgpt"},
                  {"codexHome", (app_.data_dir() / "codex" / "chatgpt").string()}})
                .dump());
  EXPECT_TRUE(slot_->running());
}

TEST_F(CodexTest, TheDefaultSettingFindsTheManagedCopyOrCodexOnPath) {
  // Narrows the search path to the system folders, so that a codex installed elsewhere on the
  // machine does not change the outcome.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const fs::path managed = app_.data_dir() / "agent" / "codex" / "0.142.5" / "codex";
  // An empty setting, "managed" and "codex" all lead to the same search. With nothing found, the
  // managed path is the one tried and named in the error, together with a hint to install.
  for (const char* setting : {"", " Managed ", "CODEX"}) {
    settings_.codex_executable = setting;
    save();
    EXPECT_EQ(error_of("agent_codex_start"),
              fmt::format("无法运行 {}：No such file or directory (os error 2)。请先安装 Codex 运行时", managed.string()))
        << setting;
  }
  const Json missing = ok("agent_codex_status");
  EXPECT_EQ(missing["installed"], false);
  EXPECT_EQ(missing["executable"], managed.string());

  {
    // The folder of the fake is put in front for this block only. The program is then started by
    // its bare name, which is why both the status and argv[0] say "codex" and not a full path.
    ScopedEnv on_path("PATH", bin_.string() + ":/usr/bin:/bin");
    const Json status = ok("agent_codex_start");
    EXPECT_EQ(status["executable"], "codex");
    EXPECT_EQ(status["managed"], false);
    EXPECT_EQ(app_server_runs().back()["argv"][0], "codex");
  }
  // The narrow search path is back in force, so the only copy to be found is the one now placed at
  // the managed location.
  install_fake(managed);
  const Json status = ok("agent_codex_start");
  EXPECT_EQ(status["executable"], managed.string());
  EXPECT_EQ(status["managed"], true);
  EXPECT_EQ(app_server_runs(managed.parent_path()).size(), 1u) << "another executable: a new app server";
  EXPECT_EQ(ok("agent_codex_stop"), Json());
  // The teardown looks at the runs noted in the usual folder. Runs of the managed copy are noted
  // beside that copy and have to be checked here.
  expect_all_reaped(managed.parent_path());
}

TEST_F(CodexTest, OnlyCodexOrAnAbsolutePathToAnExecutableOfOursOrRootsIsRun) {
  const fs::path plain = bin_ / "plain.txt";
  write_text(plain, "#!/bin/sh\necho hi\n");
  // The file has the text of a script but no execute bit, so it gets past the check for a regular
  // file and is refused for its permissions.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string setting;
    std::string refusal;  // "" for accepted
  };
  // The words are accepted in any case, with blanks around them, and whether or not a program is
  // found for them. Everything else must be an absolute path to an existing regular file that can
  // be executed. A relative path and a command line with arguments are refused already for their
  // form, and the message shows the setting trimmed.
  const Case cases[] = {
      {"codex", ""},
      {" CODEX ", ""},
      {"", ""},
      {"managed", ""},
      {"/bin/sh", ""},  // root's
      {exe().string(), ""},
      {"codex-beta", "Codex 可执行文件只能是 codex 或一个绝对路径：codex-beta"},
      {"./codex", "Codex 可执行文件只能是 codex 或一个绝对路径：./codex"},
      {"fakebin/codex", "Codex 可执行文件只能是 codex 或一个绝对路径：fakebin/codex"},
      {"sh -c 'touch /tmp/x'", "Codex 可执行文件只能是 codex 或一个绝对路径：sh -c 'touch /tmp/x'"},
      {" /no/such/codex ", "Codex 可执行文件不存在：/no/such/codex"},
      {bin_.string(), "Codex 可执行文件不是普通文件：" + bin_.string()},
      {plain.string(), "Codex 可执行文件没有执行权限：" + plain.string()},
  };
  for (const auto& c : cases) {
    auto checked = check_codex_executable_setting(c.setting);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.refusal) << c.setting;
  }

  // The pages cannot store a refused value, and one written into the file is never run.
  Json input = describe_ai_source(settings_);
  input["codexExecutable"] = "fakebin/codex";
  // The file is compared as a whole, so a refused save may not write even the other values of the
  // same input.
  const std::string before = read_text(app_.data_dir() / kAgentConfigFileName);
  EXPECT_EQ(error_of("agent_save_settings", Json{{"input", input}}),
            "Codex 可执行文件只能是 codex 或一个绝对路径：fakebin/codex");
  EXPECT_EQ(read_text(app_.data_dir() / kAgentConfigFileName), before);
  input["codexExecutable"] = exe().string();
  EXPECT_TRUE(call("agent_save_settings", Json{{"input", input}}));

  // This writes the settings file directly and so gets round the check made when a page saves. The
  // value has to be checked again at the time of use.
  settings_.codex_executable = plain.string();
  save();
  // The count includes version checks, so an equal count at the end means that the fake was not
  // started even for its version.
  const size_t runs = calls().size();
  const Json status = ok("agent_codex_status");
  EXPECT_EQ(status["installed"], false);
  EXPECT_EQ(status["authDetail"], "Codex 可执行文件没有执行权限：" + plain.string());
  EXPECT_EQ(error_of("agent_codex_start"), "Codex 可执行文件没有执行权限：" + plain.string()) << "no install hint";
  settings_.codex_executable = "/no/such/codex";
  save();
  EXPECT_EQ(error_of("agent_codex_start"), "Codex 可执行文件不存在：/no/such/codex");
  EXPECT_EQ(calls().size(), runs) << "nothing was run";
}

TEST_F(CodexTest, RestartChecksTheModeWordAgainstTheSettings) {
  settings_.provider = "codex";
  save();
  ok("agent_codex_start");
  const pid_t first = running_pid();
  // An unknown word is repeated as it was given, blanks included. The next two are known words for
  // the api mode and fail because the stored settings say chatgpt.
  EXPECT_EQ(error_of("agent_codex_restart", Json{{"mode", " weird "}}), "未知 Codex 运行模式： weird ");
  EXPECT_EQ(error_of("agent_codex_restart", Json{{"mode", "api"}}),
            "Codex 模式切换失败：设置页当前为 chatgpt，请求重启为 api");
  EXPECT_EQ(error_of("agent_codex_restart", Json{{"mode", "OpenAI-Compatible"}}),
            "Codex 模式切换失败：设置页当前为 chatgpt，请求重启为 api");
  EXPECT_EQ(running_pid(), first) << "a refused restart stops nothing";
  EXPECT_TRUE(slot_->running());
  // Both words mean the stored mode. A restart puts in a new process even though nothing changed,
  // where a plain start would reuse the old one.
  for (const char* word : {" ChatGPT ", "codex"}) {
    const pid_t before = running_pid();
    const Json status = ok("agent_codex_restart", Json{{"mode", word}});
    EXPECT_EQ(status["runtimeMode"], "chatgpt");
    EXPECT_NE(running_pid(), before) << word;
    expect_reaped(before);
  }
  // A failure after the mode check keeps its own text, and the restart puts its name and the mode
  // in front.
  scenario(Json{{"initialize", "error"}});
  EXPECT_EQ(error_of("agent_codex_restart", Json{{"mode", "chatgpt"}}),
            "重启 chatgpt Codex App Server 失败：Codex initialize 失败：bad init");
}

TEST_F(CodexTest, AFailedHandshakeLeavesTheAppServerForTheNextStart) {
  scenario(Json{{"initialize", "error"}});
  EXPECT_EQ(error_of("agent_codex_start"), "Codex initialize 失败：bad init");
  EXPECT_TRUE(slot_->running());
  // The scenario still answers initialize with an error, so this start can succeed only because it
  // takes the running process without a new handshake. The single received line confirms it.
  EXPECT_TRUE(ok("agent_codex_start")["running"].get<bool>());
  EXPECT_EQ(app_server_runs().size(), 1u);
  EXPECT_EQ(received().size(), 1u) << "no second initialize, no initialized";

  // The process has to be stopped first, as the next start would otherwise reuse it and never
  // reach the new scenario.
  ok("agent_codex_stop");
  scenario(Json{{"initialize", "exit"}});
  const auto started = std::chrono::steady_clock::now();
  // An exit gives the same text as a timeout, so the elapsed time is checked as well: 8 seconds is
  // less than the 10 seconds allowed for initialize.
  EXPECT_EQ(error_of("agent_codex_start"), "Codex 请求超时：initialize");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "the exit released the wait";
  // The slot can still count as running for a moment after the error is returned, so both its
  // state and the event are waited for.
  EXPECT_TRUE(eventually([&] { return !slot_->running(); }));
  EXPECT_TRUE(eventually([&] { return !events("agent-codex-process").empty(); }));
  EXPECT_EQ(events("agent-codex-process").back()["running"], false);
  EXPECT_EQ(error_of("agent_codex_request", Json{{"method", "fake/echo"}, {"params", 1}}), "Codex App Server 尚未启动");
  const Json status = ok("agent_codex_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["installed"], true);
}

TEST_F(CodexTest, ServerRequestsAreForwardedAndAnsweredWithTheirOwnIds) {
  ok("agent_codex_start");
  // The script ends only after the fake has read two more lines, and those are sent by the calls
  // below. Run on this thread, it would block them until the request timed out.
  auto pending = std::async(std::launch::async, [&] {
    return script(Json::array({Json{{"json", {{"id", "$id"}, {"method", "item/approve"}, {"params", {{"cmd", "ls"}}}}}},
                               Json{{"read_line", true}}, Json{{"read_line", true}}, Json{{"reply", "approved"}}}));
  });
  ASSERT_TRUE(eventually([&] { return !events("agent-codex-message").empty(); }));
  EXPECT_EQ(events("agent-codex-message")[0], Json::parse(R"({"id":2,"method":"item/approve","params":{"cmd":"ls"}})"))
      << "forwarded although request 2 waits under the same id";
  // The two answers differ in the type of their id, a number and a text. Each must go out as it
  // came in, because the id belongs to the app server and is not one of ours.
  EXPECT_EQ(ok("agent_codex_respond", Json{{"id", 2}, {"result", {{"decision", "accept"}, {"a", 1}}}}), Json());
  EXPECT_EQ(ok("agent_codex_respond", Json{{"id", "2"}, {"result", nullptr}}), Json());
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "approved");
  const auto lines = received();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"({"id":2,"result":{"a":1,"decision":"accept"}})");
  EXPECT_EQ(lines[4], R"({"id":"2","result":null})");
}

TEST_F(CodexTest, RepliesMatchByIdInAnyOrderAsTextOrNumberButNotAsAFloat) {
  ok("agent_codex_start");
  auto held = std::async(std::launch::async, [&] { return script(Json::array({Json{{"hold_reply", "first"}}})); });
  // Three lines are the handshake and the held request. Waiting for them makes sure that the held
  // one has id 2 before the next script takes id 3.
  ASSERT_TRUE(eventually([&] { return received().size() == 3; }));
  auto second = script(Json::array({Json{{"reply", "second"}}, Json{{"release_held", true}}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "second");
  auto first = held.get();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "first");

  // This request has id 4. The reply with 4.0 comes first and must not complete it, so it ends up
  // as an event; the one with the text "4" does complete it.
  auto text = script(Json::array({Json{{"json", {{"id", "$id_float"}, {"result", "float"}}}},
                                  Json{{"json", {{"id", "$id_text"}, {"result", "text"}}}}}));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "text");
  ASSERT_EQ(events("agent-codex-message").size(), 1u);
  EXPECT_EQ(events("agent-codex-message")[0].dump(), R"({"id":4.0,"result":"float"})");

  auto failed = script(Json::array({Json{{"json", {{"id", "$id"}, {"error", {{"message", "nope"}}}}}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Codex fake/script 失败：nope");
}

TEST_F(CodexTest, OddLinesAreLoggedAndNeverEndTheReaders) {
  ok("agent_codex_start");
  // Each odd line goes out before the reply on the same connection. The reply can arrive only if
  // the reader got past all of them.
  auto reply = script(Json::array({Json{{"stdout", "plain text\r\n"}}, Json{{"stdout", "\n"}},
                                   Json{{"stdout_hex", "6261642062797465ff0a"}}, Json{{"stderr", "warn\r\n"}},
                                   Json{{"stderr_hex", "c3280a"}}, Json{{"stderr", "\n"}}, Json{{"reply", "ok"}}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "ok");
  // The reply proves only that standard output was read that far. Standard error is read
  // separately, so its three lines may come later.
  ASSERT_TRUE(eventually([&] { return events("agent-codex-log").size() == 6; }));
  std::vector<Json> out, err;
  // Order is kept within a stream but not between the two, so they are sorted into separate lists.
  // The line end is removed with its carriage return, an empty line still counts, and just the
  // invalid byte is replaced: the "(" after it stays.
  for (const auto& e : events("agent-codex-log")) (e["stream"] == "stdout" ? out : err).push_back(e["text"]);
  EXPECT_EQ(out, (std::vector<Json>{"plain text", "", "bad byte\xEF\xBF\xBD"}));
  EXPECT_EQ(err, (std::vector<Json>{"warn", "\xEF\xBF\xBD(", ""}));
  EXPECT_EQ(ok("agent_codex_request", Json{{"method", "fake/echo"}, {"params", "still here"}}), "still here");
}

TEST_F(CodexTest, AFloodOnStandardErrorNeverStallsTheAppServer) {
  ok("agent_codex_start");
  // 1 << 20 bytes is far more than a pipe holds by default. If nobody read standard error, the
  // fake would block in its write and never get to the reply.
  auto reply = script(Json::array({Json{{"stderr_fill", 1 << 20}}, Json{{"reply", "done"}}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "done");
}

TEST_F(CodexTest, AnOverlongReplyFailsItsRequestAndTheChannelGoesOn) {
  // Set before the start because a channel is given its line limit when it is built. 64 << 10 is
  // the 65536 named in the error.
  set_tunable([](CodexTunables& t) { t.max_line_bytes = 64 << 10; });
  ok("agent_codex_start");
  const auto started = std::chrono::steady_clock::now();
  auto reply = script(Json::array({Json{{"long_reply", 200000}}}));
  ASSERT_FALSE(reply);
  // The line is a little longer than the 200000 bytes of its content because of the JSON around
  // it, so only the first digits of the size are compared.
  EXPECT_TRUE(reply.error().text().starts_with("Codex fake/script 失败：回复有 2000")) << reply.error();
  EXPECT_TRUE(reply.error().text().ends_with("超过了一行 65536 字节的上限")) << reply.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "failed at once, not at the deadline";
  // The rest of the long line must have been skipped properly, or this reply would be lost in it.
  EXPECT_EQ(ok("agent_codex_request", Json{{"method", "fake/echo"}, {"params", 1}}), 1);
}

TEST_F(CodexTest, SilenceTimesOutAndALateReplyIsNoEvent) {
  ok("agent_codex_start");
  // Changed after the start, and still in force for the next request: this limit is not fixed when
  // the runtime is built.
  set_tunable([](CodexTunables& t) { t.request_timeout = 150ms; });
  EXPECT_EQ(error_of("agent_codex_request", Json{{"method", "fake/hang"}, {"params", nullptr}}),
            "Codex 请求超时：fake/hang");
  // The fake waits 400 milliseconds and the request gives up after 150, so the reply is sure to
  // come too late.
  auto late = script(Json::array({Json{{"sleep_ms", 400}}, Json{{"reply", "late"}}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Codex 请求超时：fake/script");
  // The fake may still be asleep when the next request is sent, so that one needs the longer limit
  // again.
  set_tunable([](CodexTunables& t) { t.request_timeout = 10s; });
  // The fake answers in order: once this reply is in, the late one was read before it.
  EXPECT_EQ(ok("agent_codex_request", Json{{"method", "fake/echo"}, {"params", 2}}), 2);
  EXPECT_TRUE(events("agent-codex-message").empty());
}

TEST_F(CodexTest, AnExitReleasesWaitingRequestsAtOnceAndIsTold) {
  ok("agent_codex_start");
  const pid_t pid = running_pid();
  const auto started = std::chrono::steady_clock::now();
  // The last output has no line end. It must still be delivered as a line when the output closes.
  auto reply = script(Json::array({Json{{"stdout", "tail without line end"}}, Json{{"exit", 0}}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "Codex 请求超时：fake/script");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  ASSERT_TRUE(eventually([&] { return events("agent-codex-process").size() == 2; }));
  const auto all = app_.shell().events();
  ASSERT_GE(all.size(), 2u);
  // Text left over at the end is reported before the exit, so a page that reacts to the exit has
  // already seen the last words of the process.
  EXPECT_EQ(all[all.size() - 2].name, "agent-codex-log");
  EXPECT_EQ(all[all.size() - 2].payload, Json({{"stream", "stdout"}, {"text", "tail without line end"}}));
  EXPECT_EQ(all.back().payload.dump(), R"({"reason":"Codex App Server 已退出","running":false})");
  EXPECT_EQ(error_of("agent_codex_request", Json{{"method", "fake/echo"}, {"params", 1}}), "Codex App Server 尚未启动");
  // The runtime is still in the slot and nobody has called a stop; the process must be reaped all
  // the same and not stay a zombie.
  EXPECT_TRUE(eventually([&] { return !quillory::testing::process_info(pid); })) << "reaped without a stop";
  ok("agent_codex_start");
  EXPECT_NE(running_pid(), pid) << "the next start replaces the ended one";
}

TEST_F(CodexTest, AnAppServerThatIgnoresSigtermIsStillStopped) {
  scenario(Json{{"ignore_sigterm", true}});
  // With a grace of 0 there is no wait after the first signal, and with 200 milliseconds there is
  // one that must run out. Both have to end in a reaped process within 5 seconds.
  for (auto grace : {0ms, 200ms}) {
    set_tunable([&](CodexTunables& t) { t.stop_grace = grace; });
    ok("agent_codex_start");
    const pid_t pid = running_pid();
    ASSERT_TRUE(eventually([&] { return received().size() >= 2; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ok("agent_codex_stop"), Json());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    expect_reaped(pid);
  }
}

TEST_F(CodexTest, TheApplicationsEndStopsTheAppServer) {
  ok("agent_codex_start");
  const pid_t pid = running_pid();
  // The end of the application alone must reap the process and empty the slot, without a stop
  // command from a page.
  app_.application().stop();
  expect_reaped(pid);
  EXPECT_FALSE(slot_->copy());
}

TEST_F(CodexTest, InstallIsUnsupportedAndSignInOpensOnlyHttps) {
  EXPECT_EQ(error_of("agent_install_codex"), R"({"code":"UNSUPPORTED_PLATFORM","feature":"managed_codex","platform":"linux"})");
  EXPECT_EQ(call("agent_install_codex").error().code(), ErrorCode::Unsupported);
  for (const char* refused : {"http://auth.example.test/login", "HTTPS://auth.example.test/", " https:/x", "https:/",
                              "javascript:alert(1)", "  "}) {
    EXPECT_EQ(error_of("agent_open_auth_url", Json{{"url", refused}}), "拒绝打开非 HTTPS 登录地址") << refused;
  }
  // Checked before the accepted address is tried, so that none of the refused ones can have been
  // opened unnoticed.
  EXPECT_TRUE(app_.shell().opened_urls().empty());
  EXPECT_EQ(ok("agent_open_auth_url", Json{{"url", "  https://auth.example.test/device?code=AB-12 \n"}}), Json());
  EXPECT_EQ(app_.shell().opened_urls(), std::vector<std::string>{"https://auth.example.test/device?code=AB-12"});
  // From here on the shell fails to open addresses; the command must pass its reason on behind a
  // text of its own.
  app_.shell().set_open_url_error("xdg-open was not found on PATH");
  EXPECT_EQ(error_of("agent_open_auth_url", Json{{"url", "https://auth.example.test/"}}),
            "打开登录页面失败：xdg-open was not found on PATH");
}

TEST(CodexConfig, TomlEscapesAndTheFingerprintCoversTheAccessOnly) {
  EXPECT_EQ(escape_toml_string("a\\b\"c\nd\re\tf ü"), "a\\\\b\\\"c\\nd\\re\\tf ü");
  const std::string plain = codex_config_toml("m", "https://h", {});
  // Without headers the text ends at wire_api, with no empty http_headers table after it. With
  // headers the names are sorted by byte, so "A" comes before "b".
  EXPECT_TRUE(plain.ends_with("\nwire_api = \"responses\"\n"));
  EXPECT_TRUE(codex_config_toml("m", "https://h", {{"b", "2"}, {"A", "1"}})
                  .ends_with("wire_api = \"responses\"\nhttp_headers = { \"A\" = \"1\", \"b\" = \"2\" }\n"));

  TestApp app;
  AgentSettingsStored s = default_agent_settings(app.context());
  // The blanks and the two slashes at the end of the address are there to show that the values are
  // cleaned before use: the results and the fingerprint below have them without.
  s.api_key = " sk-abc ";
  s.api_base_url = " https://h.example.test/v1// ";
  s.api_model = " Model ";
  s.api_headers = {{"b", "2"}, {"A", "1"}};
  // The last argument decides whether the configuration file is written. With false, everything
  // else is still worked out, as the status command needs it.
  auto api = write_codex_custom_config(app.context(), s, false);
  ASSERT_TRUE(api);
  const fs::path api_home = app.data_dir() / "codex" / "api-runtime";
  EXPECT_EQ(api->codex_home, api_home);
  // The hash covers the mode, the home folder, the address, the model, the key and then each
  // header name with its value, in sorted order. A change in one of them changes the fingerprint
  // and so replaces the process.
  EXPECT_EQ(api->fingerprint, sha256_hex("api" + api_home.string() + "https://h.example.test/v1" + "Model" + "sk-abc" +
                                         "A1" + "b2"));
  EXPECT_EQ(api->api_key, "sk-abc");
  EXPECT_EQ(api->base_url, "https://h.example.test/v1");
  EXPECT_TRUE(api->has_api_key);
  EXPECT_FALSE(fs::exists(api_home / "config.toml"));

  s.provider = " Codex ";
  // The key, address, model and headers are still set in the same object, and this mode ignores
  // them: its fingerprint is made from the mode and the home folder alone. Writing is allowed
  // here, yet only the folder is created.
  auto chatgpt = write_codex_custom_config(app.context(), s, true);
  ASSERT_TRUE(chatgpt);
  const fs::path chat_home = app.data_dir() / "codex" / "chatgpt";
  EXPECT_EQ(chatgpt->fingerprint, sha256_hex("chatgpt" + chat_home.string()));
  EXPECT_FALSE(chatgpt->api_key);
  EXPECT_FALSE(chatgpt->has_api_key);
  EXPECT_TRUE(fs::is_directory(chat_home));
  EXPECT_FALSE(fs::exists(chat_home / "config.toml"));

  s.provider = "openai-compatible";
  // The key and the address are still valid, so the blank model is the one thing that can fail.
  s.api_model = "  ";
  auto no_model = write_codex_custom_config(app.context(), s, true);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().text(), "自定义 API 模式需要填写模型名");
}

}  // namespace
}  // namespace quillory::agent
