// The whole update run through the command, against loopback mirrors, with packages and
// signatures made by the real tar and minisign.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "release_fixture.h"
#include "support/json.h"
#include "testing/loopback_server.h"
#include "update_cache/update_cache.h"
#include "updater/minisign.h"
#include "updater/update_flow.h"
#include "updater/updater_service_config.h"
#include "testing/test_app.h"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Route = std::function<void(const testing::TestRequest&, testing::TestResponder&)>;

// Holds a signed 7.0.1 release, an installation of 7.0.0, an application and a local server that
// answers from a route table. A test usually registers a manifest, calls configure, calls run, and
// then reads the reply, the progress reports and the folders. Server and application live in the
// same process, so routes can be changed between runs.
class UpdateRun : public ::testing::Test {
 public:
  void SetUp() override {
    // The order matters: signing needs both the key pair and the finished archive, and reset needs
    // root to be set.
    keys = testfix::make_keys(dir.path());
    archive_path = testfix::make_release(dir.path(), "7.0.1", std::string(300000, 'x'));
    archive = testing::read_text(archive_path);
    signature = testfix::sign(keys, archive_path);
    root = dir / "inst";
    reset();
    serve("/good.tar.gz", [this](auto&, auto& r) { r.respond(200, {}, archive); });
    serve("/missing.tar.gz", [](auto&, auto& r) { r.respond(404, {}, "no"); });
  }

  // A fresh installation of 7.0.0 and a fresh application (home, cache).
  void reset() {
    // The old application goes first, before its installation is deleted. Without this line the
    // new TestApp would also be built while the old one still existed, because the assignment
    // below destroys the old one last.
    app.reset();
    fs::remove_all(root);
    testfix::make_installation(root, "7.0.0");
    app = std::make_unique<testing::TestApp>();
    // The new application starts with its own configuration, so configure has to be called again
    // after a reset.
    app->config<UpdaterServiceConfig>().install_root = root;
  }

  // Registering a path again replaces its handler. The lock is the one the server's handler takes
  // when it looks up a route.
  void serve(const std::string& path, Route route) {
    std::lock_guard lock(mutex);
    routes[path] = std::move(route);
  }
  void serve_json(const std::string& path, const Json& body) {
    // The text is made once and copied into the handler, so later changes to body do not reach the
    // server.
    std::string text = dump_json(body);
    serve(path, [text](auto&, auto& r) { r.respond(200, {{"Content-Type", "application/json"}}, text); });
  }
  // Replaces the whole platform configuration, so nothing carries over from an earlier call. An
  // empty pubkey selects the fixture's own key; a test that wants a blank key has to pass a space.
  // Insecure transport is on by default because the loopback server speaks plain HTTP.
  void configure(const std::vector<std::string>& endpoints, std::string pubkey = "", bool insecure = true) {
    Json updater = Json::object();
    updater["endpoints"] = endpoints;
    updater["pubkey"] = pubkey.empty() ? keys.pub_text : pubkey;
    updater["allowInsecureTransport"] = insecure;
    Json doc = Json::object();
    doc["plugins"]["updater"] = updater;
    app->config<UpdaterServiceConfig>().platform_config = dump_json(doc);
  }
  // The signature, default digest and size all describe the fixture's 7.0.1 archive, whatever
  // version is given. A manifest for another package must replace all three, as the 7.0.2 case
  // does.
  Json manifest(const std::string& version, const std::vector<std::string>& urls,
                std::optional<std::string> sha = {}, bool with_size = true) {
    Json m = Json::object();
    m["version"] = version;
    m["signature"] = signature;
    m["sha256"] = sha.value_or(sha256_upper_hex(archive));
    if (with_size) m["size"] = archive.size();
    m["urls"] = urls;
    return m;
  }
  std::string url(const std::string& path) const { return server.url(path); }

  // The spaces around the default id are deliberate: the reports must carry it trimmed, as
  // "run-1".
  CommandReply run(Json args = Json{{"progressId", " run-1 "}}) {
    return app->call("check_and_install_app_update_mirrors", args);
  }
  // Returns everything sent since the application was created, not just the last run. A test with
  // several runs has to remember where the later one begins.
  std::vector<Json> reports() {
    std::vector<Json> out;
    for (auto& e : app->shell().events())
      if (e.name == "app-update-progress") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (auto& p : reports()) out.push_back(p["stage"].get<std::string>());
    return out;
  }
  // Gives only the folder name that the link leads to, or an empty string if it cannot be
  // resolved. Whether that version is complete is not checked here.
  std::string current() {
    std::error_code ec;
    return fs::canonical(root / "current", ec).filename().string();
  }

