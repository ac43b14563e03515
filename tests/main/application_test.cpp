// The composition root: services built once, started in order, stopped in reverse.
#include "main/application.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ai_gateway/ai_gateway_config.h"
#include "cloud/cloud_config.h"
#include "generation/generation_config.h"
#include "intake/intake_config.h"
#include "main/shared_states.h"
#include "platform/credential_store.h"
#include "testing/test_app.h"
#include "updater/updater_service_config.h"
#include "windows/window_state.h"

namespace quillory {
namespace {

// A service that writes its starts and stops to a log shared with its siblings, so that one list
// shows the order across all of them. With `refuse` set, its start fails.
class Probe : public Service {
 public:
  Probe(std::string name, std::vector<std::string>& log, bool refuse = false)
      : name_(std::move(name)), log_(log), refuse_(refuse) {}
  std::string_view name() const override { return name_; }
  void register_commands(CommandTable& table) const override {
    // The handler holds its own copy of the name and does not reach back into the Probe.
    table.add(name_ + "_ping", CommandMode::Sync, "{} -> string",
              [n = name_](CommandCall&) -> CommandReply { return Json(n); });
  }
  Status start(AppContext& app) override {
    // Logged before anything can fail, so a refused start leaves a line too.
    log_.push_back("start " + name_);
    // The context has to be complete by the time services start; a gap turns into a failed start.
    if (!app.runtime || !app.shell || !app.credentials) return fail("an incomplete context");
    if (refuse_) return fail("refused");
    return {};
  }
  void stop() override { log_.push_back("stop " + name_); }

 private:
  std::string name_;
  // A reference: the list must outlive the service, and tests read it after the application is
  // gone.
  std::vector<std::string>& log_;
  bool refuse_;
};

// Holds what the application merely points to: the shell and the log. Tests declare it before the
// application so that it is destroyed later.
struct Fixture {
  testing::TempDir dir;
  testing::RecordingShell shell;
  std::vector<std::string> log;

  // `refusing` is the index of the service whose start fails: 1 picks `b`, and -1 matches none.
  ApplicationOptions options(int refusing = -1) {
    ApplicationOptions o;
    o.data_dir = dir.path();
    o.shell = &shell;
    o.credentials = platform::make_memory_credential_store();
    o.workers = 1;
    std::vector<std::unique_ptr<Service>> services;
    // The index becomes the name, so the services are `a`, `b` and `c` in the order they are
    // handed over.
    for (int i = 0; i < 3; ++i)
      services.push_back(
          std::make_unique<Probe>(std::string(1, static_cast<char>('a' + i)), log, i == refusing));
    o.services = std::move(services);
    return o;
  }
};

// The reply is read as soon as `dispatch` returns, so this suits commands that answer within the
// call, like the Probe's synchronous ping. One that answers later would show up as "no reply".
CommandReply call(Application& app, const std::string& name) {
  std::optional<CommandReply> reply;
  if (!app.dispatch(Invocation{name, Json::object(), "main"}, [&](CommandReply r) { reply = std::move(r); }))
    return fail(command_not_found_text(name));
  return reply ? std::move(*reply) : fail("no reply");
}

TEST(Application, StartsServicesInOrderAndStopsThemInReverse) {
  Fixture f;
  {
    // The inner block ends the application's life before the last look at the log, so the
    // destructor's work is covered as well.
    Application app(f.options());
    EXPECT_EQ(app.context().data_dir, f.dir.path());
    auto reply = call(app, "b_ping");  // each service's commands are in the table
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, Json("b"));
    EXPECT_TRUE(f.log.empty()) << "nothing runs before start()";
    ASSERT_TRUE(app.start());
    EXPECT_EQ(f.log, (std::vector<std::string>{"start a", "start b", "start c"}));
    app.stop();
    // Neither this second call nor the destructor may add a line: the log below has one stop for
    // each service.
    app.stop();
  }
  EXPECT_EQ(f.log, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b", "stop a"}));
}

TEST(Application, AFailedStartStopsWhatHadStarted) {
  Fixture f;
  {
    Application app(f.options(1));
    auto started = app.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "b: refused");
    // `b` refused, so it is not stopped, and `c` is not even tried. Only `a` had started and has
    // to be undone.
    EXPECT_EQ(f.log, (std::vector<std::string>{"start a", "start b", "stop a"}));
  }
  EXPECT_EQ(f.log.size(), 3u) << "the destructor stops nothing twice";
}

TEST(Application, TheTestHarnessGetsTheApplicationsContext) {
  testing::TestApp app;
  EXPECT_TRUE(app.context().runtime && app.context().credentials);
  EXPECT_EQ(app.context().shell, &app.shell());
  // These states are looked up before this test calls `start()`, so building the application has
  // to be enough to put them in the shell.
  EXPECT_TRUE(app.shell().states().try_get<AgentRuntimeState>());
  EXPECT_TRUE(app.shell().states().try_get<BrowserExtensionManagerState>());
  EXPECT_TRUE(app.shell().states().try_get<windows::SnipState>());
  EXPECT_EQ(app.config<ai_gateway::AiGatewayConfig>().ollama_base_url, "http://127.0.0.1:11434");
  // The application's own services start and stop here as in the application.
  ASSERT_TRUE(app.application().start());
  app.application().stop();
}

// Each subsystem's addresses come from the environment into the configuration its service
// holds, for every way of starting (this is how tools/invoke builds the application too).
TEST(Application, EachServiceHoldsItsSubsystemsAddressesFromTheEnvironment) {
  // The values differ in their last number, so an address that lands in the wrong field is
  // noticed.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"QUILLORY_OLLAMA_URL", "http://127.0.0.1:1"},
      {"QUILLORY_IMAGE_SEARCH_URL", "http://127.0.0.1:2"},
      {"QUILLORY_CLOUD_API_URL", "https://127.0.0.1:3"},
      {"QUILLORY_CLOUD_RESULT_BUCKET_HOST", "127.0.0.1:4"},
      {"QUILLORY_TMPFILES_HOST", "127.0.0.1:5"},
      {"QUILLORY_LITTERBOX_UPLOAD_URL", "http://127.0.0.1:6/api.php"},
  };
  // Set before the application is built, and declared before it so that the variables last as long
  // as it does.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const auto& [name, value] : settings) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
  testing::TempDir dir;
  ApplicationOptions options;
  options.data_dir = dir.path();
  options.credentials = platform::make_memory_credential_store();
  options.workers = 1;
  // The application is not started: the configurations must be filled in by construction alone.
  Application app(std::move(options));
  const AppContext& context = app.context();
  EXPECT_EQ(context.config<ai_gateway::AiGatewayConfig>().ollama_base_url, "http://127.0.0.1:1");
  EXPECT_EQ(context.config<intake::IntakeConfig>().image_search_base_url, "http://127.0.0.1:2");
  EXPECT_EQ(context.config<cloud::CloudConfig>().api_base_url, "https://127.0.0.1:3");
  EXPECT_EQ(context.config<cloud::CloudConfig>().result_bucket_host, "127.0.0.1:4");
  EXPECT_EQ(context.config<generation::GenerationConfig>().tmpfiles_host, "127.0.0.1:5");
  EXPECT_EQ(context.config<generation::GenerationConfig>().litterbox_upload_url,
            "http://127.0.0.1:6/api.php");
  // Nothing in the list above sets the updater's paths, so they stay empty.
  EXPECT_TRUE(context.config<updater::UpdaterServiceConfig>().platform_config.empty());
  EXPECT_TRUE(context.config<updater::UpdaterServiceConfig>().install_root.empty());
}

