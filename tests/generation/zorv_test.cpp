// upload_zorv_reference_images against a ZORV fake on loopback: upload address, PUT, attUrls
// with its back-off on the test's own clock, the order of results and failures across workers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "generation/provider_uploads.h"
#include "generation_fixtures.h"
#include "media/media_cache.h"
#include "support/base64.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using namespace quillory::testing;
using namespace fixtures;
using std::chrono::milliseconds;

// The query value of `key` in a target, as sent.
std::string query_value(const std::string& target, const std::string& key) {
  // For "/p?ext=png&n=1" and "ext" the match is at 3, the value starts at 7 and the '&' is at 10,
  // which gives "png". Without a later '&' the value runs to the end, and a missing key reads as
  // empty.
  const size_t at = target.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 1;
  const size_t end = target.find('&', start);
  return target.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A ZORV relay whose answers a test can bend per attachment: the attachment is named after the
// image's extension and its position among the requests for upload addresses.
struct ZorvFake {
  // Guards registrations only. The hooks run outside it and may be entered by several requests at
  // once, so a hook that keeps state needs its own protection.
  std::mutex mutex;
  std::function<void(const TestRequest&, TestResponder&)> on_put;               // default 200
  std::function<std::string(const std::string& att, int attempt)> on_register;  // default an image URL
  std::function<void(const std::string& ext)> before_address;                   // e.g. a pause
  // Requests for attUrls so far, by attachment name; the first attempt is number 1.
  std::map<std::string, int> registrations;
  std::atomic<int> addresses{0};
  // Declared last so that the members its handler uses are built before it starts and destroyed
  // after it is gone.
  LoopbackServer server{[this](const TestRequest& r, TestResponder& out) { handle(r, out); }};

  // Plays the three steps of one upload: hand out an address, take the bytes, then resolve the
  // attachment to an image URL. The steps are tied together by the extension in the PUT path and
  // by the attachment name.
  void handle(const TestRequest& r, TestResponder& out) {
    if (r.path() == "/zorv/fileAttachmentUploadUrl") {
      const std::string ext = query_value(r.target, "ext");
      // Runs before the number is taken, so a request held up here gets a later number than those
      // that pass it.
      if (before_address) before_address(ext);
      const int n = ++addresses;
      // The address leads back to this server, with the extension in its path so that on_put can
      // tell kinds of images apart. The name is sent with blanks around it, which the caller has
      // to trim.
      out.respond(200, {},
                  fmt::format(R"({{"data":{{"upload":{{"uploadUrl":"{}","name":" att-{}-{} "}}}}}})",
                              server.url("/put/" + ext), ext, n));
    } else if (r.method == "PUT") {
      if (on_put) return on_put(r, out);
      out.respond(200, {}, "");
    } else if (r.path() == "/zorv/attUrls") {
      const std::string att = query_value(r.target, "att");
      int attempt;
      {
        std::lock_guard lock(mutex);
        // Counted under the lock, which is released before the hook is called.
        attempt = ++registrations[att];
      }
      out.respond(200, {},
                  on_register ? on_register(att, attempt) : R"({"urls":["https://cdn.example.test/x.png"]})");
    } else {
      out.respond(404, {}, "");
    }
  }
  // Matches the start of the path because PUT paths go on with the extension.
  size_t count(std::string_view method, std::string_view path_start) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path().starts_with(path_start);
    return n;
  }
};

// Replaces the uploader's sleep with a recorder, so the back-off takes no real time and its exact
// lengths can be compared.
class ZorvTest : public ::testing::Test {
 protected:
  ZorvTest() {
    // The uploads run on workers, so the recorder takes a lock.
    set_zorv_sleeper_for_tests([this](milliseconds ms) {
      std::lock_guard lock(pauses_mutex_);
      pauses_.push_back(ms);
    });
  }
  // The sleeper is set through a free function and holds a pointer to this fixture; left in place
  // it would write to a destroyed list.
  ~ZorvTest() override { set_zorv_sleeper_for_tests({}); }
  Json args(const Json& sources, Json extra = Json::object()) {
    Json a{{"endpoint", zorv_.server.url("")}, {"apiKey", "zk-secret-1"}, {"sources", sources}};
    // Written after the defaults, so an extra member replaces one of the same name, as the blank
    // apiKey does below.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::vector<milliseconds> pauses() {
    std::lock_guard lock(pauses_mutex_);
    return pauses_;
  }

  NoProxyEnvironment no_proxy_;
  ZorvFake zorv_;
  TestApp app_;
  std::mutex pauses_mutex_;
  std::vector<milliseconds> pauses_;
};

TEST_F(ZorvTest, SourcesAreTrimmedCappedAndAnsweredInOrder) {
  // Two blank entries and ten images, every other one padded with spaces. Eight results mean that
  // blanks are dropped before the cap of eight applies; if they used up places, only six would be
  // left.
  Json sources = Json::array({" ", ""});
  for (int i = 0; i < 10; ++i) sources.push_back(i % 2 ? kPngDataUrl : " " + std::string(kPngDataUrl) + " ");
  auto r = app_.call("upload_zorv_reference_images", args(sources, {{"headers", {{"X-Team", "team-7"}}}}));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 8u);
  // Numbers are given out in order of arrival, which differs between runs with several workers, so
  // the names are checked for being distinct and not for their sequence.
  std::set<std::string> names;
  for (const auto& n : *r) {
    const std::string name = n;
    EXPECT_TRUE(name.starts_with("att-png-")) << name;  // trimmed
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(zorv_.count("GET", "/zorv/fileAttachmentUploadUrl"), 8u);
  EXPECT_EQ(zorv_.count("PUT", "/put/"), 8u);
  for (const auto& req : zorv_.server.requests()) {
    if (req.method == "PUT") {
      // The upload address gets the bytes only: no key, no custom header.
      EXPECT_EQ(req.header("authorization"), std::nullopt);
      EXPECT_EQ(req.header("x-team"), std::nullopt);
      EXPECT_EQ(req.header("content-type"), "application/octet-stream");
    } else {
      EXPECT_EQ(req.header("authorization"), "Bearer zk-secret-1");
      EXPECT_EQ(req.header("x-team"), "team-7");
    }
  }
  // The fake's default answer resolves at the first attempt, so there is nothing to wait for.
  EXPECT_TRUE(pauses().empty());

  // Sources that are all blank give an empty list without a single request.
  const size_t before = zorv_.server.request_count();
  auto blank = app_.call("upload_zorv_reference_images", args(Json::array({" ", "\t"})));
  ASSERT_TRUE(blank) << blank.error().text();
  EXPECT_EQ(*blank, Json::array());
  EXPECT_EQ(zorv_.server.request_count(), before);
  // The key is checked before the sources: a blank key fails even when there is nothing to upload.
  EXPECT_EQ(app_.call("upload_zorv_reference_images", args(Json::array(), {{"apiKey", " "}})).error().text(),
            "Please enter ZORV API Key first.");
}

TEST_F(ZorvTest, TheFirstFailureInSourceOrderDecidesAfterEveryWorkerEnded) {
  const std::string bmp = bmp_data_url();  // sent as a JPEG: its own extension
  // Source 2 (a JPEG) fails late with 403; source 3 cannot be read and fails at once; source 4
  // succeeds slowly. The answer is source 2's failure, given only after source 4 ended.
  zorv_.before_address = [](const std::string& ext) {
    // Holds source 2 back so that the unreadable source 3 has failed well before it; an answer
    // that took the earliest failure in time would then name the wrong one.
    if (ext == "jpg") std::this_thread::sleep_for(milliseconds(100));
  };
  // Source 4 is another PNG whose PUT is slow; its registration must still happen first.
  const std::string other_png =
      "data:image/"
      "png;base64,"
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGMQUDAAAACkAGE0Zn1yAAAAAElFTkSuQmCC";
  // Sources 1 and 4 both go to /put/png, so only the bytes tell the slow one apart.
  const std::string other_bytes =
      decode_base64_strict(other_png.substr(other_png.find(',') + 1)).value();
  // The first flag is set before the slow PUT is answered, so the registration that follows that
  // answer finds it set and raises the second. Both are atomic because handlers and the test share
  // them.
  std::atomic<bool> slow_put_done{false}, late_registered{false};
  zorv_.on_put = [&](const TestRequest& r, TestResponder& out) {
    // The body has outer blanks, a line break and the key. The expected message shows the blanks
    // trimmed, the break turned into a space and the key replaced.
    if (r.path() == "/put/jpg") return out.respond(403, {}, "  denied for\nzk-secret-1  ");
    if (r.body == other_bytes) {
      out.pause_ms(300);
      slow_put_done = true;
    }
    out.respond(200, {}, "");
  };
  zorv_.on_register = [&](const std::string&, int) {
    if (slow_put_done) late_registered = true;
    return std::string("https://cdn.example.test/x");
  };
  auto r = app_.call("upload_zorv_reference_images",
                     args(Json::array({kPngDataUrl, bmp, "/no/such/reference.png", other_png})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ZORV reference image upload failed: HTTP 403 Forbidden; denied for [redacted]");
  // The 403 comes after about 100 ms and the slow PUT takes 300, so this holds only if the call
  // waited for source 4 before it returned.
  EXPECT_TRUE(late_registered.load());
}

TEST_F(ZorvTest, UploadFailuresTable) {
  struct Case {
    const char* what;
    std::function<void(const TestRequest&, TestResponder&)> put;
    std::string error;  // "" for success
    // One in every row: a failed PUT is not tried again.
    size_t puts;
  };
  // The status alone decides between success and failure; the body only adds detail to the
  // message. A body of 400 characters is cut to 300 with an ellipsis, and the key is masked
  // wherever the host echoes it.
  const Case cases[] = {
      {"403 with the key echoed",
       [](const TestRequest&, TestResponder& out) { out.respond(403, {}, "key zk-secret-1"); },
       "ZORV reference image upload failed: HTTP 403 Forbidden; key [redacted]", 1},
      {"a long error body is shortened",
       [](const TestRequest&, TestResponder& out) { out.respond(500, {}, std::string(400, 'e')); },
       "ZORV reference image upload failed: HTTP 500 Internal Server Error; " + std::string(300, 'e') + "…",
       1},
      {"a 2xx whose body breaks off is an upload, not a failure",
       [](const TestRequest&, TestResponder& out) {
         // Announces 50 bytes and sends 3, so reading the body fails after the 200 has arrived.
         out.respond_head(200, {}, 50);
         out.write("par");
       },
       "", 1},
      {"an error whose body breaks off reads as empty",
       [](const TestRequest&, TestResponder& out) {
         out.respond_head(413, {}, 50);
         out.write("par");
       },
       "ZORV reference image upload failed: HTTP 413 Payload Too Large; ", 1},
  };
  for (const auto& c : cases) {
    zorv_.on_put = c.put;
    // The fake keeps its requests for the whole test, so each row compares the difference.
    const size_t before = zorv_.count("PUT", "/put/");
    auto r = app_.call("upload_zorv_reference_images", args(Json::array({kPngDataUrl})));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
    EXPECT_EQ(zorv_.count("PUT", "/put/") - before, c.puts) << c.what;
  }
}

TEST_F(ZorvTest, UploadAddressAnswersTable) {
  struct Case {
    std::string answer;
    std::string error_start;
  };
  // The first answer is not JSON and contains the key, which the message must not repeat. In the
  // second the url is a number, and the usable uploadUrl beside it does not make up for that. The
  // third has a name but no address.
  const Case cases[] = {
      {"not json zk-secret-1", "ZORV reference upload URL JSON parse failed: "},
      {R"({"url":5,"uploadUrl":"https://u","name":"n"})",
       "ZORV reference upload URL response missing url/name: "},
      {R"([{"name":"only"}])", "ZORV reference upload URL response missing url/name: [{\"name\":\"only\"}]"},
  };
  for (const auto& c : cases) {
    // Gives the same answer to whatever it is asked, so the single request counted below shows
    // that the call ended at this first step, with no PUT and no second try.
    LoopbackServer relay([&](const TestRequest&, TestResponder& out) { out.respond(200, {}, c.answer); });
    auto r = app_.call("upload_zorv_reference_images", Json{{"endpoint", relay.url("")},
                                                            {"apiKey", "zk-secret-1"},
                                                            {"sources", Json::array({kPngDataUrl})}});
    ASSERT_FALSE(r) << c.answer;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error().text();
    EXPECT_EQ(r.error().text().find("zk-secret-1"), std::string::npos) << r.error().text();
    EXPECT_EQ(relay.request_count(), 1u);
  }
}

TEST_F(ZorvTest, RegistrationTable) {
  using Answers = std::vector<std::string>;
  struct Case {
    const char* what;
    Answers answers;  // one per attempt; the last repeats
    std::string error;
    std::vector<milliseconds> pauses;
  };
  // The pause after attempt n is n times 600 ms, and there are at most four attempts, so the
  // longest list is 600, 1200, 1800 with none after the last. An address may be the bare body or
  // sit at any depth in JSON, with blanks around it. An ftp address is no image URL, so that row
  // goes on to the end.
  const Case cases[] = {
      {"a bare https address registers at once", {"  https://cdn.example.test/a.png\n"}, "", {}},
      {"an address deep inside JSON", {R"({"a":[1,{"b":" http://cdn.example.test/b"}]})"}, "", {}},
      {"pending twice, then an image",
       {R"({"pending":true})", "[]", R"(["https://x"])"},
       "",
       {milliseconds(600), milliseconds(1200)}},
      {"never an image",
       {R"({"status":"pending","url":"ftp://x"})"},
       "ZORV reference attachment registration failed: registration response did not resolve an image URL",
       {milliseconds(600), milliseconds(1200), milliseconds(1800)}},
      {"the fourth attempt's error is the one told",
       {"{}", "{}", "{}", "not json"},
       "ZORV reference attachment registration failed: invalid registration response: ",
       {milliseconds(600), milliseconds(1200), milliseconds(1800)}},
  };
  for (const auto& c : cases) {
    // Each call gets a new attachment number, so attempts start at 1 again for every row.
    zorv_.on_register = [&](const std::string&, int attempt) {
      // Attempts count from 1: with three answers, attempt 1 takes index 0 and an attempt 4 would
      // take min(4, 3) - 1 = 2, the last one.
      return c.answers[std::min<size_t>(attempt, c.answers.size()) - 1];
    };
    // The recorder adds to one list for the whole test, so it is emptied to leave only this row's
    // pauses.
    pauses_.clear();
    const size_t before = zorv_.count("GET", "/zorv/attUrls");
    auto r = app_.call("upload_zorv_reference_images", args(Json::array({kPngDataUrl})));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << ": " << r.error().text();
    }
    EXPECT_EQ(pauses(), c.pauses) << c.what;
    // One request before the first pause and one after each: three pauses make four requests.
    EXPECT_EQ(zorv_.count("GET", "/zorv/attUrls") - before, c.pauses.size() + 1) << c.what;
  }
}

}  // namespace
}  // namespace quillory::generation
