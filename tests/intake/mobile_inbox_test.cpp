// An item the phone is told was received is written down first: it survives a kill of the
// receiving process, a data folder that cannot be written answers an error, and the page's
// commands list what is left and clear what it filed.
#include "intake/mobile_inbox.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "intake/mobile_items.h"
#include "intake/mobile_pairing.h"
#include "intake/mobile_receiver.h"
#include "testing/raw_client.h"
#include "testing/test_app.h"

namespace quillory::intake {
namespace {
namespace fs = std::filesystem;
using quillory::testing::RecordingShell;
using quillory::testing::TempDir;

const std::string& token() {
  static const std::string t = mobile_pairing_token().value();
  return t;
}

std::string get_text(uint16_t port, const std::string& text) {
  testing::RawClient c(port, 10);
  if (!c.connected() || !c.send("GET /pair?token=" + token() + "&text=" + text + " HTTP/1.1\r\n\r\n")) return {};
  return c.read_all();
}

bool is_ok(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with(R"({"ok":true,"message":"text received"})");
}

// A receiver in a child process of its own, serving `dir` until it is killed; its port.
struct ChildReceiver {
  pid_t pid = -1;
  uint16_t port = 0;
  explicit ChildReceiver(const fs::path& dir, uid_t as_user = 0) {
    (void)token();  // made here, so the child knows it too
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (as_user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as_user) != 0 || ::setuid(as_user) != 0))
        ::_exit(3);
      MobileReceiverOptions o;
      o.address = "127.0.0.1";
      o.ports = {0};
      o.data_dir = dir;
      auto started = MobileReceiver::start(o);
      if (!started) ::_exit(2);
      const uint16_t bound = (*started)->port();
      (void)!::write(fds[1], &bound, sizeof bound);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 20'000) == 1 && ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(fds[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~ChildReceiver() { kill(); }
};

std::multiset<std::string> pending_contents(const fs::path& dir) {
  std::multiset<std::string> out;
  for (const Json& item : pending_mobile_items(dir)) out.insert(item.value("content", ""));
  return out;
}

// Four phones send texts as fast as they are answered; the process is killed mid-burst. Every
// text it answered "received" is still there for the next start (before, none was).
TEST(MobileInbox, AKillWhileAPhoneSendsLosesNoAcknowledgedItem) {
  TempDir dir;
  ChildReceiver child(dir.path());
  ASSERT_GT(child.port, 0);
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<bool> killed{false};
  std::vector<std::thread> phones;
  for (int p = 0; p < 4; ++p) {
    phones.emplace_back([&, p] {
      for (int i = 0; i < 500 && !killed; ++i) {
        const std::string text = "phone" + std::to_string(p) + "-" + std::to_string(i);
        if (!is_ok(get_text(child.port, text))) continue;
        std::lock_guard lock(mutex);
        acknowledged.push_back(text);
      }
    });
  }
  // Killed once a good number got through, while the phones are still sending.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 60) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child.kill();
  killed = true;
  for (auto& t : phones) t.join();
  ASSERT_GE(acknowledged.size(), 60u);
  const auto kept = pending_contents(dir.path());
  size_t lost = 0;
  for (const auto& text : acknowledged) lost += kept.contains(text) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged";
}

// As root the folder's bits would not stop a write: the child drops to an unprivileged user.
TEST(MobileInbox, AFolderThatCannotBeWrittenAnswersAnError) {
  constexpr uid_t kNobody = 65534;
  TempDir root;
  const fs::path dir = root.path() / "data";
  fs::create_directories(dir);
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  {
    ChildReceiver child(dir, ::geteuid() == 0 ? kNobody : 0);
    ASSERT_GT(child.port, 0);
    const std::string reply = get_text(child.port, "lost");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << reply;
    EXPECT_NE(reply.find("Permission denied"), std::string::npos) << reply;
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_TRUE(pending_mobile_items(dir).empty());
}

TEST(MobileInbox, TheEventCarriesTheIdThePageClearsWithTheCommands) {
  testing::TestApp app;
  MobileItemsContext ctx{app.data_dir(), &app.shell(), nullptr};
  RecentMobileSignatures table;
  ctx.signatures = &table;
  ASSERT_TRUE(handle_mobile_get(ctx, {{"text", "first"}}));
  ASSERT_TRUE(handle_mobile_upload(ctx, {{"content-type", "application/json"}}, {},
                                   ByteSource::memory(R"({"url":"https://example.com/a.jpg"})")));
  ASSERT_TRUE(handle_mobile_upload(ctx, {{"content-type", "image/png"}}, {{"name", "p.png"}},
                                   ByteSource::memory("png bytes")));
  std::vector<Json> announced;
  for (const auto& e : app.shell().events())
    if (e.name == kMobileDataReceived) announced.push_back(e.payload);
  ASSERT_EQ(announced.size(), 3u);
  auto pending = app.call("get_pending_mobile_items");
  ASSERT_TRUE(pending) << pending.error();
  ASSERT_EQ(pending->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*pending)[i], announced[i]) << i;  // oldest first, whole
  // Only ids the receiver made name an entry; a path from a page is not one.
  auto cleared = app.call("mark_mobile_items_filed",
                          {{"ids", Json::array({announced[0]["id"], announced[2]["id"], "../../library", "x"})}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2);
  pending = app.call("get_pending_mobile_items");
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["url"], "https://example.com/a.jpg");
  EXPECT_EQ(app.call("mark_mobile_items_filed", {{"ids", 5}}).error().text(),
            "invalid args `ids` for command `mark_mobile_items_filed`: invalid type: integer `5`, expected a "
            "sequence");
}

}  // namespace
}  // namespace quillory::intake
