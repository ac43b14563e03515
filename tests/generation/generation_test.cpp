/*
 * Checks how reference images get to public addresses through R2, Tmpfiles, Litterbox and ZORV,
 * and that the tunnel is refused. Pure functions are called directly with fixed inputs, while the
 * commands run through TestApp against loopback servers that stand in for the hosts. S3Fake works
 * out each signature again from the request it got, so a stored object shows that signing and
 * sending agree. The R2 command tests write a configuration before the first call and use the
 * returned shareId for the delete. The trusted CA and the ZORV sleeper reach beyond one test, so
 * they are set back before the assertions.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <regex>

#include <fmt/format.h>

#include "generation_fixtures.h"
#include "generation/generation_config.h"
#include "generation/provider_uploads.h"
#include "generation/r2.h"
#include "generation/reference_hosting.h"
#include "net/http_client.h"
#include "support/text.h"
#include "testing/loopback_server.h"
#include "testing/test_app.h"

namespace quillory::generation {
namespace {
using namespace quillory::testing;

using fixtures::kPngDataUrl;

// ---- An S3 endpoint that recomputes every signature over the request it received ----

std::string t_sha(std::string_view d) {
  unsigned char o[32];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), o);
  return hex_encode(std::string_view(reinterpret_cast<char*>(o), 32));
}
// Returns the raw bytes, not hex, because each result is the key of the next step when the signing
// key is derived.
std::string t_hmac(std::string_view k, std::string_view d) {
  unsigned char o[64];
  unsigned int n = 0;
  HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(d.data()), d.size(), o, &n);
  return std::string(reinterpret_cast<char*>(o), n);
}

// Stores an object only when its signature and body hash are right, so the tests can read success
// from objects and failure from bad_signatures. The secret must equal the one in the configuration
// file.
struct S3Fake {
  std::string secret = "fake-secret";
  // Requests are handled while a test is running, so a test that changes failing_deletes between
  // calls takes this lock too.
  std::mutex mutex;
  std::map<std::string, std::string> objects;
  std::set<std::string> failing_deletes;
  size_t fail_put_number = 0;  // the n-th PUT (1-based) fails; 0 for none
  size_t puts = 0;
  std::vector<std::string> bad_signatures;
  // Declared last, so that the members its handler uses are built before it and destroyed after
  // it.
  LoopbackServer server{[this](const TestRequest& r, TestResponder& out) { handle(r, out); }};

  void handle(const TestRequest& r, TestResponder& out) {
    std::string date = r.header("x-amz-date").value_or("");
    std::string hash = r.header("x-amz-content-sha256").value_or("");
    // The empty third line is the query string: the whole target counts as the path, so a request
    // with a query would not match. The target is used as it arrived, still percent-encoded, which
    // is the form that was signed.
    std::string canonical = fmt::format("{}\n{}\n\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\nhost;x-amz-content-sha256;x-amz-date\n{}",
                                        r.method, r.target, r.header("host").value_or(""), hash, date, hash);
    // The scope needs only the day: 20251214T081320Z gives 20251214. A missing date header leaves
    // this empty and the request ends in the 403 below.
    std::string day = date.substr(0, 8);
    std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}/auto/s3/aws4_request\n{}", date, day, t_sha(canonical));
    // The key is derived from the inside out: day, region, service, then the closing word. Another
    // order gives another key.
    std::string k = t_hmac(t_hmac(t_hmac(t_hmac("AWS4" + secret, day), "auto"), "s3"), "aws4_request");
    std::string expected = hex_encode(t_hmac(k, to_sign));
    std::string auth = r.header("authorization").value_or("");
    std::lock_guard lock(mutex);
    // Two checks: the signature covers only the hash the client claims, so that hash must also be
    // compared with the body that came.
    if (auth.find("Signature=" + expected) == std::string::npos || hash != t_sha(r.body)) {
      bad_signatures.push_back(r.target);
      out.respond(403, {}, "<Error>SignatureDoesNotMatch</Error>");
      return;
    }
    if (r.method == "PUT") {
      // The count goes up before the comparison, so it starts at 1 and a fail_put_number of 0
      // never matches. Requests with a wrong signature are not counted.
      if (++puts == fail_put_number) {
        out.respond(507, {}, "bucket full");
        return;
      }
      objects[r.target] = r.body;
      out.respond(200, {}, "");
    } else if (r.method == "DELETE") {
      if (failing_deletes.contains(r.target)) {
        out.respond(500, {}, "delete broke");
        return;
      }
      // Deleting an object that is not there still answers 204, so a repeated delete can succeed.
      objects.erase(r.target);
      out.respond(204, {}, "");
    } else {
      out.respond(405, {}, "");
    }
  }
};

// The bucket, endpoint and public URL carry extra slashes on purpose: each test that uses this
// file also depends on their being trimmed. The default secret is the one S3Fake expects.
void write_r2_config(const std::filesystem::path& data_dir, const std::string& endpoint, const std::string& prefix,
                     const std::string& secret = "fake-secret") {
  std::filesystem::create_directories(data_dir);
  Json c{{"account_id", "acct"}, {"access_key_id", "AKID"}, {"secret_access_key", secret}, {"bucket", "/refs-bucket/"},
         {"endpoint", endpoint + "/"}, {"public_url", "https://img.example.test//"}, {"prefix", prefix}};
  write_text(data_dir / kR2ConfigFileName, dump_json(c));
}

// Pins the signature to a constant, without a server. The time 1765700000000 is in milliseconds
// and becomes 20251214T081320Z. In the path, a space, plus and equals sign are encoded as %20, %2B
// and %3D, the slashes between segments stay, and the outer ones of bucket and key do not double.
TEST(R2Signing, FixedVector) {
  R2LocalConfig c;
  c.account_id = "acct";
  c.access_key_id = "AKIDTEST";
  c.secret_access_key = "test-secret-key";
  c.bucket = "/refs-bucket/";
  c.endpoint = "http://127.0.0.1:9000";
  auto s = sign_r2_request(c, "PUT", "/my refs+=/g6vi8a.png", "hello", 1765700000000);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->url, "http://127.0.0.1:9000/refs-bucket/my%20refs%2B%3D/g6vi8a.png");
  EXPECT_EQ(s->amz_date, "20251214T081320Z");
  EXPECT_EQ(s->authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDTEST/20251214/auto/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=06645d82f3fcba00d470d7e6d3261e8f69d097ba24e0b39b2279001eb8c5eadf");
}

// The default port 443 is left out of the signed host and any other port stays in, since the
// signature covers the host header and both sides must use the same text.
TEST(R2Signing, HostAndEndpointEdges) {
  R2LocalConfig c;
  c.secret_access_key = "s";
  c.bucket = "b";
  c.endpoint = "https://r2.example.test:443";
  EXPECT_EQ(sign_r2_request(c, "DELETE", "a.png", "", 0)->host, "r2.example.test");
  c.endpoint = "https://r2.example.test:8443";
  EXPECT_EQ(sign_r2_request(c, "DELETE", "a.png", "", 0)->host, "r2.example.test:8443");
  EXPECT_EQ(sign_r2_request(c, "DELETE", "a.png", "", 0)->payload_hash,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  c.endpoint = "r2.example.test";
  EXPECT_TRUE(sign_r2_request(c, "PUT", "a", "", 0).error().text().starts_with("R2 URL 无效："));
  // The endpoint still lacks its scheme here, yet the error is about the method, so the method is
  // checked first. It must be in upper case.
  net::HttpClient client(net::standard_client_options(5));
  EXPECT_EQ(r2_signed_request(client, c, "put", "a", "", std::nullopt).error().text(), "不支持的 R2 请求方法：put");
}

TEST(R2Config, SearchesOnlyDataAndResourceFolders) {
  // A file planted in the working folder used to be picked up and redirect the uploads.
  TempDir data, work;
  auto old = std::filesystem::current_path();
  // The working folder belongs to the whole process. It is set back before the assertions, because
  // a failing ASSERT returns at once and would leave later tests in a folder that is going away.
  std::filesystem::current_path(work.path());
  write_text(work / kR2ConfigFileName, "{}");
  auto found = find_r2_config(data.path(), std::nullopt);
  std::filesystem::current_path(old);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().text().starts_with("没有找到 r2.local.json。已检查：")) << found.error().text();
  // The message lists the folders it looked in, so the absence of this one shows it was not
  // searched.
  EXPECT_EQ(found.error().text().find(work.path().string()), std::string::npos);
}

TEST(R2Config, ErrorsNeverQuoteTheFile) {
  TempDir dir;
  const auto path = dir / kR2ConfigFileName;
  // The comma after the secret is missing, so parsing stops right beside it, where an error
  // message that quotes its surroundings would show it.
  write_text(path, "{\"secret_access_key\": \"TOPSECRETVALUE\" \"bucket\": 1}");
  auto r = load_r2_config(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("解析 R2 配置失败：")) << r.error().text();
  EXPECT_EQ(r.error().text().find("TOPSECRET"), std::string::npos) << r.error().text();
  // A public_url of only spaces and slashes has nothing left after trimming and counts as missing,
  // though the key is there.
  write_text(path, R"({"account_id":"a","access_key_id":"k","secret_access_key":"TOPSECRETVALUE","bucket":"b","public_url":" / / "})");
  EXPECT_TRUE(load_r2_config(path).error().text().starts_with("R2 配置不完整："));
  // Here the JSON is sound but bucket has the wrong type, which is another way to an error that
  // must not show the secret.
  write_text(path, R"({"account_id":"a","access_key_id":"k","secret_access_key":"TOPSECRETVALUE","bucket":7,"public_url":"x"})");
  EXPECT_EQ(load_r2_config(path).error().text().find("TOPSECRET"), std::string::npos);
}

TEST(R2Config, NormalisationTable) {
  TempDir dir;
  const auto path = dir / kR2ConfigFileName;
  struct Case {
    const char* what;
    Json changes;
    std::optional<std::string> endpoint, prefix;
    std::string public_url, first_key;
  };
  // In the row with backslashes the stored prefix is /refs/, with its outer slashes, while /refs/
  // is stored as refs. Both give the key refs/g6vi8a.png, so the key does not depend on the stored
  // form being trimmed.
  const Case cases[] = {
      {"an empty endpoint is absent", {{"endpoint", "  "}}, std::nullopt, std::nullopt, "https://img.example.test",
       "g6vi8a.png"},
      {"trailing slashes go", {{"endpoint", " http://127.0.0.1:9000/base// "}, {"public_url", "https://img.example.test///"}},
       "http://127.0.0.1:9000/base", std::nullopt, "https://img.example.test", "g6vi8a.png"},
      {"prefix /refs/", {{"prefix", "/refs/"}}, std::nullopt, "refs", "https://img.example.test", "refs/g6vi8a.png"},
      {"prefix \\refs\\", {{"prefix", "\\refs\\"}}, std::nullopt, "/refs/", "https://img.example.test",
       "refs/g6vi8a.png"},
      {"null prefix", {{"prefix", nullptr}}, std::nullopt, std::nullopt, "https://img.example.test", "g6vi8a.png"},
  };
  for (const auto& c : cases) {
    Json f{{"account_id", " acct "}, {"access_key_id", "AKID"}, {"secret_access_key", "s"}, {"bucket", "b"},
           {"public_url", "https://img.example.test"}};
    // Changes replace the base values one by one, so a row names only what it is about. A null
    // goes into the file as null and must act like an absent key.
    for (const auto& [k, v] : c.changes.items()) f[k] = v;
    write_text(path, dump_json(f));
    auto r = load_r2_config(path);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->account_id, "acct");
    EXPECT_EQ(r->endpoint, c.endpoint) << c.what;
    EXPECT_EQ(r->prefix, c.prefix) << c.what;
    EXPECT_EQ(r->public_url, c.public_url) << c.what;
    EXPECT_EQ(r2_object_for(*r, "g6vi8", 0, "png").key, c.first_key) << c.what;
  }
  // The path sits below the endpoint's own path; the bucket and key lose their outer slashes.
  R2LocalConfig c;
  c.secret_access_key = "s";
  c.bucket = "/refs-bucket/";
  c.endpoint = "http://127.0.0.1:9000/base";
  EXPECT_EQ(sign_r2_request(c, "PUT", "/a.png", "", 0)->url, "http://127.0.0.1:9000/base/refs-bucket/a.png");
  // Without an endpoint the host is made from the account id and the fixed domain.
  c.endpoint.reset();
  c.account_id = "acct";
  EXPECT_EQ(sign_r2_request(c, "PUT", "a.png", "", 0)->url,
            fmt::format("https://acct.{}/refs-bucket/a.png", kR2AccountEndpointDomain));
}

// The data folder comes before the resource folder, and the first file found is final: a broken
// one there gives a parse error and does not fall back to the good one.
TEST(R2Config, TheFirstCandidateDecidesAndOpenFilesAreWarnedAbout) {
  TempDir data, resources;
  const Json good{{"account_id", "a"}, {"access_key_id", "k"}, {"secret_access_key", "s"}, {"bucket", "b"},
                  {"public_url", "https://p"}};
  write_text(resources / kR2ConfigFileName, dump_json(good));
  EXPECT_EQ(find_r2_config(data.path(), resources.path()).value(), resources / kR2ConfigFileName);
  write_text(data / kR2ConfigFileName, "{ broken");
  auto found = find_r2_config(data.path(), resources.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, data / kR2ConfigFileName);
  EXPECT_TRUE(load_r2_config(*found).error().text().starts_with("解析 R2 配置失败：")) << load_r2_config(*found).error().text();

  const auto path = resources / kR2ConfigFileName;
  // Read permission for either the group or others is enough for the warning. It is only a
  // warning: the configuration must still load in each case.
  for (auto [mode, warned] : std::vector<std::pair<std::filesystem::perms, bool>>{
           {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false},
           {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::others_read,
            true},
           {std::filesystem::perms::owner_read | std::filesystem::perms::group_read, true}}) {
    std::filesystem::permissions(path, mode);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(load_r2_config(path));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("can be read by other users") != std::string::npos, warned) << log;
    // The secret is a single letter that occurs in ordinary words, so it is looked for with its
    // quotes.
    EXPECT_EQ(log.find("\"s\""), std::string::npos);
  }
}

TEST(R2Shares, TokenAndObjectNames) {
  // The token equals the last five base-36 digits of the time: 1765700000000 modulo 36^5 is
  // 27194624, which is g6vi8. Such a token comes round again after 60466176 ms, nearly 17 hours.
  EXPECT_EQ(short_time_token(1765700000000), "g6vi8");
  EXPECT_EQ(short_time_token(0), "0");
  // The index picks a letter, so 2 gives c, and the extension loses its space and dot and becomes
  // lower case. Past the 26 letters, index 26 gives r and the count from one, 27. An empty
  // extension becomes png.
  EXPECT_EQ(temporary_upload_file_name("k3x9q", 2, " .JPG"), "k3x9qc.jpg");
  EXPECT_EQ(temporary_upload_file_name("k3x9q", 26, ""), "k3x9qr27.png");
  R2LocalConfig c;
  c.public_url = "https://img.example.test";
  c.prefix = "refs";
  auto o = r2_object_for(c, "g6vi8", 1, "png");
  EXPECT_EQ(o.key, "refs/g6vi8b.png");
  EXPECT_EQ(o.public_url, "https://img.example.test/refs/g6vi8b.png");
}

TEST(R2Shares, SameMillisecondGivesDistinctTokens) {
  // Two shares in one millisecond used to share a token and overwrite each other's objects.
  R2ShareTable table;
  auto a = table.reserve_token(1765700000000);
  auto b = table.reserve_token(1765700000000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The table knows a share by its id, which is r2_ and the token. Once released, the same
  // millisecond gives the first token again.
  table.release("r2_" + *a);
  EXPECT_EQ(*table.reserve_token(1765700000000), *a);
}

TEST(R2Shares, UploadSignedPathsAndDelete) {
  S3Fake s3;
  TestApp app;
  // The prefix is full of characters that need care in a signed path. One encoded differently in
  // the request and in the signature would end up in bad_signatures.
  write_r2_config(app.data_dir(), s3.server.url("").substr(0, s3.server.url("").size()), "/my refs+=,;()!$&/");
  Json sources = Json::array();
  // One source more than the limit: only 13 are uploaded and the last is dropped without an error.
  for (int i = 0; i < 14; ++i) sources.push_back(kPngDataUrl);
  auto r = app.call("create_r2_public_image_urls", Json{{"sources", sources}});
  ASSERT_TRUE(r) << r.error().text();
  // The streamed part runs only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(s3.bad_signatures.empty()) << s3.bad_signatures.front();
  ASSERT_EQ((*r)["urls"].size(), 13u);
  const std::string id = (*r)["shareId"];
  const std::string token = id.substr(3);
  // Index 12 is the letter m. The public URL holds the prefix as written, not percent-encoded.
  EXPECT_EQ((*r)["urls"][12], fmt::format("https://img.example.test/my refs+=,;()!$&/{}m.png", token));
  EXPECT_EQ(s3.objects.size(), 13u);
  ASSERT_TRUE(app.call("delete_r2_public_image_urls", Json{{"shareId", id}}));
  EXPECT_TRUE(s3.objects.empty());
  EXPECT_TRUE(s3.bad_signatures.empty());
  // Deleting a share that is already gone is no error and answers null.
  auto again = app.call("delete_r2_public_image_urls", Json{{"shareId", id}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST(R2Shares, FailedDeleteKeepsTheRecord) {
  // A failed delete used to drop the record, leaving the objects public for ever.
  S3Fake s3;
  TestApp app;
  write_r2_config(app.data_dir(), s3.server.url("").substr(0, s3.server.url("").size()), "");
  auto r = app.call("create_r2_public_image_urls", Json{{"sources", Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl})}});
  ASSERT_TRUE(r) << r.error().text();
  const std::string id = (*r)["shareId"];
  {
    std::lock_guard lock(s3.mutex);
    // Only the second of three images refuses to go. The key is the whole request path, with the
    // bucket in front.
    s3.failing_deletes.insert(fmt::format("/refs-bucket/{}b.png", id.substr(3)));
  }
  auto d = app.call("delete_r2_public_image_urls", Json{{"shareId", id}});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().text().starts_with("R2 临时参考图清理失败：R2 请求失败，HTTP 500 Internal Server Error：delete broke"))
      << d.error().text();
  // One object left means the failure in the middle did not stop the other two deletes.
  EXPECT_EQ(s3.objects.size(), 1u);
  {
    std::lock_guard lock(s3.mutex);
    s3.failing_deletes.clear();
  }
  // This works only if the failed call kept the share's record, since an unknown id would answer
  // null and leave the object in place.
  ASSERT_TRUE(app.call("delete_r2_public_image_urls", Json{{"shareId", id}}));
  EXPECT_TRUE(s3.objects.empty());
}

TEST(R2Shares, AFailedUploadRollsBackAndADeleteUsesTheStoredConfiguration) {
  S3Fake s3;
  s3.fail_put_number = 3;
  TestApp app;
  write_r2_config(app.data_dir(), s3.server.url("").substr(0, s3.server.url("").size()), "refs");
  // The share table is common to the whole process, so the test compares with the size before the
  // call and does not expect zero.
  const size_t shares = r2_share_table().size();
  auto r = app.call("create_r2_public_image_urls",
                    Json{{"sources", Json::array({kPngDataUrl, kPngDataUrl, kPngDataUrl, kPngDataUrl})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "R2 请求失败，HTTP 507 Insufficient Storage：bucket full");
  EXPECT_TRUE(s3.objects.empty());  // the first two were deleted again
  // Two uploads succeeded and the third failed; the fourth was not tried.
  EXPECT_EQ(s3.puts, 3u);
  EXPECT_EQ(r2_share_table().size(), shares);

  s3.fail_put_number = 0;
  auto ok = app.call("create_r2_public_image_urls", Json{{"sources", Json::array({kPngDataUrl})}});
  ASSERT_TRUE(ok) << ok.error().text();
  // The file now points elsewhere: the release still signs for the bucket the share went to.
  write_r2_config(app.data_dir(), fmt::format("http://127.0.0.1:{}", free_loopback_port()), "other", "other-secret");
  ASSERT_TRUE(app.call("delete_r2_public_image_urls", Json{{"shareId", (*ok)["shareId"]}}));
  // The fake accepts only its own secret and the object's own path, so an empty store shows that
  // the delete used neither the new prefix nor the new secret.
  EXPECT_TRUE(s3.objects.empty());
  EXPECT_TRUE(s3.bad_signatures.empty());
}

TEST(R2Shares, WrongSecretRollsBackAndRecordsNothing) {
  S3Fake s3;
  TestApp app;
  write_r2_config(app.data_dir(), s3.server.url("").substr(0, s3.server.url("").size()), "", "other-secret");
  auto r = app.call("create_r2_public_image_urls", Json{{"sources", Json::array({kPngDataUrl})}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("R2 请求失败，HTTP 403 Forbidden：")) << r.error().text();
  // The configuration still has the wrong secret, yet the error is not the 403: an empty list is
  // refused before anything is sent.
  EXPECT_EQ(app.call("create_r2_public_image_urls", Json{{"sources", Json::array()}}).error().text(),
            "没有需要上传到 R2 的本地参考图");
}

// ---- Tmpfiles and Litterbox ----

TEST(TemporaryHosts, AnswerRules) {
  const std::string host = "tmp.example.test";
  struct Case { std::string answer, url; };
  // A URL on the configured host becomes https and gets /dl/ in front of its path, but not twice;
  // one on another host is left alone. When data is no object, the url beside it is used, without
  // its quotes and spaces.
  const Case ok[] = {
      {R"({"data":{"url":"http://tmp.example.test/12345/a.png"}})", "https://tmp.example.test/dl/12345/a.png"},
      {R"({"data":{"url":"https://tmp.example.test/dl/12345/a.png"}})", "https://tmp.example.test/dl/12345/a.png"},
      {R"({"data":{"url":"https://other.test/12345/a.png"}})", "https://other.test/12345/a.png"},
      {R"({"data":"x","url":" \"https://tmp.example.test/9/b.png\" "})", "https://tmp.example.test/dl/9/b.png"},
  };
  // The fallback turns an error into a readable mismatch, so the remaining rows still run.
  for (const auto& c : ok) EXPECT_EQ(tmpfiles_public_url(c.answer, host).value_or("?"), c.url) << c.answer;
  EXPECT_TRUE(tmpfiles_public_url("{}", host).error().text().starts_with("Tmpfiles 没有返回公网 URL："));
  EXPECT_TRUE(tmpfiles_public_url("nope", host).error().text().starts_with("解析 Tmpfiles 响应失败："));
  EXPECT_EQ(litterbox_public_url("\"https://files.example.test/x.png\"\n").value_or("?"), "https://files.example.test/x.png");
  EXPECT_EQ(litterbox_public_url("oops").error().text(), "Litterbox 没有返回公网 URL：oops");
  EXPECT_EQ(litterbox_retention_time(std::string(" 72h ")), "72h");
  // The match is exact apart from outer spaces: 24H is not 24h and gets the default of one hour.
  EXPECT_EQ(litterbox_retention_time(std::string("24H")), "1h");
  EXPECT_EQ(litterbox_retention_time(std::nullopt), "1h");
}

std::vector<std::pair<std::string, std::string>> multipart_names(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  // One match takes in both name and filename, so the name=" inside filename=" is not found a
  // second time. A part without a file gives an empty second string.
  std::regex re("name=\"([^\"]+)\"(?:; filename=\"([^\"]+)\")?");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

TEST(TemporaryHosts, TmpfilesAndLitterboxFakes) {
  TempDir certs;
  auto cert = make_test_certificate(certs.path());
  // Tmpfiles is reached over https, so its fake needs a certificate that the client trusts for the
  // time of the call.
  net::testing::set_trusted_ca_file_for_tests(cert.cert.string());
  LoopbackServer tmp([](const TestRequest& r, TestResponder& out) {
    auto names = multipart_names(r.body);
    out.respond(200, {{"Content-Type", "application/json"}},
                fmt::format(R"({{"data":{{"url":"https://127.0.0.1:{}/7/{}"}}}})", r.header("host")->substr(10),
                            names.empty() ? "" : names[0].second));
  }, cert);
  LoopbackServer litter([](const TestRequest& r, TestResponder& out) {
    out.respond(200, {}, "\"https://files.example.test/" + multipart_names(r.body).back().second + "\"\n");
  });
  TestApp app;
  app.config<GenerationConfig>().tmpfiles_host = fmt::format("127.0.0.1:{}", tmp.port());
  app.config<GenerationConfig>().litterbox_upload_url = litter.url("/resources/internals/api.php");
  Json sources = Json::array();
  for (int i = 0; i < 15; ++i) sources.push_back(kPngDataUrl);
  auto r = app.call("create_tmpfiles_public_image_urls", Json{{"sources", sources}});
  // Comes before the first ASSERT, which would return on failure and skip it.
  net::testing::set_trusted_ca_file_for_tests("");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)["urls"].size(), 13u);
  const std::string token = std::string((*r)["shareId"]).substr(9);
  EXPECT_EQ((*r)["urls"][0], fmt::format("https://127.0.0.1:{}/dl/7/{}a.png", tmp.port(), token));
  // The limit is applied before uploading: the two extra sources caused no requests.
  EXPECT_EQ(tmp.request_count(), 13u);

  auto l = app.call("create_litterbox_public_image_urls", Json{{"sources", Json::array({kPngDataUrl})}, {"time", " 24h "}});
  ASSERT_TRUE(l) << l.error().text();
  auto parts = multipart_names(litter.requests()[0].body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].first, "reqtype");
  EXPECT_EQ(parts[2].first, "fileToUpload");
  // The blank line before and the line break after show that the value is exactly 24h, without the
  // spaces it was given with.
  EXPECT_NE(litter.requests()[0].body.find("\r\n\r\n24h\r\n"), std::string::npos);
  auto blank = app.call("create_litterbox_public_image_urls", Json{{"sources", Json::array({" "})}});
  EXPECT_FALSE(blank);
}

// ---- ZORV ----

TEST(Zorv, UploadTargetSearch) {
  auto t = find_zorv_upload_target(Json::parse(R"({"data":{"upload":{"uploadUrl":" https://u ","name":"n1"}}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "https://u");
  EXPECT_EQ(t->second, "n1");
  // A url that is not a string spoils the object, even though uploadUrl beside it could be used.
  EXPECT_FALSE(find_zorv_upload_target(Json::parse(R"({"url":5,"uploadUrl":"https://u","name":"n"})")));
  EXPECT_TRUE(contains_image_url(Json::parse(R"({"a":[1,{"b":" https://x"}]})")));
  EXPECT_FALSE(contains_image_url(Json::parse(R"({"a":"ftp://x"})")));
}

TEST(Zorv, UploadsRegistersWithBackOff) {
  std::atomic<int> registrations{0};
  std::mutex m;
  std::vector<std::chrono::milliseconds> pauses;
  // Records the pauses and returns at once, so the test checks the waiting times without waiting.
  set_zorv_sleeper_for_tests([&](std::chrono::milliseconds ms) {
    std::lock_guard lock(m);
    pauses.push_back(ms);
  });
  // The handler has to give out the server's own address but is created before the server, so it
  // goes through this pointer. It must be set before the first request.
  LoopbackServer* self = nullptr;
  LoopbackServer server([&](const TestRequest& r, TestResponder& out) {
    if (r.path() == "/zorv/fileAttachmentUploadUrl") {
      // The name depends on the ext in the query, so att-png in the result shows that the
      // extension was sent.
      out.respond(200, {}, fmt::format(R"({{"data":{{"upload":{{"uploadUrl":"{}","name":"att-{}"}}}}}})",
                                       self->url("/put"), r.target.find("ext=png") != std::string::npos ? "png" : "x"));
    } else if (r.method == "PUT") {
      out.respond(r.header("content-type") == "application/octet-stream" ? 200 : 400, {}, "");
    } else if (r.path() == "/zorv/attUrls") {
      // The first two registrations find no image URL and are followed by pauses of 600 and 1200
      // ms; the third has one and ends the loop without another pause.
      out.respond(200, {}, ++registrations <= 2 ? R"({"pending":true})" : R"(["https://cdn.example.test/a.png"])");
    } else {
      out.respond(404, {}, "");
    }
  });
  self = &server;
  TestApp app;
  auto r = app.call("upload_zorv_reference_images",
                    Json{{"endpoint", server.url("")}, {"apiKey", "zk-1"}, {"sources", Json::array({" ", kPngDataUrl})}});
  // The sleeper refers to local variables of this test, so it must be gone before any return,
  // including that of a failing ASSERT.
  set_zorv_sleeper_for_tests({});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::array({"att-png"}));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600), std::chrono::milliseconds(1200)}));
  EXPECT_EQ(app.call("upload_zorv_reference_images", Json{{"endpoint", "x"}, {"apiKey", " "}, {"sources", Json::array()}}).error().text(),
            "Please enter ZORV API Key first.");
  // With only blank sources the answer is an empty list. The endpoint x is no usable address, so
  // nothing may be sent.
  EXPECT_EQ(*app.call("upload_zorv_reference_images", Json{{"endpoint", "x"}, {"apiKey", "k"}, {"sources", Json::array({" "})}}),
            Json::array());
}

// ---- Tunnel ----

TEST(Tunnel, UnsupportedHere) {
  TestApp app;
  auto r = app.call("create_cloudflared_public_image_urls", Json{{"sources", Json::array()}});
  ASSERT_FALSE(r);
  // The whole error text is JSON, so a caller can act on its code and feature instead of on a
  // sentence.
  EXPECT_EQ(r.error().text(), R"({"code":"UNSUPPORTED_PLATFORM","feature":"cloudflared_tunnel","platform":"linux"})");
  auto missing = app.call("create_cloudflared_public_image_urls", Json::object());
  // A missing argument is reported before the platform is looked at.
  EXPECT_NE(missing.error().text().find("missing required key sources"), std::string::npos);
  // Stopping an unknown share answers null each time, so it can be repeated.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(app.call("stop_cloudflared_share", Json{{"shareId", "r2_x"}})->is_null());
}

}  // namespace
}  // namespace quillory::generation