  // Declared first and so destroyed last, after the server and the application that use files
  // inside it.
  TempDir dir;
  testfix::Keys keys;
  fs::path archive_path, root;
  std::string archive, signature;
  std::unique_ptr<testing::TestApp> app;
  std::mutex mutex;
  std::map<std::string, Route> routes;
  // Has to stay the last member. Its handler uses mutex and routes, so they must exist before it
  // starts and outlive it when the fixture is torn down.
  testing::LoopbackServer server{[this](const testing::TestRequest& req, testing::TestResponder& r) {
    Route route;
    {
      // The route is copied under the lock and called after it is released. Otherwise a handler
      // that waits, such as the slow download below, would block other requests and calls to
      // serve.
      std::lock_guard lock(mutex);
      auto it = routes.find(req.path());
      if (it != routes.end()) route = it->second;
    }
    if (route)
      route(req, r);
    else
      r.respond(404, {}, "unknown");
  }};
};

TEST_F(UpdateRun, FirstMirror404TheSecondInstallsAndCurrentSwitches) {
  serve_json("/latest.json", manifest("7.0.1", {url("/missing.tar.gz"), url("/good.tar.gz")}));
  configure({url("/latest.json")});
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, (Json{{"available", true}, {"version", "7.0.1"}, {"installed", true}}));
  EXPECT_EQ(current(), "7.0.1");
  EXPECT_TRUE(fs::exists(root / "versions/7.0.0/bin/quillory"));
  EXPECT_TRUE(fs::exists(root / "versions/7.0.1/bin/.quillory-post-install"));

  std::vector<std::string> s = stages();
  // Only the first eight stages are compared exactly. The number of downloading reports that
  // follow depends on timing, so for the rest the test checks just the final stage.
  std::vector<std::string> head(s.begin(), s.begin() + 8);
  EXPECT_EQ(head,
            (std::vector<std::string>{"checking", "manifest-request", "manifest-response", "manifest-json-ok",
                                      "version-compared", "found", "source-started", "source-failed"}));
  EXPECT_EQ(s.back(), "installing");
  for (auto& p : reports()) EXPECT_EQ(p["progressId"], "run-1");
  for (auto& p : reports()) {
    if (p["stage"] != "source-failed") continue;
    // The manifest lists its mirrors as bare addresses without names, so the generic label 更新源
    // stands in for the name and appears twice. The message then wraps this whole error text once
    // more.
    EXPECT_EQ(p["errorMessage"],
              "下载更新源 更新源 失败: Download request failed with status: 404 Not Found");
    EXPECT_EQ(
        p["message"],
        "更新源 更新源 失败: 下载更新源 更新源 失败: Download request failed with status: 404 Not Found");
  }
  // The package downloader asked as the updater does.
  bool saw = false;
  for (auto& req : server.requests())
    if (req.path() == "/good.tar.gz") {
      // Without this flag the header checks would pass unnoticed if the package had never been
      // requested.
      saw = true;
      EXPECT_EQ(req.header("Accept").value_or(""), "application/octet-stream");
      EXPECT_EQ(req.header("User-Agent").value_or(""), std::string(kUpdaterUserAgent));
    }
  EXPECT_TRUE(saw);
  // The cache keeps the package for the next clean-up, with nothing left active.
  auto cache = update_cache::resolve_update_cache_dirs();
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_EQ(cache->state.pending_cleanup.size(), 1u);
  EXPECT_FALSE(cache->state.active_package);
  EXPECT_FALSE(cache->state.active_installer_dir);
  EXPECT_EQ(cache->state.last_installed_version, "7.0.1");
  // The entries in pending_cleanup are relative to the cache root, and the file behind this one
  // must still hold the full package.
  EXPECT_EQ(testing::read_text(cache->root / cache->state.pending_cleanup[0]), archive);
}

