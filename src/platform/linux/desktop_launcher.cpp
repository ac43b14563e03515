#include "platform/desktop_launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "support/paths.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

extern char** environ;

namespace quillory::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncher = "xdg-open";

Result<fs::path> find_launcher(std::string_view program) {
  if (auto found = find_on_path(program)) return *found;
  return fail(Error::not_found(fmt::format("{} 未找到：{}", program, os_error_text(ENOENT))));
}

// Starts argv[0] (an absolute path) with its standard streams on /dev/null.
Result<pid_t> spawn_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::io(rc));
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The session bus address without autolaunching a bus: the environment's, or the user bus
// socket of the runtime folder.
std::optional<std::string> session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return std::string(env);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    fs::path socket = fs::path(runtime) / "bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// True when a file manager took the request.
bool reveal_over_dbus(const fs::path& path, bool is_folder) {
  auto address = session_bus_address();
  if (!address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    log_info("file-manager", "session bus unavailable: {}", error ? error->message : "unknown");
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  bool shown = false;
  if (uri) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        is_folder ? "ShowFolders" : "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    } else {
      log_info("file-manager", "no file manager answered: {}", error ? error->message : "unknown");
    }
    g_free(uri);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

Status open_with_default_application(std::string_view target, std::chrono::milliseconds wait) {
  QY_TRY(launcher, find_launcher(kLauncher));
  QY_TRY(pid, spawn_quiet({launcher.string(), std::string(target)}));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return fail(Error::io(errno));
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return fail(
            fmt::format("{} {} 退出状态：{}", launcher.string(), sanitize_utf8(target), WEXITSTATUS(status)));
      }
      return fail(fmt::format("{} {} 被信号 {} 终止", launcher.string(), sanitize_utf8(target),
                              WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      reap_in_background(pid);
      return {};
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

Status reveal_in_file_manager(const fs::path& path, bool is_folder) {
  if (reveal_over_dbus(path, is_folder)) return {};
  QY_TRY(launcher, find_launcher(kLauncher));
  fs::path folder = is_folder ? path : path.parent_path();
  QY_TRY(pid, spawn_quiet({launcher.string(), folder.string()}));
  reap_in_background(pid);
  return {};
}

}  // namespace quillory::platform
