/*
 * Puts local reference images at public URLs and polls such URLs until they serve an image. The
 * upload paths work through the sources in order, name each file from one time token plus a mark
 * for its index, and stop after kMaxPublishedSources without an error. The R2 path also keeps
 * state: a share id is reserved in the process-wide table before uploading, then recorded by
 * insert or freed by release, and deletion takes the record out again. Tmpfiles and Litterbox run
 * through one publish template and differ in form fields and answer parsing. The readiness check
 * succeeds only after two clean passes in a row.
 */
#include "generation/reference_hosting.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "generation/generation_config.h"
#include "generation/multipart.h"
#include "media/reference_images.h"
#include "net/http_client.h"
#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::generation {

// Digits come out lowest first, so each is inserted at the front: 1295 gives "zz" and 1296 gives
// "100". Keeping five digits makes the token repeat every 36^5 ms, about 16.8 hours, so it is not
// unique by itself.
std::string short_time_token(int64_t unix_ms) {
  if (unix_ms <= 0) return "0";
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  for (uint64_t v = static_cast<uint64_t>(unix_ms); v > 0; v /= 36) out.insert(out.begin(), digits[v % 36]);
  return out.size() > 5 ? out.substr(out.size() - 5) : out;
}

namespace {

// Trimming comes before the dots are stripped, so " .PNG" becomes "png". The empty test comes
// last, so an extension made only of dots also falls back to "png".
std::string clean_extension(std::string_view extension) {
  std::string_view e = trim_unicode(extension);
  while (e.starts_with('.')) e.remove_prefix(1);
  std::string out = to_lower_ascii(e);
  return out.empty() ? "png" : out;
}

// Index 25 gives "z" and index 26 gives "r27", the number being one-based. The upload loops stop
// at 13 sources and so stay within the letters.
std::string source_letter(size_t index) {
  if (index < 26) return std::string(1, static_cast<char>('a' + index));
  return fmt::format("r{}", index + 1);
}

// Outer whitespace goes first, otherwise a quote behind it would not be seen. Whitespace inside
// the quotes is kept.
std::string strip_quotes(std::string_view text) {
  std::string_view t = trim_unicode(text);
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  return std::string(t);
}

// The comparison is case-sensitive, so a scheme in upper case is refused.
bool is_http_address(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

}  // namespace

std::string temporary_upload_file_name(std::string_view token, size_t index, std::string_view extension) {
  return fmt::format("{}{}.{}", token, source_letter(index), clean_extension(extension));
}

// " 24h " is accepted as "24h". A missing value, "1h" itself and any other text, such as "48h",
// all end at "1h".
std::string litterbox_retention_time(const std::optional<std::string>& time) {
  if (time) {
    std::string_view t = trim_unicode(*time);
    if (t == "12h" || t == "24h" || t == "72h") return std::string(t);
  }
  return "1h";
}

// ---- R2 shares ----

Result<std::string> R2ShareTable::reserve_token(int64_t unix_ms) {
  // The lock covers both the search and the reservation, so two callers in the same millisecond
  // get different tokens: the second finds the id reserved and moves on to the next millisecond.
  std::lock_guard lock(mutex_);
  // 36^5 tokens exist; the table never holds that many shares.
  for (int64_t ms = unix_ms;; ++ms) {
    std::string token = short_time_token(ms);
    std::string id = "r2_" + token;
    if (!records_.contains(id) && !reserved_.contains(id)) {
      reserved_.insert(id);
      return token;
    }
  }
}

// Drops only a reservation. A recorded share with this id stays, and an unknown id changes
// nothing.
void R2ShareTable::release(const std::string& share_id) {
  std::lock_guard lock(mutex_);
  reserved_.erase(share_id);
}

// Reservation and record change places under one lock, so reserve_token never sees the id as free
// in between. Deletion also uses this to put a record back; the erase then finds nothing, and an
// existing record would be replaced.
void R2ShareTable::insert(const std::string& share_id, Record record) {
  std::lock_guard lock(mutex_);
  reserved_.erase(share_id);
  records_[share_id] = std::move(record);
}

// Finding and removing happen under one lock, so of two deletions of the same share only one gets
// the keys and the other gets nullopt. The caller must insert the record again if its work fails.
std::optional<R2ShareTable::Record> R2ShareTable::take(const std::string& share_id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(share_id);
  if (it == records_.end()) return std::nullopt;
  Record record = std::move(it->second);
  records_.erase(it);
  return record;
}

// Counts recorded shares; ids that are only reserved are not included.
size_t R2ShareTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

R2ShareTable& r2_share_table() {
  static R2ShareTable table;
  return table;
}

// With prefix "/refs/", token "abc12", index 0 and extension "png" the key is "refs/abc12a.png". A
// prefix made only of slashes counts as no prefix. Trailing slashes of the public base are dropped
// so that exactly one separates it from the key.
R2Object r2_object_for(const R2LocalConfig& config, std::string_view token, size_t index,
                       std::string_view extension) {
  std::string name = temporary_upload_file_name(token, index, extension);
  std::string key = name;
  if (config.prefix) {
    std::string_view p = *config.prefix;
    while (p.starts_with('/')) p.remove_prefix(1);
    while (p.ends_with('/')) p.remove_suffix(1);
    if (!p.empty()) key = fmt::format("{}/{}", p, name);
  }
  std::string base = config.public_url;
  while (base.ends_with('/')) base.pop_back();
  std::string_view k = key;
  while (k.starts_with('/')) k.remove_prefix(1);
  return {key, fmt::format("{}/{}", base, k)};
}

// All or nothing: the first unreadable file or failed upload removes what was already uploaded and
// returns that error, so a caller never gets a partial list of URLs.
Result<net::CloudflaredPublicImageUrls> create_r2_public_image_urls(const AppContext& app,
                                                                    const std::vector<std::string>& sources) {
  if (sources.empty()) return fail("没有需要上传到 R2 的本地参考图");
  QY_TRY(path, find_r2_config(app.data_dir, executable_resource_dir()));
  QY_TRY(config, load_r2_config(path));
  QY_TRY(client, net::build_blocking_client(app.data_dir, std::nullopt, 30));
  R2ShareTable& table = r2_share_table();
  // Reserved after the config and the client are in hand, because an early return from those steps
  // would not pass through roll_back and would leave the id reserved.
  QY_TRY(token, table.reserve_token(now_ms()));
  const std::string share_id = "r2_" + token;
  net::CloudflaredPublicImageUrls out;
  out.share_id = share_id;
  std::vector<std::string> keys;
  // Results of the deletes are ignored so that the error which caused the rollback is the one
  // reported. The id is released only after the deletes, since a new share reusing it earlier
  // could get the same object keys.
  auto roll_back = [&](std::string error) {
    for (const auto& key : keys) (void)r2_signed_request(client, config, "DELETE", key, "", std::nullopt);
    table.release(share_id);
    return fail(std::move(error));
  };
  for (size_t i = 0; i < sources.size() && i < kMaxPublishedSources; ++i) {
    auto file = media::read_reference_file(sources[i]);
    if (!file) return roll_back(file.error().text());
    R2Object object = r2_object_for(config, token, i, file->extension);
    auto put = r2_signed_request(client, config, "PUT", object.key, file->bytes, file->mime);
    if (!put) return roll_back(put.error().text());
    // A key is noted only after its upload succeeded, so both rollback and the share record list
    // objects known to have been stored.
    keys.push_back(object.key);
    out.urls.push_back(object.public_url);
  }
  // Turns the reservation into a record. The config is stored with the keys, so a later deletion
  // uses the settings the objects were uploaded with, even if the config file has changed since.
  table.insert(share_id, {config, keys});
  return out;
}

// An unknown share id counts as success, which makes deleting the same share twice harmless.
Status delete_r2_public_image_urls(const AppContext& app, const std::string& share_id) {
  R2ShareTable& table = r2_share_table();
  auto record = table.take(share_id);
  if (!record) return {};
  auto client = net::build_blocking_client(app.data_dir, std::nullopt, 90);
  if (!client) {
    // The record was already taken out of the table, so it must go back or the object keys would
    // be lost.
    table.insert(share_id, std::move(*record));
    return fail(client.error());
  }
  std::optional<Error> last_error;
  std::vector<std::string> left;
  // A failed delete does not stop the loop. With three keys of which the second fails, the other
  // two are gone, only the second is recorded again, and the last error seen is returned.
  for (const auto& key : record->object_keys) {
    auto done = r2_signed_request(*client, record->config, "DELETE", key, "", std::nullopt);
    if (!done) {
      last_error = done.error();
      left.push_back(key);
    }
  }
  if (last_error) {
    // The objects that are still public stay known, so a later release can delete them.
    table.insert(share_id, {record->config, std::move(left)});
    return fail(std::move(*last_error).with_prefix("R2 临时参考图清理失败："));
  }
  return {};
}

// ---- Tmpfiles and Litterbox ----

Result<std::string> tmpfiles_public_url(std::string_view answer, std::string_view host) {
  // Prefers a string at data.url and falls back to a top-level url. A field of another type is
  // treated as absent, and the error then carries the raw answer.
  auto parsed = parse_json(answer);
  if (!parsed) return fail(fmt::format("解析 Tmpfiles 响应失败：{}：{}", parsed.error(), answer));
  const Json& root = *parsed;
  std::optional<std::string> url;
  if (root.is_object()) {
    auto data = root.find("data");
    if (data != root.end() && data->is_object()) {
      auto u = data->find("url");
      if (u != data->end() && u->is_string()) url = u->get<std::string>();
    }
    if (!url) {
      auto u = root.find("url");
      if (u != root.end() && u->is_string()) url = u->get<std::string>();
    }
  }
  if (!url) return fail(fmt::format("Tmpfiles 没有返回公网 URL：{}", answer));
  std::string address = strip_quotes(*url);
  const std::string dl = fmt::format("://{}/dl/", host);
  // An address that already has the /dl/ form is left alone. Otherwise a page address on this host
  // is rewritten, so the path "123/a.png" becomes "dl/123/a.png" and the scheme becomes https even
  // if it was http. Addresses on other hosts pass unchanged.
  if (address.find(dl) == std::string::npos) {
    for (const char* scheme : {"https://", "http://"}) {
      const std::string page = fmt::format("{}{}/", scheme, host);
      if (address.starts_with(page)) {
        // Extra leading slashes are removed so that none double up after "/dl/".
        std::string_view rest = std::string_view(address).substr(page.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        address = fmt::format("https://{}/dl/{}", host, rest);
        break;
      }
    }
  }
  if (!is_http_address(address)) return fail(fmt::format("Tmpfiles 返回的 URL 无效：{}", address));
  return address;
}

// Here the whole answer is the address, not JSON. Anything else, such as a plain error text, ends
// up in the failure message.
Result<std::string> litterbox_public_url(std::string_view answer) {
  std::string address = strip_quotes(answer);
  if (!is_http_address(address)) return fail(fmt::format("Litterbox 没有返回公网 URL：{}", answer));
  return address;
}

namespace {

// Messages that differ per host: the name used inside shared messages, the error for an empty
// source list, and the error for an empty result.
struct HostTexts {
  const char* name;
  const char* empty;
  const char* none;
};

// Sends one POST per source, in order, and the first failure ends the call without a partial
// result. fill_form adds the fields and returns the outcome of adding the file; parse turns the
// text of a 2xx answer into a URL or an error.
template <class Parse, class Form>
Result<net::CloudflaredPublicImageUrls> publish(const AppContext& app, const std::vector<std::string>& sources,
                                                const HostTexts& texts, uint64_t timeout_secs,
                                                const std::string& upload_url, const char* id_prefix,
                                                Form&& fill_form, Parse&& parse) {
  if (sources.empty()) return fail(texts.empty);
  QY_TRY(client, net::build_blocking_client(app.data_dir, std::nullopt, timeout_secs));
  // One token serves the whole call; the mark for each index keeps the file names apart.
  const std::string token = short_time_token(now_ms());
  net::CloudflaredPublicImageUrls out;
  out.share_id = fmt::format("{}_{}", id_prefix, token);
  for (size_t i = 0; i < sources.size() && i < kMaxPublishedSources; ++i) {
    QY_TRY(file, media::read_reference_file(sources[i]));
    const std::string name = temporary_upload_file_name(token, i, file.extension);
    MultipartForm form;
    auto added = fill_form(form, name, file);
    if (!added) return fail(added.error().with_prefix(fmt::format("{} MIME 设置失败：", texts.name)));
    net::HttpRequest request;
    request.method = "POST";
    request.url = upload_url;
    // The header has to come from the same form as the body, because it names the boundary that
    // separates the parts.
    request.header("Content-Type", form.content_type());
    request.body = form.body();
    auto response = client.send(request);
    if (!response) {
      const auto& e = response.error();
      // These two kinds concern the answer rather than the sending, so they are reported as a
      // failure to read the response.
      if (e.kind == net::NetworkErrorKind::Body || e.kind == net::NetworkErrorKind::Decode) {
        return fail(net::network_failure(e, fmt::format("读取 {} 响应失败：{}", texts.name, net::client_error_text(e))));
      }
      return fail(net::network_failure(e, fmt::format("{} 上传失败：{}", texts.name, net::client_error_text(e))));
    }
    // Decoded before the status is checked, so that an HTTP error message can include what the
    // host said.
    const std::string text = net::decode_body_text(response->body, response->header("content-type"));
    if (response->status < 200 || response->status > 299) {
      return fail(fmt::format("{} 上传失败，HTTP {}：{}", texts.name, net::http_status_text(response->status), text));
    }
    QY_TRY(address, parse(text));
    out.urls.push_back(std::move(address));
  }
  if (out.urls.empty()) return fail(texts.none);
  return out;
}

}  // namespace

Result<net::CloudflaredPublicImageUrls> create_tmpfiles_public_image_urls(const AppContext& app,
                                                                          const std::vector<std::string>& sources) {
  static const HostTexts texts{"Tmpfiles", "没有需要上传到 Tmpfiles 的本地参考图", "Tmpfiles 没有返回可用的公网图片 URL"};
  const std::string host = app.config<GenerationConfig>().tmpfiles_host;
  // The parse lambda holds host by reference, which is sound because publish calls it before
  // returning.
  return publish(
      app, sources, texts, 180, fmt::format("https://{}/api/v1/upload", host), "tmpfiles",
      [](MultipartForm& form, const std::string& name, const media::ReferenceFile& file) {
        return form.add_file("file", name, file.mime, file.bytes);
      },
      [&](const std::string& text) { return tmpfiles_public_url(text, host); });
}

Result<net::CloudflaredPublicImageUrls> create_litterbox_public_image_urls(const AppContext& app,
                                                                           const std::vector<std::string>& sources,
                                                                           const std::optional<std::string>& time) {
  static const HostTexts texts{"Litterbox", "没有需要上传到 Litterbox 的本地参考图", "Litterbox 没有返回可用公网 URL"};
  const std::string retention = litterbox_retention_time(time);
  return publish(
      app, sources, texts, 30, app.config<GenerationConfig>().litterbox_upload_url, "litterbox",
      [&](MultipartForm& form, const std::string& name, const media::ReferenceFile& file) {
        // Only add_file's outcome is returned, and publish reports it as a MIME failure.
        form.add_text("reqtype", "fileupload");
        form.add_text("time", retention);
        return form.add_file("fileToUpload", name, file.mime, file.bytes);
      },
      [](const std::string& text) { return litterbox_public_url(text); });
}

// ---- Readiness ----

bool is_ready_image_response(const net::HttpResponseHead& head) {
  // 206 counts as ready because the fallback probe asks for a byte range.
  if (head.status != 200 && head.status != 206) return false;
  auto type = head.header("content-type");
  if (!type) return false;
  // A type with a control or non-ASCII byte is refused outright, tab excepted. The prefix test
  // then ignores case, so "Image/PNG" passes.
  for (char c : *type) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return to_lower_ascii(*type).starts_with("image/");
}

ProbeClock steady_probe_clock() {
  ProbeClock c;
  c.now_ms = [] { return steady_ms(); };
  c.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return c;
}

Result<Json> check_reference_urls_ready(const AppContext& app, const std::vector<std::string>& urls,
                                        std::optional<uint64_t> max_wait_ms, const ProbeClock& clock) {
  std::set<std::string> hosts;
  // Reads hosts when called, so it can be defined before the set is filled. The set makes the list
  // sorted and free of duplicates.
  auto reply = [&](uint64_t ms) {
    Json out = Json::object();
    out["readyDurationMs"] = ms;
    Json list = Json::array();
    for (const auto& h : hosts) list.push_back(h);
    out["referenceHosts"] = std::move(list);
    return out;
  };
  if (urls.empty()) return reply(0);
  const int64_t start = clock.now_ms();
  auto client = net::build_blocking_client(app.data_dir, std::nullopt, 5);
  // If the configured client cannot be built, a direct one is tried, and only its failure ends the
  // check.
  if (!client) {
    auto direct = net::build_direct_client(5);
    if (!direct) return fail(direct.error());
    client = std::move(direct);
  }
  // No value gives 5000 ms, 100 is raised to 500, and 60000 is cut to 5000.
  const int64_t limit = static_cast<int64_t>(std::clamp<uint64_t>(max_wait_ms.value_or(5000), 500, 5000));
  std::vector<std::string> labels;
  // Labels must stay index-aligned with urls, since error messages use labels[i]. An address
  // without a usable host therefore gets a placeholder, and it is still probed.
  for (const auto& u : urls) {
    auto parsed = parse_url(u);
    if (parsed && parsed->host && !parsed->host->empty()) {
      hosts.insert(to_lower_ascii(*parsed->host));
      labels.push_back(*parsed->host);
    } else {
      labels.push_back("unknown-host");
    }
  }
  auto elapsed = [&] { return clock.now_ms() - start; };
  // Holds the latest reason for not being ready and is quoted in the timeout error; this first
  // text remains if no probe has failed by then.
  std::string problem = "参考图尚未返回 200/206 image/*";
  bool confirmed_once = false;
  auto timeout_error = [&] { return fail(fmt::format("5 秒内未连续两次确认 Cloudflare 参考图可用：{}", problem)); };
  while (true) {
    if (elapsed() >= limit) return timeout_error();
    bool all_ready = true;
    for (size_t i = 0; i < urls.size(); ++i) {
      // Checked again before each address, so a long list cannot keep a pass going after the
      // limit.
      const int64_t remaining = limit - elapsed();
      if (remaining <= 0) {
        confirmed_once = false;
        all_ready = false;
        break;
      }
      // The probe's own client, with this address's share of the time left.
      net::ClientOptions options = client->options();
      // With 700 ms left the probe gets 700, with 3000 left it gets 1200, so one slow address
      // cannot use up all the time. The connect timeout is lowered to match.
      options.total_timeout_ms = static_cast<uint64_t>(std::min<int64_t>(remaining, 1200));
      options.connect_timeout_ms = std::min<long>(options.connect_timeout_ms, static_cast<long>(options.total_timeout_ms));
      net::HttpClient probe(options);
      net::HttpRequest head;
      head.method = "HEAD";
      head.url = urls[i];
      head.header("Cache-Control", "no-cache");
      auto answer = probe.send(head);
      if (!answer) {
        problem = fmt::format("{} HEAD 失败：{}", labels[i], net::client_error_text(answer.error()));
        confirmed_once = false;
        all_ready = false;
        break;
      }
      bool ready = is_ready_image_response(*answer);
      // HEAD alone does not settle these cases: the status is good but the type is not, or the
      // method is refused with 405 or 501. A small ranged GET decides instead. Other statuses,
      // such as 404, count as not ready at once.
      if (!ready && (answer->status == 200 || answer->status == 206 || answer->status == 405 || answer->status == 501)) {
        net::HttpRequest get = net::HttpRequest::get(urls[i]);
        get.header("Cache-Control", "no-cache");
        get.header("Range", "bytes=0-31");
        // Only the head of this answer is judged; the chunk callback discards what it is given.
        auto ranged = probe.send_streaming(get, [](const net::HttpResponseHead&) { return false; },
                                           [](std::string_view) -> std::expected<void, net::ChunkFailure> { return {}; });
        if (!ranged) {
          problem = fmt::format("{} Range GET 失败：{}", labels[i], net::client_error_text(ranged.error()));
          confirmed_once = false;
          all_ready = false;
          break;
        }
        ready = is_ready_image_response(*ranged);
      }
      if (!ready) {
        problem = "参考图状态或 Content-Type 尚未就绪";
        confirmed_once = false;
        all_ready = false;
        break;
      }
    }
    // The first clean pass only sets the flag, and a clean pass directly after it returns the
    // elapsed time. Any failure in between clears the flag, so a single lucky answer is not
    // enough.
    if (all_ready) {
      if (confirmed_once) return reply(static_cast<uint64_t>(elapsed()));
      confirmed_once = true;
    }
    const int64_t remaining = limit - elapsed();
    if (remaining <= 0) return timeout_error();
    // Pauses at most 250 ms, or less when the limit is nearer.
    clock.sleep_ms(std::min<int64_t>(remaining, 250));
  }
}

}  // namespace quillory::generation