TEST_F(UpdateRun, AnInstalledVersionWaitingForTheRestartIsReportedNotFetchedAgain) {
  serve_json("/latest.json", manifest("7.0.1", {url("/good.tar.gz")}));
  configure({url("/latest.json")});
  auto installed = run();
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(current(), "7.0.1");
  auto downloads = [&] {
    size_t n = 0;
    // Adds the comparison result, 0 or 1, for each request the server has seen so far.
    for (auto& req : server.requests()) n += req.path() == "/good.tar.gz";
    return n;
  };
  ASSERT_EQ(downloads(), 1u);
  // "Not now": the process still runs 7.0.0; the next checks offer the restart again.
  for (int i = 0; i < 2; ++i) {
    // Reports from earlier runs are still in the list, so the new run's stages are taken from this
    // position on.
    const size_t seen = stages().size();
    auto again = run();
    ASSERT_TRUE(again) << again.error();
    // The reply is the same as after the real install, although this run installs nothing.
    EXPECT_EQ(*again, (Json{{"available", true}, {"version", "7.0.1"}, {"installed", true}}));
    EXPECT_EQ(downloads(), 1u) << "the waiting package was downloaded again";
    std::vector<std::string> s = stages();
    // The run ends at version-compared: "found" must not appear, since it would announce a
    // download.
    EXPECT_EQ(std::vector<std::string>(s.begin() + seen, s.end()),
              (std::vector<std::string>{"checking", "manifest-request", "manifest-response", "manifest-json-ok",
                                        "version-compared"}));
  }
  EXPECT_EQ(current(), "7.0.1");
  // A newer release than the waiting one is still fetched.
  auto archive2 = testfix::make_release(dir.path(), "7.0.2");
  std::string bytes2 = testing::read_text(archive2);
  std::string sig2 = testfix::sign(keys, archive2);
  serve("/newer.tar.gz", [bytes2](auto&, auto& r) { r.respond(200, {}, bytes2); });
  // The version, digest, signature and size must all belong to the new archive. Leaving the
  // fixture's signature in place would make the run fail at verification.
  Json m = manifest("7.0.2", {url("/newer.tar.gz")}, sha256_upper_hex(bytes2));
  m["signature"] = sig2;
  m["size"] = bytes2.size();
  // Takes over the path already configured, so the next run sees the new manifest without another
  // configure call.
  serve_json("/latest.json", m);
  auto newer = run();
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(current(), "7.0.2");
}

TEST_F(UpdateRun, UpToDateLeavesEverythingAlone) {
  serve_json("/latest.json", manifest("7.0.0", {url("/good.tar.gz")}));
  configure({url("/latest.json")});
  // An id of nothing but blanks counts as missing, and the reports fall back to "app-update".
  auto reply = run(Json{{"progressId", "  "}});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, (Json{{"available", false}, {"version", "7.0.0"}, {"installed", false}}));
  EXPECT_EQ(stages().back(), "up-to-date");
  for (auto& p : reports()) EXPECT_EQ(p["progressId"], "app-update");
  EXPECT_EQ(current(), "7.0.0");
}

