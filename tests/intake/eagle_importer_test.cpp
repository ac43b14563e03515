#include "intake/eagle_importer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;
using intake::eagle_api_get;
using intake::eagle_read_offline_library;

// A fake Eagle on a free loopback port, reached through the relay's test origin.
class EagleRelayTest : public ::testing::Test {
 protected:
  EagleRelayTest()
      : server_([](const TestRequest& req, TestResponder& res) {
          // Matching is on the path without the query, so "/api/v2/app/info?limit=200&offset=0"
          // still gets the info answer.
          const std::string path = req.path();
          if (path == "/api/v2/app/info") {
            return res.respond(200, {{"Content-Type", "application/json"}},
                               R"({"status":"success","data":{"version":"4.0"}})");
          }
          if (path == "/api/") return res.respond(200, {{"Content-Type", "application/json"}}, "[1,2]");
          // The redirect points at a path that answers 200 with JSON, so a relay that followed it
          // would succeed and the test would notice.
          if (path == "/api/moved") return res.respond(302, {{"Location", "/api/v2/app/info"}}, "");
          if (path == "/api/text") return res.respond(200, {{"Content-Type", "text/html"}}, "<html/>");
          if (path == "/api/slow") {
            // The pause is longer than the 3.9 seconds the time-out test allows, so a relay that
            // waited for this answer would fail there.
            res.pause_ms(4000);
            return res.respond(200, {}, "{}");
          }
          res.respond(404, {}, "no");
        }) {
    // Proxy settings of the machine running the tests must not steer the requests. NO_PROXY is
    // covered too: an exemption for loopback would let the proxy test pass even if the relay
    // obeyed proxies.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    // The port is known only once server_ has been built, which is why the origin is set in the
    // body and not earlier.
    intake::testing::set_eagle_api_origin_for_tests(fmt::format("http://127.0.0.1:{}", server_.port()));
  }
  // The origin outlives the fixture. Left alone, it would send later calls to the port of a server
  // that is gone.
  ~EagleRelayTest() override { intake::testing::set_eagle_api_origin_for_tests(""); }

  // Declared before server_, so the environment is restored only after the server has been
  // destroyed. Holding pointers lets the vector grow without moving the guards themselves.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  LoopbackServer server_;
};

TEST_F(EagleRelayTest, RelaysAnAddressUnderThePrefixAndPassesTheAnswerThrough) {
  // Blanks around the address are trimmed, and the query reaches the server unchanged, as the
  // check of the target below shows.
  auto reply = eagle_api_get("  \thttp://127.0.0.1:41595/api/v2/app/info?limit=200&offset=0 \n");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"status":"success","data":{"version":"4.0"}})");
  auto bare = eagle_api_get("http://127.0.0.1:41595/api/");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->dump(), "[1,2]");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v2/app/info?limit=200&offset=0");
  EXPECT_EQ(requests[0].header("user-agent").value_or(""), "quillory");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(EagleRelayTest, RefusesEveryOtherAddressBeforeAnythingIsSent) {
  // The address is compared as text: "localhost" and a scheme in capitals are refused although
  // they could name the same place, and "/apix" shows that the slash after "api" belongs to the
  // prefix. The last entry holds the bytes C2 85, UTF-8 for U+0085, a control character outside
  // ASCII.
  for (const char* url : {
           "http://localhost:41595/api/v2/app/info",
           "https://127.0.0.1:41595/api/v2/app/info",
           "http://127.0.0.1:41596/api/v2/app/info",
           "http://127.0.0.1:41595/apix",
           "HTTP://127.0.0.1:41595/api/x",
           "http://127.0.0.1:41595",
           "",
           // Blanks and control characters inside the address would reach the request line.
           "http://127.0.0.1:41595/api/item/get?x=1 HTTP/1.1\r\nHost: elsewhere",
           "http://127.0.0.1:41595/api/a b",
           "http://127.0.0.1:41595/api/a\tb",
           "http://127.0.0.1:41595/api/a\nb",
           "http://127.0.0.1:41595/api/a\x7f",
           "http://127.0.0.1:41595/api/a\xc2\x85z",
       }) {
    auto reply = eagle_api_get(std::string(url));
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error(), "Eagle API 只允许访问本机 127.0.0.1:41595") << url;
  }
  EXPECT_EQ(server_.request_count(), 0u);
  // A NUL byte in the middle is refused too.
  auto nul = eagle_api_get(std::string("http://127.0.0.1:41595/api/a\0b", 31));
  // The text is built with an explicit length because a std::string made from the pointer alone
  // would stop at the NUL and leave an acceptable address ending in "a".
  ASSERT_FALSE(nul);
  // The count tells a refusal from a request that was sent and answered with 404, which would also
  // be a failure.
  EXPECT_EQ(server_.request_count(), 0u);
  // Text beyond ASCII is no control character.
  auto chinese = eagle_api_get("http://127.0.0.1:41595/api/v2/app/info?name=%E7%8C%AB");
  EXPECT_TRUE(chinese) << chinese.error();
}

