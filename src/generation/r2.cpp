/*
 * Finds and reads the R2 settings file, then signs and sends PUT and DELETE requests for single
 * objects. Loading trims and checks the fields, so signing can rely on the required ones being
 * present. `r2_signed_request` passes method, key, body and current time to `sign_r2_request`,
 * which builds the encoded path, hashes the canonical request and derives the signature from the
 * secret. The URL and header values it returns must be sent unchanged, because the server computes
 * the same signature from what it receives.
 */
#include "generation/r2.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "generation/answer_reading.h"
#include "support/files.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::generation {
namespace fs = std::filesystem;

std::string sha256_hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex_encode(std::string_view(reinterpret_cast<char*>(out), sizeof out));
}

// Returns the 32 raw bytes, not hex, because signing feeds each result in as the next key. They
// may include zero bytes, so the string is built with an explicit length.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The order is the priority: `find_r2_config` takes the first that exists. Paths are normalised
// before comparison, so when both folders are the same the file is listed once.
std::vector<fs::path> r2_config_candidates(const fs::path& data_dir, const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    p = p.lexically_normal();
    for (const auto& have : out) {
      if (have == p) return;
    }
    out.push_back(std::move(p));
  };
  add(data_dir / kR2ConfigFileName);
  if (resource_dir) {
    add(*resource_dir / kR2ConfigFileName);
    add(*resource_dir / "_up_" / kR2ConfigFileName);
  }
  return out;
}

std::optional<fs::path> executable_resource_dir() {
  auto exe = executable_path();
  if (!exe || exe->empty()) return std::nullopt;
  return exe->parent_path();
}

// When nothing is found, the error lists the places tried, so the user can see where to put the
// file.
Result<fs::path> find_r2_config(const fs::path& data_dir, const std::optional<fs::path>& resource_dir) {
  auto candidates = r2_config_candidates(data_dir, resource_dir);
  std::string listed;
  for (const auto& p : candidates) {
    std::error_code ec;
    // The error code overload does not throw, so a folder that cannot be examined counts as having
    // no file and the search goes on.
    if (fs::is_regular_file(p, ec)) return p;
    if (!listed.empty()) listed += "；";
    listed += sanitize_utf8(p.string());
  }
  return fail(fmt::format("没有找到 r2.local.json。已检查：{}", listed));
}

