#include "main/run_application.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/application.h"
#include "main/setup_hook.h"
#include "platform/screen_capture.h"
#include "repositories/legacy_files.h"
#include "shell/app_config.h"
#include "shell/bridge.h"
#include "shell/dispatcher.h"
#include "shell/permissions.h"
#include "shell/single_instance.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/installation.h"
#include "support/log.h"
#include "support/paths.h"
#include "windows/main_window.h"
#include "windows/window_state.h"

namespace quillory {

namespace {

constexpr int kStartupFailed = 101;
constexpr size_t kContextStack = 8u * 1024 * 1024;
// How long the old image's children get to end after SIGTERM before a restart kills them.
constexpr std::chrono::milliseconds kRestartGrace{3000};

// What start-up builds once from the configuration compiled into the application.
struct ApplicationContext {
  std::unique_ptr<shell::AssetProvider> assets;
  const std::vector<shell::WindowConfig>* windows = nullptr;
};

Result<ApplicationContext> build_context(const Startup& startup) {
  ApplicationContext ctx;
  ctx.windows = &shell::window_table();
  for (const auto& pattern : shell::granted_window_patterns())
    if (pattern.empty()) return fail("an empty window label pattern");
  if (shell::plugin_allow_list().empty()) return fail("the plugin permission set is empty");
  if (!startup.make_assets) return fail("no web interface was compiled in");
  ctx.assets = startup.make_assets();
  if (!ctx.assets || !ctx.assets->get("/index.html"))
    return fail("the embedded web interface has no /index.html");
  return ctx;
}

struct ContextJob {
  const Startup* startup;
  Result<ApplicationContext> result = fail("not built");
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "app-context");
  job->result = build_context(*job->startup);
  return nullptr;
}

int fatal(std::string_view message) {
  log_info("quillory", "{}", message);
  return kStartupFailed;
}

// The application from start to exit; `restart` tells whether it ended for a restart.
int run_once(int argc, char** argv, const Startup& startup, bool& restart) {
  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;

  // A second launch hands itself over to the running instance and ends.
  std::unique_ptr<shell::SingleInstance> instance;
  if (auto claimed = shell::SingleInstance::claim(shell::single_instance_socket_path())) {
    if ((*claimed)->role() == shell::SingleInstance::Role::Secondary) {
      log_info("single-instance", "handed over to the running instance");
      return 0;
    }
    instance = std::move(*claimed);
  } else {
    log_info("single-instance", "running without single-instance activation: {}", claimed.error());
  }

  // The application context is built on a thread of its own with an 8 MiB stack.
  ContextJob job{&startup};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fatal("unable to create thread with 8MiB stack");
  if (int join = pthread_join(thread, nullptr); join != 0)
    return fatal(fmt::format("failed to join thread: {}", std::strerror(join)));
  if (!job.result) {
    log_info("quillory", "the generated application context failed during creation: {}",
             job.result.error());
    return kStartupFailed;
  }
  ApplicationContext context = std::move(*job.result);

  shell::DesktopOptions options;
  options.data_dir = app_data_dir();
  options.cache_dir = app_cache_dir();
  options.assets = context.assets.get();
  options.automation = automation;
  options.argv = args;
  if (!startup.make_shell) return fatal("running the application failed: no shell");
  auto made = startup.make_shell(options);
  if (!made) return fatal(fmt::format("running the application failed: {}", made.error()));
  std::unique_ptr<shell::DesktopShell> desktop = std::move(*made);
  shell::DesktopShell& sh = *desktop;

  // The main window first: its web processes boot and its page starts loading while the
  // services start. Nothing of the page runs before the main loop does, and by then the
  // services have given the shell what the pages see of them (the media relay's origin).
  auto create = [&](const shell::WindowConfig& window) -> Status {
    if (auto created = sh.create_window(window); !created)
      return fail(fmt::format("running the application failed: {}", created.error()));
    return {};
  };
  for (const auto& window : *context.windows)
    if (window.label == shell::kMainLabel)
      if (auto created = create(window); !created) return fatal(created.error());

  // The services, built as for every entry point.
  ApplicationOptions services;
  services.data_dir = options.data_dir;
  services.shell = &sh;
  services.screen_capture = platform::make_x11_screen_capture();
  Application app(std::move(services));
  // Writes a crash cut short leave their temporary siblings beside the legacy files and the
  // settings files (the application removed those as it was built).
  size_t removed = legacy::remove_leftover_temporaries(app.context().data_dir) + app.temporaries_removed();
  if (removed) log_info("quillory", "removed {} leftover temporary files", removed);
  if (auto started = app.start(); !started)
    return fatal(fmt::format("running the application failed: {}", started.error()));

  shell::CommandBridge bridge(sh, [&app](Invocation call, Responder respond) {
    std::string name = call.name;
    if (!app.dispatch(std::move(call), respond)) respond(fail(command_not_found_text(name)));
  });
  sh.attach_bridge(&bridge);
  sh.watch_single_instance(instance.get(), [&sh] { windows::rescue_main_window(sh); });

  for (const auto& window : *context.windows)
    if (window.label != shell::kMainLabel)
      if (auto created = create(window); !created) return fatal(created.error());
  if (auto setup = setup_hook(sh, executable_path().value_or(std::filesystem::path())); !setup)
    return fatal(fmt::format("running the application failed: error encountered during setup hook: {}",
                             setup.error()));

  int code = sh.run();
  restart = sh.restart_requested();
  app.stop();
  return code;
}

}  // namespace

int run_application(int argc, char** argv, const Startup& startup) {
  bool restart = false;
  const int code = run_once(argc, argv, startup, restart);
  if (!restart) return code;
  // Everything stopped and was destroyed above (servers, windows, the instance lock). What is
  // left of the old image, children such as the web processes and any descriptor, must not reach
  // the new one: a restart is a fresh start. An installed release restarts into the version
  // `current` names, which an update may just have switched.
  const std::vector<std::string> args(argv, argv + argc);
  const std::filesystem::path self = relaunch_executable();
  if (self.empty() || args.empty()) {
    log_info("shell", "restart failed: the executable path is unknown");
    return code;
  }
  const int err = exec_fresh(self, args, kRestartGrace);
  log_info("shell", "restart failed: {}", std::strerror(err));
  return code;
}

}  // namespace quillory
