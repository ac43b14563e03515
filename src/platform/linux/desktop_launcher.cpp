/*
 * Opens targets with xdg-open and shows paths in a file manager. Opening runs the launcher as a
 * child and waits a bounded time for its exit. Revealing first asks the file manager over the
 * session bus and, when that brings no reply, starts the launcher detached. The launcher is looked
 * up anew each time it is needed.
 */
#include "platform/desktop_launcher.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text.h"

namespace quillory::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLauncher = "xdg-open";

Result<fs::path> find_launcher(std::string_view program) {
  if (auto found = find_on_path(program)) return *found;
  return fail(fmt::format("{} 未找到：{}", program, os_error_text(ENOENT)));
}

// The session bus address without autolaunching a bus: the environment's, or the user bus
// socket of the runtime folder.
std::optional<std::string> session_bus_address() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset and falls through to the runtime folder.
  if (env && *env) return std::string(env);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    fs::path socket = fs::path(runtime) / "bus";
    struct stat st {};
    // The path must exist and be a socket: a runtime folder /tmp/r gives unix:path=/tmp/r/bus only
    // then.
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

// True when a file manager took the request.
bool reveal_over_dbus(const fs::path& path, bool is_folder) {
  auto address = session_bus_address();
  if (!address) return false;
  GError* error = nullptr;
  // This is a private connection, not the shared one of g_bus_get_sync, so it can be closed below
  // without disturbing other users. The message-bus flag makes GDBus introduce itself to the bus,
  // which a bus requires before it routes calls.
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
  // The interface takes URIs. A path that cannot be converted leaves uri null, and the function
  // then returns false.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  bool shown = false;
  if (uri) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    // g_variant_new consumes the builder and the call consumes the parameters, so neither is
    // released here. No reply within 5000 ms counts as no file manager.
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
  // The error may come from the conversion or from the call; clearing an unset one is allowed, so
  // this cleanup serves both.
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

Status open_with_default_application(std::string_view target, std::chrono::milliseconds wait) {
  QY_TRY(launcher, find_launcher(kLauncher));
  // Waited for a while to hear a failure; one still running then is left to run (a launcher may
  // become the application it opens).
  RunOptions options;
  options.timeout = wait;
  options.leave_running = true;
  ChildRun run = run_child(ChildSpec{{launcher.string(), std::string(target)}, std::nullopt}, options);
  if (run.spawn_error) return fail(os_error_text(run.spawn_error));
  // exit_code is optional and an empty one does not equal 0, so a launcher ended by a signal goes
  // on to the last return.
  if (run.timed_out || run.exit_code == 0) return {};
  // A target may hold bytes that are not UTF-8, so it is sanitised before it enters a message.
  if (run.exit_code)
    return fail(fmt::format("{} {} 退出状态：{}", launcher.string(), sanitize_utf8(target), *run.exit_code));
  return fail(
      fmt::format("{} {} 被信号 {} 终止", launcher.string(), sanitize_utf8(target), run.term_signal.value_or(0)));
}

Status reveal_in_file_manager(const fs::path& path, bool is_folder) {
  if (reveal_over_dbus(path, is_folder)) return {};
  QY_TRY(launcher, find_launcher(kLauncher));
  // Given a file, the launcher would open it in its application, so the parent goes instead:
  // /a/b.png opens /a, with nothing selected.
  fs::path folder = is_folder ? path : path.parent_path();
  if (int err = start_detached(ChildSpec{{launcher.string(), folder.string()}, std::nullopt}); err != 0)
    return fail(os_error_text(err));
  return {};
}

}  // namespace quillory::platform