namespace {

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

// Removes `c` and white space at the end until neither is left (a value of only "/" and blanks
// comes out empty).
std::string strip_trailing(std::string s, char c) {
  for (;;) {
    std::string t(trim_unicode(s));
    while (!t.empty() && t.back() == c) t.pop_back();
    if (t == s) return t;
    s = std::move(t);
  }
}
// Loops because trimming can uncover another `c` behind a blank: "/ /a" becomes "/a" and then "a".
std::string strip_both(std::string s, char c) {
  s = strip_trailing(std::move(s), c);
  for (;;) {
    size_t i = 0;
    while (i < s.size() && s[i] == c) ++i;
    std::string t(trim_unicode(std::string_view(s).substr(i)));
    if (t == s) return t;
    s = std::move(t);
  }
}

// Line and column of a byte offset, for parse errors that must not quote the file.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// A missing key and a wrong type give different errors; both name the key and never the value,
// which may be the secret.
Result<std::string> read_required(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(fmt::format("缺少字段 `{}`", key));
  if (!it->is_string()) return fail(fmt::format("字段 `{}` 应为字符串", key));
  return it->get<std::string>();
}
// A missing key and null both read as unset; any other non-string is an error, not ignored.
Result<std::optional<std::string>> read_optional(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("字段 `{}` 应为字符串或 null", key));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<R2LocalConfig> load_r2_config(const fs::path& path) {
  const std::string shown = sanitize_utf8(path.string());
  auto text = read_file(path);
  if (!text) return fail(text.error().with_prefix(fmt::format("读取 R2 配置失败：{}：", shown)));
  struct stat st {};
  // Tests the group and other read bits, so mode 0640 is logged and 0600 is not. If stat fails,
  // the check is skipped and loading goes on.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH))) {
    log_info("r2", "{} can be read by other users; keep it to its owner (chmod 600)", shown);
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from 1, while `line_column` takes an offset from 0. The exception's
    // own message is left out because it can quote the file.
    auto [line, column] = line_column(*text, e.byte > 0 ? e.byte - 1 : 0);
    return fail(fmt::format("解析 R2 配置失败：{}：JSON 语法错误（第 {} 行第 {} 列）", shown, line, column));
  }
  auto bad = [&](const std::string& why) { return fail(fmt::format("解析 R2 配置失败：{}：{}", shown, why)); };
  if (!doc.is_object()) return bad("顶层应为 JSON 对象");
  R2LocalConfig c;
  auto account = read_required(doc, "account_id");
  if (!account) return bad(account.error().text());
  auto access = read_required(doc, "access_key_id");
  if (!access) return bad(access.error().text());
  auto secret = read_required(doc, "secret_access_key");
  if (!secret) return bad(secret.error().text());
  auto bucket = read_required(doc, "bucket");
  if (!bucket) return bad(bucket.error().text());
  auto endpoint = read_optional(doc, "endpoint");
  if (!endpoint) return bad(endpoint.error().text());
  auto public_url = read_required(doc, "public_url");
  if (!public_url) return bad(public_url.error().text());
  auto prefix = read_optional(doc, "prefix");
  if (!prefix) return bad(prefix.error().text());
  c.account_id = trimmed(*account);
  c.access_key_id = trimmed(*access);
  c.secret_access_key = trimmed(*secret);
  c.bucket = trimmed(*bucket);
  if (*endpoint) {
    // An endpoint of only slashes and blanks comes out empty and stays unset, so signing falls
    // back to the address made from the account id.
    std::string e = strip_trailing(trimmed(**endpoint), '/');
    if (!e.empty()) c.endpoint = std::move(e);
  }
  c.public_url = strip_trailing(trimmed(*public_url), '/');
  if (*prefix) {
    std::string p = strip_both(trimmed(**prefix), '/');
    for (char& ch : p) {
      if (ch == '\\') ch = '/';
    }
    if (!p.empty()) c.prefix = std::move(p);
  }
  // Checked after trimming, so a required field holding only blanks, or a public URL of only
  // slashes, is refused like an empty one.
  if (c.account_id.empty() || c.access_key_id.empty() || c.secret_access_key.empty() || c.bucket.empty() ||
      c.public_url.empty()) {
    return fail(fmt::format("R2 配置不完整：{}", shown));
  }
  return c;
}