TEST_F(EagleRelayTest, StatusFailuresRedirectsAndBodiesThatAreNotJson) {
  auto missing = eagle_api_get("http://127.0.0.1:41595/api/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Eagle API 返回 HTTP 404");
  // A redirect is not followed: its status is the failure, and the target is never asked.
  auto moved = eagle_api_get("http://127.0.0.1:41595/api/moved");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Eagle API 返回 HTTP 302");
  // One request for the missing path and one for the redirect; following the redirect would have
  // made a third.
  EXPECT_EQ(server_.request_count(), 2u);
  auto text = eagle_api_get("http://127.0.0.1:41595/api/text");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("error decoding response body")) << text.error();
}

TEST_F(EagleRelayTest, NoProxyOfAnyKindCarriesTheRequest) {
  // The proxy answers 502, so a request that went through it would both show in its count and fail
  // the call.
  LoopbackServer proxy([](const TestRequest&, TestResponder& res) { res.respond(502, {}, "proxy"); });
  const std::string address = proxy.url("");
  // These guards cover the names the fixture cleared and end before the fixture's own, so the
  // values are undone in reverse order.
  ScopedEnv http("http_proxy", address), http_upper("HTTP_PROXY", address), all("all_proxy", address),
      all_upper("ALL_PROXY", address);
  auto reply = eagle_api_get("http://127.0.0.1:41595/api/v2/app/info");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(EagleRelayTest, EagleDownOrSilentFailsWithinItsTimeOut) {
  // This replaces the fixture's server with a free port, and the port probe follows the same
  // origin: it must say false here and true once the server's port is back.
  intake::testing::set_eagle_api_origin_for_tests(fmt::format("http://127.0.0.1:{}", free_loopback_port()));
  auto down = eagle_api_get("http://127.0.0.1:41595/api/v2/app/info");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("连接 Eagle 本地 API 失败：")) << down.error();
  EXPECT_FALSE(intake::eagle_probe_port());

  intake::testing::set_eagle_api_origin_for_tests(fmt::format("http://127.0.0.1:{}", server_.port()));
  EXPECT_TRUE(intake::eagle_probe_port());
  const auto start = std::chrono::steady_clock::now();
  auto silent = eagle_api_get("http://127.0.0.1:41595/api/slow");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("连接 Eagle 本地 API 失败：")) << silent.error();
  // The lower bound shows that the call really waited for an answer instead of failing at once.
  // Together the bounds put the relay's time-out between 1.4 and 3.9 seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::milliseconds(3900));  // well before the answer would come
}