TEST_F(UpdateRun, EveryCheckFailingIsOneLinePerSource) {
  // prepare runs after a default setup and overrides what the case needs. expect is a part of the
  // error text; when it is empty, the run must instead be refused at the manifest endpoint, before
  // any mirror is tried.
  struct Case {
    const char* what;
    std::function<void(UpdateRun&)> prepare;
    std::string expect;  // in the failure line
  };
  std::vector<Case> cases = {
      {"wrong SHA-256",
       [](UpdateRun& t) {
         // 64 letters A have the form of a digest but not the value, so the package is refused for
         // its content and not for a malformed field.
         t.serve_json("/latest.json", t.manifest("7.0.1", {t.url("/good.tar.gz")}, std::string(64, 'A')));
       },
       "SHA256 校验失败，期望 " + std::string(64, 'A')},
      {"tampered archive",
       [](UpdateRun& t) {
         std::string bad = t.archive;
         // Flips a single bit in the middle, so the length still matches. The manifest gets the
         // digest of the altered bytes, which leaves the signature as the only check that can
         // fail.
         bad[bad.size() / 2] ^= 0x20;
         t.serve("/bad.tar.gz", [bad](auto&, auto& r) { r.respond(200, {}, bad); });
         t.serve_json("/latest.json", t.manifest("7.0.1", {t.url("/bad.tar.gz")}, sha256_upper_hex(bad)));
       },
       "the update signature does not match the package"},
      {"wrong key",
       [](UpdateRun& t) {
         // The second name keeps this pair from overwriting the fixture's files in the same
         // folder. The package stays signed with the first key while the configuration names the
         // second.
         auto other = testfix::make_keys(t.dir.path(), "other");
         t.serve_json("/latest.json", t.manifest("7.0.1", {t.url("/good.tar.gz")}));
         t.configure({t.url("/latest.json")}, other.pub_text);
       },
       "the update signature was made with another key"},
      {"longer than declared",
       [](UpdateRun& t) {
         Json m = t.manifest("7.0.1", {t.url("/good.tar.gz")});
         // One byte less than the server sends. The expected error gives the declared size first
         // and the received size second.
         m["size"] = t.archive.size() - 1;
         t.serve_json("/latest.json", m);
       },
       fmt::format("更新源 更新源 文件大小不匹配，期望 {} 字节，实际 {} 字节", archive.size() - 1, archive.size())},
      {"longer than declared, without a Content-Length",
       [](UpdateRun& t) {
         t.serve("/unsized.tar.gz", [&t](auto&, auto& r) {
           // With no length announced, the mismatch can only be found from the bytes that arrive.
           if (r.respond_head(200, {}, std::nullopt)) r.write(t.archive);
         });
         Json m = t.manifest("7.0.1", {t.url("/unsized.tar.gz")});
         m["size"] = 1000;
         t.serve_json("/latest.json", m);
       },
       fmt::format("更新源 更新源 文件大小不匹配，期望 1000 字节，实际 {} 字节", archive.size())},
      {"shorter than declared",
       [](UpdateRun& t) {
         Json m = t.manifest("7.0.1", {t.url("/good.tar.gz")});
         // The opposite direction: the body ends one byte before the declared size, and a complete
         // response must still be refused.
         m["size"] = t.archive.size() + 1;
         t.serve_json("/latest.json", m);
       },
       fmt::format("更新源 更新源 文件大小不匹配，期望 {} 字节，实际 {} 字节", archive.size() + 1, archive.size())},
      {"plain-HTTP mirror without the allowance",
       [](UpdateRun& t) {
         t.serve_json("/latest.json", t.manifest("7.0.1", {t.url("/good.tar.gz")}));
         t.configure({t.url("/latest.json")}, "", false);
       },
       ""},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh 7.0.0 installation and cache, so a package kept by one case
    // cannot influence the next.
    reset();
    serve_json("/latest.json", Json::object());
    configure({url("/latest.json")});
    // Comes after the default route and configuration so that a case can replace either of them.
    c.prepare(*this);
    auto reply = run();
    ASSERT_FALSE(reply) << c.what;
    if (c.expect.empty()) {
      // Without the allowance the plain-HTTP endpoint itself is refused before any request.
      EXPECT_EQ(reply.error().text(), "manifest 格式不符合预期：没有合法 manifest endpoint；非法项：" +
                                   url("/latest.json") + " (update addresses must use https)");
    } else {
      EXPECT_TRUE(reply.error().text().starts_with("所有更新源均下载失败，已取消安装。\n- 更新源 "))
          << c.what << reply.error().text();
      EXPECT_NE(reply.error().text().find(c.expect), std::string::npos) << c.what << ": " << reply.error().text();
    }
    EXPECT_EQ(current(), "7.0.0") << c.what;
    // The link staying on 7.0.0 is not enough: a refused package must not leave its version folder
    // behind either.
    EXPECT_FALSE(fs::exists(root / "versions/7.0.1")) << c.what;
  }
}

TEST_F(UpdateRun, NoContentLengthReportsWithoutTotalAndStillInstalls) {
  serve("/stream.tar.gz", [this](auto&, auto& r) {
    // nullopt sends the headers without a Content-Length, so the client cannot learn the total
    // from them.
    if (!r.respond_head(200, {}, std::nullopt)) return;
    for (size_t off = 0; off < archive.size(); off += 65536) {
      if (!r.write(std::string_view(archive).substr(off, 65536))) return;
      if (!r.pause_ms(30)) return;
    }
  });
  // The manifest leaves out the size as well; otherwise the total would still be known from there.
  serve_json("/latest.json", manifest("7.0.1", {url("/stream.tar.gz")}, std::nullopt, false));
  configure({url("/latest.json")});
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(current(), "7.0.1");
  int downloading = 0;
  for (auto& p : reports()) {
    if (p["stage"] == "downloading") {
      ++downloading;
      // An unknown total is reported as 0, and the fraction then stays at 0.0 however much has
      // been loaded.
      EXPECT_EQ(p["total"], 0);
      EXPECT_EQ(p["progress"], 0.0);
      EXPECT_TRUE(p["updaterKind"].is_null());
    }
    if (p["stage"] == "found") {
      EXPECT_EQ(p["total"], 0);
    }
    if (p["stage"] == "sha256-verified") {
      // Once the download is complete its real length is known, so both numbers now equal the
      // archive size.
      EXPECT_EQ(p["loaded"], archive.size());
      EXPECT_EQ(p["total"], archive.size());
    }
  }
  EXPECT_GE(downloading, 1);
  EXPECT_LT(downloading, 10);  // at most one report per 350 ms over ~150 ms of chunks, plus the first
}

