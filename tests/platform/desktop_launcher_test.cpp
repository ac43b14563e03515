// Reveal through the freedesktop FileManager1 interface: a private session bus on a socket of its
// own, a fake file manager on it, and the launcher fallback when nobody owns the name.
#include "platform/desktop_launcher.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/test_support.h"

namespace quillory::platform {
namespace {
namespace fs = std::filesystem;
using quillory::testing::ScopedEnv;
using quillory::testing::TempDir;
using quillory::testing::write_text;

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// dbus-daemon with no service folders (nothing is activated) listening on one socket.
class PrivateBus {
 public:
  PrivateBus() {
    socket_ = dir_.path() / "bus";
    address_ = "unix:path=" + socket_.string();
    write_text(
        dir_ / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
        "<listen>" +
            address_ +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
            "</busconfig>\n");
    daemon_ = std::make_unique<testing::ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    wait_until([&] {
      struct stat st {};
      return ::stat(socket_.c_str(), &st) == 0;
    });
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  fs::path socket_;
  std::string address_;
  std::unique_ptr<testing::ChildProcess> daemon_;
};

// Owns org.freedesktop.FileManager1 on the bus and records each call as "Method uri".
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] {
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      bus_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus_) {
        static const char* kXml =
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
            "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
            "direction='in'/></method>"
            "</interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        owner_ =
            g_bus_own_name_on_connection(bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         &FakeFileManager::on_acquired, nullptr, this, nullptr);
      }
      g_clear_error(&error);
      g_main_loop_run(loop_);
      if (owner_) g_bus_unown_name(owner_);
      if (bus_) g_object_unref(bus_);
      g_main_context_pop_thread_default(context_);
    });
    wait_until([&] { return acquired_.load(); });
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool acquired() const { return acquired_; }

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeFileManager*>(self)->acquired_ = true;
  }
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeFileManager*>(self_ptr);
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(ass)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(method) + " " + uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::atomic<bool> acquired_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// xdg-open that records its argument.
struct FakeLauncher {
  FakeLauncher() : path("PATH", (dir.path() / "bin").string()) {
    fs::create_directories(dir / "bin");
    write_text(dir / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record().string() + "'\n");
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
  }
  fs::path record() const { return dir.path() / "record.txt"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(record());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  TempDir dir;
  ScopedEnv path;
};

TEST(RevealInFileManager, AskTheFileManagerOnTheSessionBus) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  PrivateBus bus;
  ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  FakeLauncher launcher;
  TempDir files;
  const fs::path folder = fs::canonical(files.path());
  write_text(folder / "a b.png", "x");

  {
    FakeFileManager manager(bus.address());
    ASSERT_TRUE(manager.acquired());
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(reveal_in_file_manager(folder / "a b.png", false));
      ASSERT_TRUE(reveal_in_file_manager(folder, true));
    }
    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], "ShowItems file://" + folder.string() + "/a%20b.png");
    EXPECT_EQ(calls[1], "ShowFolders file://" + folder.string());
    EXPECT_TRUE(launcher.lines().empty());
  }

  // Nobody owns the name any more: the launcher opens the file's folder.
  ASSERT_TRUE(reveal_in_file_manager(folder / "a b.png", false));
  ASSERT_TRUE(wait_until([&] { return !launcher.lines().empty(); }));
  EXPECT_EQ(launcher.lines(), std::vector<std::string>{folder.string()});
}

TEST(OpenWithDefaultApplication, WaitsForTheLauncher) {
  FakeLauncher launcher;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(open_with_default_application("https://example.com/" + std::to_string(i)));
  EXPECT_EQ(launcher.lines().size(), 5u);  // each run had ended before the call returned
}

}  // namespace
}  // namespace quillory::platform