TEST(EagleTestOrigin, OnlyLoopbackOriginsAreTaken) {
  LoopbackServer server([](const TestRequest&, TestResponder& res) { res.respond(200, {}, "{}"); });
  // The first two origins have a valid port but a host other than 127.0.0.1. The last two have the
  // right host but no usable port: "x" is no number and 99999 exceeds 65535.
  for (const std::string& origin :
       {fmt::format("http://localhost:{}", server.port()), fmt::format("http://10.0.0.1:{}", server.port()),
        std::string("http://127.0.0.1:x"), std::string("http://127.0.0.1:99999")}) {
    // The reply of the call below is dropped because a real Eagle may be running on the machine;
    // what counts is that this server receives nothing.
    intake::testing::set_eagle_api_origin_for_tests(origin);
    // Back at Eagle's own port, where nothing of this test listens.
    (void)eagle_api_get("http://127.0.0.1:41595/api/");
    EXPECT_EQ(server.request_count(), 0u) << origin;
  }
  intake::testing::set_eagle_api_origin_for_tests("");
}

TEST(EagleProcessProbe, FindsAProcessNamedExactlyEagle) {
  TempDir dir;
  // Records whether a real Eagle is already running, since that would make the negative check
  // further down meaningless.
  auto before = intake::eagle_probe_process();
  ASSERT_TRUE(before) << before.error();
  fs::copy_file("/bin/sleep", dir / "Eagle");
  fs::permissions(dir / "Eagle", fs::perms::owner_all);
  {
    ChildProcess eagle((dir / "Eagle").string(), {"30"});
    bool seen = false;
    // A new process may not show under its name at once, so the probe is repeated up to 200 times
    // with 25 ms between tries, about 5 seconds of waiting. The child sleeps for 30 seconds and so
    // outlasts the loop.
    for (int i = 0; i < 200 && !seen; ++i) {
      auto probe = intake::eagle_probe_process();
      ASSERT_TRUE(probe) << probe.error();
      seen = *probe;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(seen);
  }
  // A name that only begins with Eagle is another program.
  fs::copy_file("/bin/sleep", dir / "Eagles");
  fs::permissions(dir / "Eagles", fs::perms::owner_all);
  ChildProcess other((dir / "Eagles").string(), {"30"});
  if (!*before) {
    auto after = intake::eagle_probe_process();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
  ScopedEnv path("PATH", dir.path().string());  // holds no pgrep
  // Being unable to look is not the same as finding nothing: the probe must return an error here,
  // not false.
  auto unstarted = intake::eagle_probe_process();
  ASSERT_FALSE(unstarted);
  EXPECT_TRUE(unstarted.error().starts_with("检测 Eagle 进程失败：")) << unstarted.error();
}

// ---- the offline reader ----

void write_bytes(const fs::path& path, const std::string& text) {
  // Makes the missing parent folders first, so a deep file can be written in one call; folders
  // that already exist are no error.
  fs::create_directories(path.parent_path());
  write_text(path, text);
}

// A small library with the cases the reader has to get right.
class EagleLibraryTest : public ::testing::Test {
 protected:
  // Puts 12 entries under "images", of which five are readable: A1, B2.INFO, F6, J10 and K11.
  // Tests below rely on both numbers, so an entry added here means changing them too.
  EagleLibraryTest() : root_(dir_ / "Photos.library"), outside_(dir_ / "private") {
    write_bytes(outside_ / "secret.txt", "the user's own file");
    // The id "leak" and the folder name "private" are markers: a test searches the whole reply for
    // both.
    write_bytes(outside_ / "meta.json", R"({"id":"leak","name":"secret","ext":"txt"})");
    write_bytes(outside_ / "folder.info" / "metadata.json",
                R"({"id":"outside","name":"secret","ext":"txt"})");
    write_bytes(outside_ / "folder.info" / "secret.txt", "the user's own file");
    write_bytes(
        root_ / "metadata.json",
        R"({"name":"My Eagle","folders":[{"id":"F1","name":"Cats","children":[{"id":"F2","name":"Small"}]}]})");
    const fs::path images = root_ / "images";
    // An extension given with a dot, and a thumbnail beside the file.
    write_bytes(images / "A1.info" / "metadata.json",
                R"({"id":"A1","name":"cat","ext":".png","tags":["x"]})");
    write_bytes(images / "A1.info" / "cat.png", "PNG");
    write_bytes(images / "A1.info" / "cat_thumbnail.png", "THUMB");
    // The suffix in capitals, no id: the whole folder name becomes the id.
    write_bytes(images / "B2.INFO" / "metadata.json", R"({"name":"dog","ext":"jpg"})");
    write_bytes(images / "B2.INFO" / "dog.jpg", "JPG");
    // Only a thumbnail: no file, skipped.
    write_bytes(images / "C3.info" / "metadata.json", R"({"id":"C3","name":"x","ext":"png"})");
    write_bytes(images / "C3.info" / "x_thumbnail.png", "THUMB");
    // Broken and non-object metadata: skipped.
    write_bytes(images / "D4.info" / "metadata.json", "{not json");
    // A usable file lies beside the broken metadata, so only the metadata can be the reason for
    // skipping the item; E5 is built the same way.
    write_bytes(images / "D4.info" / "d.png", "PNG");
    write_bytes(images / "E5.info" / "metadata.json", "[1,2]");
    write_bytes(images / "E5.info" / "e.png", "PNG");
    // The named file is missing: the first other file of the folder.
    write_bytes(images / "F6.info" / "metadata.json", R"({"id":"F6","name":"gone","ext":"png"})");
    write_bytes(images / "F6.info" / "other.gif", "GIF");
    // Links that leave the library: the item's file, the item folder, its metadata, a thumbnail.
    write_bytes(images / "G7.info" / "metadata.json", R"({"id":"G7","name":"secret","ext":"txt"})");
    // The folder holds nothing else but its metadata, so there is no other file to fall back on
    // once the link is refused.
    fs::create_symlink(outside_ / "secret.txt", images / "G7.info" / "secret.txt");
    // The link's target has valid metadata and a matching file. Only its place outside the library
    // keeps it out.
    fs::create_directory_symlink(outside_ / "folder.info", images / "H8.info");
    fs::create_directories(images / "I9.info");
    fs::create_symlink(outside_ / "meta.json", images / "I9.info" / "metadata.json");
    write_bytes(images / "I9.info" / "real.png", "PNG");
    write_bytes(images / "J10.info" / "metadata.json", R"({"id":"J10","name":"ok","ext":"png"})");
    write_bytes(images / "J10.info" / "ok.png", "PNG");
    // The item itself must survive: its own file is inside, and only the thumbnail is dropped.
    fs::create_symlink(outside_ / "secret.txt", images / "J10.info" / "preview.png");
    // A link that stays inside the library is fine.
    write_bytes(images / "K11.info" / "metadata.json", R"({"id":"K11","name":"inside","ext":"png"})");
    fs::create_symlink(images / "A1.info" / "cat.png", images / "K11.info" / "inside.png");
    // Not a folder.
    write_bytes(images / "stray.info", "{}");
  }

  // dir_ has to stay the first member, because root_ and outside_ are initialised from it in order
  // of declaration.
  TempDir dir_;
  fs::path root_;
  fs::path outside_;
};

TEST_F(EagleLibraryTest, ReadsTheItemsThatLieInsideTheLibrary) {
  auto reply = eagle_read_offline_library("  " + root_.string() + "/ ");
  ASSERT_TRUE(reply) << reply.error();
  // The reader reports resolved paths, and the temporary directory may itself lie behind a link,
  // so expected paths are built from the canonical root.
  const fs::path root = fs::canonical(root_);
  EXPECT_EQ((*reply)["library"]["name"], "My Eagle");
  EXPECT_EQ((*reply)["library"]["path"], root.string());
  EXPECT_EQ((*reply)["folders"][0]["children"][0]["id"], "F2");
  std::map<std::string, Json> by_id;
  // Directory order is not fixed, so items are keyed by id; the map's sorting then gives a list
  // that can be compared directly.
  for (const Json& item : (*reply)["items"]) by_id[item["id"].get<std::string>()] = item;
  std::vector<std::string> ids;
  for (const auto& [id, item] : by_id) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A1", "B2.INFO", "F6", "J10", "K11"}));
  const fs::path images = root / "images";
  EXPECT_EQ(by_id["A1"]["filePath"], (images / "A1.info" / "cat.png").string());
  EXPECT_EQ(by_id["A1"]["thumbnailPath"], (images / "A1.info" / "cat_thumbnail.png").string());
  EXPECT_EQ(by_id["A1"]["tags"][0], "x");  // every key of the metadata is kept
  // The extension is passed on with its dot, although the file was found as "cat.png" and not
  // "cat..png".
  EXPECT_EQ(by_id["A1"]["ext"], ".png");
  EXPECT_EQ(by_id["B2.INFO"]["filePath"], (images / "B2.INFO" / "dog.jpg").string());
  EXPECT_FALSE(by_id["B2.INFO"].contains("thumbnailPath"));
  EXPECT_EQ(by_id["F6"]["filePath"], (images / "F6.info" / "other.gif").string());
  EXPECT_EQ(by_id["J10"]["filePath"], (images / "J10.info" / "ok.png").string());
  EXPECT_FALSE(by_id["J10"].contains("thumbnailPath"));  // its preview points outside
  // For a link inside the library the reply gives the link's own path, not that of the A1 file it
  // points to.
  EXPECT_EQ(by_id["K11"]["filePath"], (images / "K11.info" / "inside.png").string());
  // Nothing of the private folder reached the reply.
  EXPECT_EQ(reply->dump().find("private"), std::string::npos);
  EXPECT_EQ(reply->dump().find("leak"), std::string::npos);
}

TEST_F(EagleLibraryTest, ALinkToTheLibraryIsFollowedAndBrokenMetadataStillReads) {
  fs::create_directory_symlink(root_, dir_ / "link.library");
  write_text(root_ / "metadata.json", "{broken");
  auto reply = eagle_read_offline_library((dir_ / "link.library").string());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["library"]["path"], fs::canonical(root_).string());
  // With the metadata unreadable, the name comes from the resolved folder, "Photos.library"
  // without its suffix, and not from "link.library".
  EXPECT_EQ((*reply)["library"]["name"], "Photos");
  EXPECT_EQ((*reply)["folders"], Json::array());
  EXPECT_EQ((*reply)["items"].size(), 5u);
  // A library metadata file that links outside is not read either.
  fs::remove(root_ / "metadata.json");
  write_bytes(outside_ / "lib.json", R"({"name":"Stolen","folders":[1]})");
  fs::create_symlink(outside_ / "lib.json", root_ / "metadata.json");
  auto linked = eagle_read_offline_library(root_.string());
  ASSERT_TRUE(linked);
  EXPECT_EQ((*linked)["library"]["name"], "Photos");
  EXPECT_EQ((*linked)["folders"], Json::array());
}

// A folder tree `levels` deep, one folder a level, as Eagle writes it into the library's metadata.
std::string folder_tree(int levels) {
  // Each level adds an object and a "children" array, so the JSON nests 2 + 2 * levels deep. In
  // the format strings a doubled brace stands for a single one.
  std::string text = R"({"name":"Deep","folders":[)";
  for (int i = 0; i < levels; ++i) text += fmt::format(R"({{"id":"L{}","name":"L{}","children":[)", i, i);
  for (int i = 0; i < levels; ++i) text += "]}";
  return text + "]}";
}

TEST_F(EagleLibraryTest, DeepFolderTreesAreReadAndATreeThatCannotBeReadIsSaidSo) {
  // 70 levels nest 142 deep, which must still be read. The 600 levels used further down nest 1202
  // deep, past the limit of 1024 named in the error.
  write_text(root_ / "metadata.json", folder_tree(70));
  auto reply = eagle_read_offline_library(root_.string());
  ASSERT_TRUE(reply) << reply.error();
  // Starts at L0 and goes down 69 times to reach L69. A tree cut short turns the pointer null,
  // which ends the loop and fails the assertion after it.
  const Json* folder = &(*reply)["folders"][0];
  for (int i = 1; i < 70 && folder; ++i)
    folder = (*folder)["children"].empty() ? nullptr : &(*folder)["children"][0];
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)["id"], "L69");
  EXPECT_EQ((*reply)["library"]["name"], "Deep");
  EXPECT_FALSE(reply->contains("metadataError"));

  // Pairs each metadata text with the start of its message. The read as a whole still succeeds:
  // folders come back empty and the fault is told in "metadataError".
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {folder_tree(600), "metadata.json 的嵌套超过 1024 层"},
      {"{broken", "metadata.json 不是有效的 JSON：key must be a string at line 1 column 2"},
  };
  for (const auto& [text, error] : unreadable) {
    write_text(root_ / "metadata.json", text);
    auto read = eagle_read_offline_library(root_.string());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["folders"], Json::array());
    EXPECT_EQ((*read)["items"].size(), 5u) << "the items are read all the same";
    // Stops the test if the key is absent, since the next line reads it as a string.
    ASSERT_TRUE(read->contains("metadataError"));
    EXPECT_TRUE((*read)["metadataError"].get<std::string>().starts_with(error)) << (*read)["metadataError"];
  }
  // A library without metadata is no fault.
  fs::remove(root_ / "metadata.json");
  auto bare = eagle_read_offline_library(root_.string());
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->contains("metadataError"));
}