// The configurations belong to the application's services, not to the process: the one shared
// command table reads, for each call, the configuration of the application that runs it.
TEST(Application, EachApplicationsCommandsReadItsOwnConfiguration) {
  testing::TestApp first;
  testing::TestApp second;
  // Both applications are alive and are changed after construction. With one configuration for the
  // whole process, the second write would win and the first would report port 8. A copy taken at
  // construction would miss both changes.
  first.config<cloud::CloudConfig>().api_base_url = "https://127.0.0.1:7";
  second.config<cloud::CloudConfig>().api_base_url = "https://127.0.0.1:8";
  for (auto [app, expected] :
       {std::pair{&first, "https://127.0.0.1:7"}, std::pair{&second, "https://127.0.0.1:8"}}) {
    auto view = app->call("agent_load_settings");
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ((*view)["apiBaseUrl"], expected);
  }
}

// The process id of a child that has ended and been reaped.
pid_t ended_process() {
  pid_t pid = ::fork();
  // `_exit` ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test process.
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Waiting for the child matters: until it is reaped, an ended process still occupies its id and
  // would seem to exist.
  return pid;
}

TEST(Application, RemovesTheSettingsTemporariesThatKilledWritersLeft) {
  Fixture f;
  const pid_t dead = ended_process();
  const auto name = [&](const char* file, pid_t pid, const char* digits) {
    return fmt::format("{}.tmp-{}-{}", file, pid, digits);
  };
  // Left by killed writers (an earlier process under this one's id included), or still written.
  const std::vector<std::pair<std::string, bool>> cases = {
      {name("ai_analysis_config.json", dead, "00ab12cd34ef5678"), false},
      {name("network_proxy.txt", dead, "0123456789abcdef"), false},
      {name("agent_config.json", dead, "7"), false},
      {name("agent_config.json", ::getpid(), "12"), false},
      {name("network_proxy.txt", ::getppid(), "fedcba9876543210"), true},
      {"network_proxy.txt", true},
      {"notes.tmp-x-1", true},
  };
  // Written before the application is built, since its constructor does the clearing. A file under
  // the parent's id stays because that process is alive. One under this process's own id goes, as
  // this is its first application for the folder. `notes.tmp-x-1` has no process id and stays.
  for (const auto& [file, kept] : cases) testing::write_text(f.dir / file, "x");
  {
    Application app(f.options());
    for (const auto& [file, kept] : cases)
      EXPECT_EQ(std::filesystem::exists(f.dir / file), kept) << file;
    // Four of the seven rows are marked as not kept.
    EXPECT_EQ(app.temporaries_removed(), 4u);
  }
  // Only the first application of a process for a folder looks: later ones may run beside
  // writers of this process.
  const std::string own = name("agent_config.json", ::getpid(), "99");
  testing::write_text(f.dir / own, "x");
  ApplicationOptions later = f.options();
  testing::RecordingShell other_shell;  // the shared states live in the shell: one application each
  later.shell = &other_shell;
  Application again(std::move(later));
  EXPECT_TRUE(std::filesystem::exists(f.dir / own));
}

}  // namespace
}  // namespace quillory