std::string sigv4_encode_segment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Does no network or clock access: the same arguments give the same signature, which lets a fixed
// `unix_ms` reproduce a request.
Result<SignedR2Request> sign_r2_request(const R2LocalConfig& config, std::string_view method,
                                        std::string_view object_key, std::string_view body, int64_t unix_ms) {
  std::string base = config.endpoint ? *config.endpoint
                                     : fmt::format("https://{}.{}", config.account_id, kR2AccountEndpointDomain);
  base = strip_trailing(std::move(base), '/');
  auto parsed = parse_url(base);
  if (!parsed) return fail(parsed.error().with_prefix("R2 URL 无效："));
  if (!parsed->host || parsed->host->empty()) return fail("R2 URL 缺少 host");
  if (parsed->opaque_path) return fail(fmt::format("R2 URL 无效：{}", kUrlInvalid));

  // Every segment is encoded once by the signing rule, and the same path is what goes out:
  // the server recomputes the signature over the path it receives.
  std::string path;
  // The endpoint's own path is decoded first, so an existing "%20" is encoded back to "%20" and
  // not to "%2520".
  for (const auto& segment : parsed->path) {
    if (segment.empty()) continue;
    path += "/" + sigv4_encode_segment(percent_decode(segment));
  }
  // Bucket and key are taken as plain text and encoded without decoding. Bucket "b" and key "/my
  // pics/1.png" give "/b/my%20pics/1.png"; the slashes between segments stay as they are.
  std::string bucket = strip_both(config.bucket, '/');
  for (const auto& part : split(bucket, '/')) {
    if (!part.empty()) path += "/" + sigv4_encode_segment(part);
  }
  std::string key(object_key);
  while (key.starts_with('/')) key.erase(0, 1);
  path += "/";
  bool first = true;
  for (const auto& part : split(key, '/')) {
    if (!first) path += "/";
    path += sigv4_encode_segment(part);
    first = false;
  }

  SignedR2Request out;
  out.host = parsed->host_with_port();
  out.url = fmt::format("{}://{}{}", parsed->scheme, out.host, path);
  out.payload_hash = sha256_hex(body);
  // Times at or below zero are signed as the epoch. The result is in UTC: 90061000 ms becomes
  // "19700102T010101Z".
  std::time_t secs = static_cast<std::time_t>(unix_ms > 0 ? unix_ms / 1000 : 0);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const std::string date = fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  out.amz_date = fmt::format("{}T{:02}{:02}{:02}Z", date, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // SigV4 wants these names in lower case, sorted and joined by semicolons. They must match the
  // header lines in the canonical request below, so adding a header means changing both.
  const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  // The third line is the query string, empty here and also absent from `out.url`. The blank line
  // after the headers closes their list, and the payload hash comes last.
  out.canonical_request =
      fmt::format("{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", method, path, "",
                  out.host, out.payload_hash, out.amz_date, signed_headers, out.payload_hash);
  const std::string scope = fmt::format("{}/auto/s3/aws4_request", date);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", out.amz_date, scope, sha256_hex(out.canonical_request));
  // The key is narrowed step by step by date, region, service and terminator, in the same order as
  // `scope`. If the two differ, the server derives another key and the signature does not match.
  // Only the final HMAC is turned into hex.
  std::string k = hmac_sha256("AWS4" + config.secret_access_key, date);
  k = hmac_sha256(k, "auto");
  k = hmac_sha256(k, "s3");
  k = hmac_sha256(k, "aws4_request");
  const std::string signature = hex_encode(hmac_sha256(k, to_sign));
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  config.access_key_id, scope, signed_headers, signature);
  return out;
}

Status r2_signed_request(const net::HttpClient& client, const R2LocalConfig& config, std::string_view method,
                         std::string_view object_key, std::string_view body,
                         std::optional<std::string_view> content_type) {
  if (method != "PUT" && method != "DELETE") return fail(fmt::format("不支持的 R2 请求方法：{}", method));
  // A DELETE goes out without a body, so the empty string must be hashed for it whatever the
  // caller passed.
  const std::string_view payload = method == "PUT" ? body : std::string_view();
  QY_TRY(signed_request, sign_r2_request(config, method, object_key, payload, now_ms()));
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = signed_request.url;
  // These values come from the signing result and are not worked out again, since a different
  // host, hash or time would break the signature.
  request.header("Host", signed_request.host);
  request.header("x-amz-content-sha256", signed_request.payload_hash);
  request.header("x-amz-date", signed_request.amz_date);
  request.header("Authorization", signed_request.authorization, true);
  // Content-Type is not among the signed headers, so it can be added after signing.
  if (content_type) request.header("Content-Type", std::string(*content_type));
  if (method == "PUT") request.body = std::string(payload);
  auto response = send_reading_answer(client, request);
  if (!response) return fail(net::network_failure_after(response.error(), "R2 请求失败："));
  const long status = response->head.status;
  if (status < 200 || status > 299) {
    // A body that cannot be read is shown as empty; the status alone says what went wrong.
    const std::string text = response->body_error
                                 ? std::string()
                                 : net::decode_body_text(response->body, response->head.header("content-type"));
    return fail(fmt::format("R2 请求失败，HTTP {}：{}", net::http_status_text(status), text));
  }
  return {};
}

}  // namespace quillory::generation