TEST_F(EagleLibraryTest, ItemsInEaglesTrashAreLeftOut) {
  const fs::path images = root_ / "images";
  // Only the boolean true marks an item as deleted; the string "true" does not, so T0 is left out
  // while T1 and T2 stay.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("isDeleted":true)", false}, {R"("isDeleted":false)", true}, {R"("isDeleted":"true")", true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = fmt::format("T{}", i);
    write_bytes(images / (id + ".info") / "metadata.json",
                fmt::format(R"({{"id":"{}","name":"t","ext":"png",{}}})", id, cases[i].first));
    // All three items have their file, so the deletion flag alone decides which are listed.
    write_bytes(images / (id + ".info") / "t.png", "PNG");
  }
  auto reply = eagle_read_offline_library(root_.string());
  ASSERT_TRUE(reply) << reply.error();
  std::set<std::string> ids;
  for (const Json& item : (*reply)["items"]) ids.insert(item["id"].get<std::string>());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ids.count(fmt::format("T{}", i)), cases[i].second ? 1u : 0u) << cases[i].first;
}

TEST_F(EagleLibraryTest, Refusals) {
  fs::create_directories(dir_ / "Plain");
  // This folder does have "images", so its refusal is down to the name, which is nothing but the
  // suffix.
  fs::create_directories(dir_ / ".library" / "images");
  // The suffix is matched whatever its case: this folder passes the name check and fails only for
  // want of "images".
  fs::create_directories(dir_ / "Empty.LIBRARY");
  write_bytes(dir_ / "file.library", "x");
  fs::create_directories(dir_ / "Linked.library");
  // The link leads to a real directory, but one outside the library, so it is reported as if
  // "images" were missing.
  fs::create_directory_symlink(outside_, dir_ / "Linked.library" / "images");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {dir_ / "missing.library", "无法打开 Eagle 资料库："},
      {dir_ / "Plain", "请选择以 .library 结尾的 Eagle 资料库目录"},
      {dir_ / ".library", "请选择以 .library 结尾的 Eagle 资料库目录"},
      {dir_ / "file.library", "请选择以 .library 结尾的 Eagle 资料库目录"},
      {dir_ / "Empty.LIBRARY", "所选 .library 中没有 images 目录"},
      {dir_ / "Linked.library", "所选 .library 中没有 images 目录"},
  };
  for (const Case& c : cases) {
    auto reply = eagle_read_offline_library(c.path.string());
    ASSERT_FALSE(reply) << c.path;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
  }
  EXPECT_EQ(eagle_read_offline_library((dir_ / "missing.library").string()).error(),
            "无法打开 Eagle 资料库：No such file or directory (os error 2)");
}