TEST_F(UpdateRun, ADigitlessVersionOnOneEndpointOnlyFailsThatEndpoint) {
  serve_json("/broken.json", manifest("latest", {url("/good.tar.gz")}));
  serve_json("/latest.json", manifest("7.0.1", {url("/good.tar.gz")}));
  // The broken endpoint comes first, so the run succeeds only if it moves on to the second one.
  configure({url("/broken.json"), url("/latest.json")});
  auto reply = run();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(current(), "7.0.1");

  // With no other endpoint to turn to, the same version error becomes the failure of the whole
  // run, listed under the general message.
  configure({url("/broken.json")});
  auto alone = run();
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(),
            "manifest 请求失败：所有 endpoint 均不可用或不是合法 JSON。\n- manifest 版本无法比较：" +
                url("/broken.json") + "；版本号比较失败：无法从版本号 latest 提取数字段");
}

TEST_F(UpdateRun, ASecondRunWhileOneIsInProgressIsRefused) {
  std::promise<void> release;
  // Shared because the handler is stored in a std::function and copied for each request, which a
  // plain future would not allow.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  serve("/slow.tar.gz", [&, released](auto&, auto& r) {
    started = true;
    // The limit lets the handler finish even if the test stops early. The future from std::async
    // waits for its task when destroyed, so an endless wait here would hang the test.
    released.wait_for(std::chrono::seconds(20));
    r.respond(200, {}, archive);
  });
  serve_json("/latest.json", manifest("7.0.1", {url("/slow.tar.gz")}));
  configure({url("/latest.json")});
  // run blocks until the update is over, so the first one needs its own thread while the second is
  // tried.
  auto first = std::async(std::launch::async, [&] { return run(); });
  // Waits up to 2000 times 10 ms, about 20 seconds, for the first run to reach its download.
  // Starting the second run sooner could let it get in first.
  for (int i = 0; i < 2000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(started);
  auto second = run(Json{{"progressId", "run-2"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "已有更新任务正在进行，请等待它结束后再试");
  // The refusal has to come while the first run is still held in its download, since the promise
  // is only fulfilled on the next line.
  release.set_value();
  auto reply = first.get();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(current(), "7.0.1");
  // The first run's package survived the refused one.
  auto cache = update_cache::resolve_update_cache_dirs();
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->state.pending_cleanup.size(), 1u);
  // The refused run must not have cleaned the cache: the recorded package has to be there as a
  // file, not only as an entry.
  EXPECT_TRUE(fs::exists(cache->root / cache->state.pending_cleanup[0]));
}

TEST_F(UpdateRun, TimeOutsAreClampedAndRefusedWhenNotUnsigned) {
  // The manifest offers the version already installed, so calls with accepted arguments finish
  // without a download.
  serve_json("/latest.json", manifest("7.0.0", {url("/good.tar.gz")}));
  configure({url("/latest.json")});
  // A negative number, a fraction and a number written as a string: none of them is an unsigned
  // integer, and the error has to name the argument.
  for (Json bad : {Json(-1), Json(1.5), Json("8000")}) {
    auto reply = run(Json{{"progressId", "x"}, {"checkTimeoutMs", bad}});
    ASSERT_FALSE(reply) << bad;
    EXPECT_TRUE(reply.error().text().starts_with("invalid args `checkTimeoutMs`")) << reply.error().text();
  }
  // Zero is a valid unsigned value and null is accepted for an optional time-out, so the run has
  // to succeed with both.
  EXPECT_TRUE(run(Json{{"progressId", "x"}, {"checkTimeoutMs", 0}, {"downloadTimeoutMs", nullptr}}));
  // Without a progressId the command must fail, unlike the blank id, which gets a default.
  auto missing = run(Json::object());
  ASSERT_FALSE(missing);
}

TEST_F(UpdateRun, TheCapabilityNeedsAnInstallationAndAKey) {
  // No route is registered for this address, so the capability has to follow from the
  // configuration alone.
  configure({url("/latest.json")});
  auto caps = app->call("get_platform_capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps)["autoUpdater"], true);
  // A single space gets past the helper's default for an empty key and reaches the application as
  // a blank one.
  configure({url("/latest.json")}, " ");
  EXPECT_EQ((*app->call("get_platform_capabilities"))["autoUpdater"], false);
  // Puts the usable key back, so that only the missing installation folder can turn the capability
  // off in the next check.
  configure({url("/latest.json")});
  app->config<UpdaterServiceConfig>().install_root = dir / "nowhere";
  EXPECT_EQ((*app->call("get_platform_capabilities"))["autoUpdater"], false);
}

}  // namespace
}  // namespace quillory::updater