TEST_F(EagleLibraryTest, ReadInPiecesItGivesTheSameItemsAsOneRead) {
  auto whole = eagle_read_offline_library(root_.string());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->contains("next"));
  for (uint64_t limit : {1u, 2u, 5u, 100u}) {
    Json items = Json::array();
    uint64_t offset = 0;
    int reads = 0;
    for (;;) {
      // Bounds the loop in case "next" stopped advancing. The longest regular run is 12 reads, at
      // limit 1.
      ASSERT_LT(++reads, 100) << "the offsets do not move on";
      auto piece = eagle_read_offline_library(root_.string(), {offset, limit});
      ASSERT_TRUE(piece) << piece.error();
      EXPECT_EQ((*piece)["library"], (*whole)["library"]);
      EXPECT_EQ((*piece)["folders"], (*whole)["folders"]);
      EXPECT_LE((*piece)["items"].size(), limit);
      for (const Json& item : (*piece)["items"]) items.push_back(item);
      if (!piece->contains("next")) break;
      // Offsets count entries of "images", not items returned. Skipped entries use up the limit
      // too, so a piece may hold fewer items than the limit, or none, and still have a "next".
      ASSERT_EQ((*piece)["next"].get<uint64_t>(), offset + limit);
      offset = (*piece)["next"].get<uint64_t>();
    }
    // The arrays are compared in order, so the entries must be listed in the same order on each
    // read, without gaps or repeats.
    EXPECT_EQ(items, (*whole)["items"]) << "limit " << limit;
    // 12 entries in "images": one read per `limit` of them.
    EXPECT_EQ(static_cast<uint64_t>(reads), (12 + limit - 1) / limit) << "limit " << limit;
  }
  // An offset beyond the last entry is an empty result and not an error.
  auto past = eagle_read_offline_library(root_.string(), {1000, 10});
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)["items"], Json::array());
  EXPECT_FALSE(past->contains("next"));
}

TEST_F(EagleLibraryTest, TheCommandsAnswerThroughTheTable) {
  TestApp app;
  auto reply = app.call("eagle_read_offline_library", {{"path", root_.string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["items"].size(), 5u);
  auto piece =
      app.call("eagle_read_offline_library", {{"path", root_.string()}, {"offset", 0}, {"limit", 3}});
  ASSERT_TRUE(piece) << piece.error();
  EXPECT_EQ((*piece)["next"], 3);
  // A limit of 0 could never move forward, a negative offset has no meaning, and a number given as
  // text is not converted.
  for (Json bad :
       {Json{{"path", root_.string()}, {"limit", 0}}, Json{{"path", root_.string()}, {"offset", -1}},
        Json{{"path", root_.string()}, {"limit", "3"}}}) {
    EXPECT_FALSE(app.call("eagle_read_offline_library", bad)) << bad.dump();
  }
  auto refused = app.call("eagle_api_get", {{"url", "http://localhost:41595/api/"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Eagle API 只允许访问本机 127.0.0.1:41595");
  auto missing = app.call("eagle_api_get", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `url` for command `eagle_api_get`: command eagle_api_get missing required key url");
  auto probe = app.call("eagle_probe_port");
  ASSERT_TRUE(probe) << probe.error();
  // Whether Eagle is running depends on the machine, so only the type of the answer is checked.
  EXPECT_TRUE(probe->is_boolean());
}

}  // namespace
}  // namespace quillory::testing
