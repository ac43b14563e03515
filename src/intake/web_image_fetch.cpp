/*
 * Stores one image, given as an http(s) address or a data URL, in a cache folder and returns its
 * path as text. An address wrapped in a query parameter is unwrapped first, and a huaban pin page
 * is resolved to its file by an API request. Then folder and name are settled, the bytes are
 * stored under an extension that fits their type, and an equal file already in the folder is
 * returned in place of the new one. Judging whether an address looks like an image works on its
 * text alone, without a request. The host names are shared state behind a mutex, and readers work
 * on a copy.
 */
#include "intake/web_image_fetch.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>
#include <system_error>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/web_image_cache_dir.h"
#include "net/http_client.h"
#include "net/media_download.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/json.h"
#include "support/mime_types.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/time.h"
#include "support/url.h"

namespace quillory::intake {
namespace fs = std::filesystem;
namespace {

// Lower case with the dot, because looks_like_image_url searches for them as plain substrings of
// lowered text.
constexpr std::array<std::string_view, 8> kImageExtensions = {".png",  ".jpg",  ".jpeg", ".gif",
                                                              ".webp", ".avif", ".bmp",  ".svg"};
// Lower case, as choose_address lowers the parameter name before comparing: "imgUrl" matches
// "imgurl".
constexpr std::array<std::string_view, 12> kAddressKeys = {
    "src",      "objurl",   "imgurl",    "picurl",    "imageurl",   "mediaurl",
    "thumburl", "hoverurl", "thumbnail", "middleurl", "replaceurl", "originalurl"};

std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}
// To be touched only with hosts_mutex held, as web_image_hosts and set_web_image_hosts do. Being a
// local static, it is built at first use.
WebImageHosts& hosts_setting() {
  static WebImageHosts hosts;
  return hosts;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The dot test keeps a name that merely ends alike from passing: for "example.com",
// "a.example.com" matches and "notexample.com" does not.
bool is_host_or_subdomain(std::string_view host, std::string_view name) {
  return host == name ||
         (host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

// Empty text is refused, so an address ending in "/pins/" has no pin number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---- the type tables of local media, as the web cache needs them ----

// A wished name comes from a page and may use "\" as a separator too, which the path rule does not.
std::string wished_name_extension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  // A dot at the front starts a hidden name and not an extension: ".png" gives nothing, "a.tar.GZ"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) return "";
  return to_lower_ascii(last.substr(dot + 1));
}

std::optional<std::string> guess_media_extension(std::string_view text) {
  static constexpr std::string_view kKnown[] = {"png", "jpg", "jpeg", "gif", "bmp", "svg", "webp",
                                                "mp4", "mov", "m4v",  "avi", "mkv", "webm"};
  std::string_view cut = text.substr(0, text.find_first_of("?#"));
  size_t slash = cut.find_last_of("/\\");
  std::string_view segment = slash == std::string_view::npos ? cut : cut.substr(slash + 1);
  size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = to_lower_ascii(segment.substr(dot + 1));
  while (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  while (!ext.empty() && ext.back() == '.') ext.pop_back();
  ext = std::string(trim(ext));
  for (std::string_view known : kKnown) {
    if (ext == known) return ext;
  }
  return std::nullopt;
}

bool is_supported_media_extension(std::string_view ext) {
  static constexpr std::string_view kSupported[] = {
      "png", "jpg",  "jpeg", "gif", "bmp", "svg",  "webp", "mp4", "mov",  "m4v", "avi",
      "mkv", "webm", "mp3",  "wav", "ogg", "opus", "flac", "aac", "aiff", "m4a", "wma"};
  const std::string lower = to_lower_ascii(ext);
  for (std::string_view s : kSupported) {
    if (lower == s) return true;
  }
  return false;
}

// An empty header names no type at all.
Result<DataUrlParts> parse_typed_data_url(std::string_view text) {
  QY_TRY(parts, parse_data_url(text));
  if (parts.header.empty()) parts.mime = "application/octet-stream";
  return parts;
}

// ---- address tests ----

bool type_parameter_rule(std::string_view s) {
  static constexpr std::string_view kNames[] = {"f",      "fmt",      "ext",      "type",        "mime",
                                                "format", "mimetype", "filetype", "content-type"};
  static constexpr std::string_view kWords[] = {"png", "jpg", "jpeg", "gif", "webp", "avif", "bmp", "svg"};
  // Walks the pieces between "?", "&" and ";". A piece counts when its name is in kNames and its
  // value names an image type: "fmt=auto,webp" passes by the word "webp", "type=image%2Fpng" by
  // its prefix. "type=jpgx" fails, because whole words are compared.
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of("?&;", start);
    std::string_view piece =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      // The first piece can still have the path in front of the name, as in "/a/b/format=png";
      // only what follows the last slash is the name.
      if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
      const std::string lname = to_lower_ascii(trim(name));
      bool known = false;
      for (std::string_view n : kNames) known |= lname == n;
      if (known) {
        const std::string value = to_lower_ascii(piece.substr(eq + 1));
        if (contains(value, "image/") || contains(value, "image%2f")) return true;
        size_t i = 0;
        // Cuts the value into runs of letters and digits. Both inner loops stop at the end of the
        // value, and `i = j` moves past the run just tested, so the loop ends.
        while (i < value.size()) {
          while (i < value.size() && !std::isalnum(static_cast<unsigned char>(value[i]))) ++i;
          size_t j = i;
          while (j < value.size() && std::isalnum(static_cast<unsigned char>(value[j]))) ++j;
          std::string_view word = std::string_view(value).substr(i, j - i);
          for (std::string_view w : kWords) {
            if (!word.empty() && word == w) return true;
          }
          i = j;
        }
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Judges by the name alone: "img3.host" and "myimages.host" both pass.
bool image_like_host(std::string_view host) {
  return host.starts_with("img") || contains(host, ".img.") || contains(host, "image");
}

// Both are views into the text that was split and are valid only as long as that text is.
struct SplitAddress {
  std::string_view authority;
  std::string_view rest;
};

// The authority and the rest of a text after its "scheme://".
std::optional<SplitAddress> split_after_scheme(std::string_view t) {
  size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view after = t.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  if (end == std::string_view::npos) return SplitAddress{after, {}};
  return SplitAddress{after.substr(0, end), after.substr(end)};
}

// Expects lowered text, because its patterns are in lower case; looks_like_image_url passes it
// such a copy. One matching rule is enough, and the rules run from single sites to general path
// names.
bool site_rules(std::string_view t, const WebImageHosts& hosts) {
  auto split = split_after_scheme(t);
  if (!split) return false;
  const std::string_view authority = split->authority, rest = split->rest;
  if (is_host_or_subdomain(authority, hosts.bing_thumbnail) &&
      (contains(rest, "/th/id/") || contains(rest, "pid=imgdetmain"))) {
    return true;
  }
  // Takes "img", any number of digits including none, and then exactly the configured domain, so
  // "img12." before it passes and "img-a." does not.
  if (authority.starts_with("img")) {
    std::string_view after = authority.substr(3);
    size_t digits = 0;
    while (digits < after.size() && std::isdigit(static_cast<unsigned char>(after[digits]))) ++digits;
    if (after.substr(digits) == "." + hosts.baidu_domain && rest.starts_with("/it/")) return true;
  }
  if (is_host_or_subdomain(authority, hosts.huaban_image) || contains(authority, "hbimg")) return true;
  // A pin page is no picture itself, but fetch_web_image can resolve it to one, so it counts here.
  // "/pins/123" and "/pins/123?x=1" pass; "/pins/123/x" does not, since all that follows the slash
  // has to be digits.
  if (is_host_or_subdomain(authority, hosts.huaban_site)) {
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    while (path.starts_with('/')) path.remove_prefix(1);
    size_t slash = path.find('/');
    if (slash != std::string_view::npos && path.substr(0, slash) == "pins" &&
        all_digits(path.substr(slash + 1))) {
      return true;
    }
  }
  if (image_like_host(authority) && type_parameter_rule(rest)) return true;
  for (std::string_view p : {"imgurl=", "mediaurl=", "imageurl=", "thumbnail="}) {
    if (contains(rest, p)) return true;
  }
  if (type_parameter_rule(rest)) return true;
  for (std::string_view p : {"/image/", "/images/", "/img/", "/thumb/", "/thumbnail/"}) {
    if (contains(rest, p)) return true;
  }
  return false;
}

// ---- fetching ----

std::string choose_address(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || !parsed->query) return url;
  for (auto& [name, raw] : parse_form_urlencoded(*parsed->query)) {
    const std::string key = to_lower_ascii(name);
    bool wanted = false;
    for (std::string_view k : kAddressKeys) wanted |= key == k;
    if (!wanted) continue;
    std::string value = raw;
    // Form parsing has undone one layer of encoding; up to three more are undone here, as nested
    // links are encoded repeatedly. A value that came in as "%252F" is "%2F" at this point and "/"
    // after the first pass. A pass that changes nothing ends the loop.
    for (int pass = 0; pass < 3; ++pass) {
      std::string next = media::percent_decode_path(value);
      if (next == value) break;
      value = std::move(next);
    }
    std::string_view v = trim(value);
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    // Tested after quotes and blanks are off, since the scheme has to be at the very front. The
    // image test keeps an ordinary page link in such a parameter from replacing the address.
    if ((v.starts_with("http://") || v.starts_with("https://")) && looks_like_image_url(v))
      return std::string(v);
  }
  return url;
}

// Reads only the first two path segments, so "/pins/123/x" still gives 123. The id is digits alone
// and can go into the API path without escaping.
std::optional<std::string> huaban_pin_id(std::string_view address, const WebImageHosts& hosts) {
  auto parsed = parse_url(address);
  if (!parsed || !parsed->host || !is_host_or_subdomain(*parsed->host, hosts.huaban_site))
    return std::nullopt;
  const std::string path = parsed->pathname();
  if (!path.starts_with('/')) return std::nullopt;
  // The leading slash is dropped before splitting; otherwise the first segment would be empty and
  // "pins" the second.
  auto segments = split(std::string_view(path).substr(1), '/');
  if (segments.size() < 2 || segments[0] != "pins") return std::nullopt;
  std::string id(trim(segments[1]));
  if (!all_digits(id)) return std::nullopt;
  return id;
}

// Makes one API request and reads pin.file from the answer. `address` is the pin page and is sent
// as the Referer. Request, status and JSON failures have messages of their own; an answer without
// an image type and an http(s) address ends in the last one.
Result<std::string> resolve_huaban_pin(const fs::path& data_dir, const std::string& address,
                                       const std::string& pin, const std::optional<std::string>& proxy,
                                       const WebImageHosts& hosts) {
  std::optional<std::string_view> explicit_proxy;
  if (proxy) explicit_proxy = *proxy;
  QY_TRY(client, net::build_blocking_client(data_dir, explicit_proxy, kWebImageTimeoutSecs));
  net::HttpRequest request = net::HttpRequest::get(fmt::format("{}/pins/{}", hosts.huaban_api, pin));
  request.header("Accept", "application/json, text/plain, */*").header("Referer", address);
  auto response = client.send(request);
  if (!response)
    return fail(net::network_failure_after(response.error(), "解析花瓣图片地址失败："));
  // Tested before parsing, so an error page is reported by its status and not as broken JSON.
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("解析花瓣图片地址失败：HTTP 状态码 {}", net::http_status_text(response->status)));
  }
  auto doc = parse_json(net::decode_body_text(response->body, response->header("content-type")));
  if (!doc) return fail(doc.error().with_prefix("解析花瓣图片 JSON 失败："));
  const Json* pin_obj = json::find(*doc, "pin");
  const Json* file = pin_obj ? json::find(*pin_obj, "file") : nullptr;
  if (file) {
    auto type = json::get_string(*file, "type");
    auto url = json::get_string(*file, "url");
    if (type && to_lower_ascii(*type).starts_with("image/") && url) {
      std::string_view trimmed = trim(*url);
      if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return std::string(trimmed);
    }
  }
  return fail("花瓣 pin 没有返回可用图片地址");
}

// A folder whose name is not UTF-8 keeps its bytes (a file URL), so what is stored and replied
// points at the file.
std::string path_text(const fs::path& path) {
  return media::display_path(path);
}

// Compares text, not types: "jpg" and "jpeg" count as different.
bool same_extension(const fs::path& path, std::string_view ext) {
  return file_extension(path.native()) == to_lower_ascii(ext);
}

// Works on its own copy and replaces only the last extension: "1_a.b.png" with "webp" becomes
// "1_a.b.webp".
fs::path with_extension(fs::path path, std::string_view ext) {
  path.replace_extension(std::string(ext));
  return path;
}

}  // namespace

// Returns a copy made under the lock, so a caller can go on reading it while another thread
// replaces the setting.
WebImageHosts web_image_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_setting();
}

// Replaces the setting as a whole; copies already handed out keep the old hosts.
void set_web_image_hosts(WebImageHosts hosts) {
  std::lock_guard lock(hosts_mutex());
  hosts_setting() = std::move(hosts);
}

// The first matching test decides. Plain text tests come first; copying the host setting and
// parsing the address wait until those have failed.
bool looks_like_image_url(std::string_view text) {
  const std::string t = to_lower_ascii(text);
  if (t.starts_with("data:image/")) return true;
  for (std::string_view ext : kImageExtensions) {
    // Looks at the first occurrence only. In "a.png.x/b.png" that one is followed by a dot and
    // fails, and the later ends_with loop finds the second.
    size_t pos = t.find(ext);
    if (pos == std::string::npos) continue;
    size_t after = pos + ext.size();
    // The extension has to be finished here: "a.jpg?w=1" and "a.jpg" pass, "a.jpgx" does not.
    if (after == t.size() || contains("!#&/:?", t.substr(after, 1))) return true;
  }
  for (std::string_view ext : kImageExtensions) {
    if (t.ends_with(ext)) return true;
  }
  for (std::string_view ext : kImageExtensions) {
    if (contains(t, std::string(ext) + "?") || contains(t, std::string(ext) + "#")) return true;
  }
  // Plain substrings, so a longer name such as "outputformat=png" passes here although
  // type_parameter_rule compares whole names.
  for (std::string_view marker :
       {"format=jpg", "format=jpeg", "format=png", "format=webp", "format=gif", "format=avif"}) {
    if (contains(t, marker)) return true;
  }
  if (type_parameter_rule(t)) return true;
  const WebImageHosts hosts = web_image_hosts();
  if (auto parsed = parse_url(t); parsed && parsed->host && !parsed->host->empty()) {
    const std::string& host = *parsed->host;
    const std::string path = parsed->pathname();
    // Search and detail pages of this host are not pictures, so the host name alone must not let
    // them through. They can still pass by site_rules, for instance with "imgurl=" in the query.
    bool baidu_search = host == hosts.baidu_image_search &&
                        (path.starts_with("/search/index") || path.starts_with("/search/detail"));
    if (image_like_host(host) && !baidu_search) return true;
  }
  if ((t.starts_with("http://") || t.starts_with("https://")) && site_rules(t, hosts)) return true;
  return false;
}

Result<std::string> fetch_web_image(const fs::path& data_dir, const WebImageRequest& request) {
  const std::string url(trim(request.url));
  if (url.empty()) return fail("empty web image url");
  const WebImageHosts hosts = web_image_hosts();

  const std::string chosen = choose_address(url);
  std::string source = chosen;
  // The chosen address is tested, not the given one, so a pin link found inside a parameter is
  // resolved too. From here on `source` is what gets stored.
  if (auto pin = huaban_pin_id(chosen, hosts)) {
    QY_TRY(resolved, resolve_huaban_pin(data_dir, chosen, *pin, request.proxy, hosts));
    source = std::move(resolved);
  }

  fs::path folder = request.dir && !trim(*request.dir).empty()
                        ? resolve_cache_dir_path(data_dir, *request.dir)
                        : resolve_web_image_cache_dir(data_dir);
  // The folder is created before its canonical form is taken, because a path can be resolved fully
  // only once it exists. The folder is then noted in the data folder; a failure to write that note
  // is ignored, as the image can be stored without it.
  QY_CHECK(create_dirs(folder));
  folder = canonical_or_self(folder);
  (void)write_file_atomic(data_dir / kWebImageCacheDirFileName, path_text(folder));

  const std::string wished =
      request.name && !trim(*request.name).empty() ? *request.name : kDefaultWebImageName;
  // The extension is guessed from the safe name, which is the one that reaches the disk. A guess
  // found here means the name already ends in it, so "a.jpg" stays as it is and "a" becomes
  // "a.jpg".
  const std::string safe = media::sanitize_file_name(wished);
  std::optional<std::string> ext = guess_media_extension(safe);
  const bool named_with_extension = ext.has_value();
  // A first guess only, in falling order: the data URL's header, the source address, the raw
  // wished name, then "png". The type found later can still replace it.
  if (!ext) {
    if (source.starts_with("data:")) {
      auto split = split_data_url(source);
      if (!split) return fail(kInvalidDataUrl);
      ext = media_extension_for_mime(split->header).value_or("png");
    } else if (auto from_source = guess_media_extension(source)) {
      ext = from_source;
    } else if (std::string raw = wished_name_extension(wished); is_supported_media_extension(raw)) {
      ext = raw;
    } else {
      ext = "png";
    }
  }
  const std::string file_name = named_with_extension ? safe : fmt::format("{}.{}", safe, *ext);
  const int64_t nanos = now_ns();
  if (nanos < 0) return fail("second time provided was later than self");
  // The nanosecond clock in front keeps files apart when the same name is stored again.
  fs::path target = folder / fmt::format("{}_{}", nanos, file_name);

  const bool is_data = source.starts_with("data:");
  const bool is_web = source.starts_with("http://") || source.starts_with("https://");
  if (source.size() < 5 || (!is_data && !is_web))
    return fail(fmt::format("unsupported web image source: {}", source));

  if (is_data) {
    QY_TRY(data, parse_typed_data_url(source));
    // The type declared in the data URL outranks the name: "a.jpg" holding image/png data is
    // stored with the extension for that type. A type without a known extension falls back to
    // "png".
    const std::string final_ext = media_extension_for_mime(data.mime).value_or("png");
    if (!same_extension(target, final_ext)) target = with_extension(target, final_ext);
    // The bytes are at hand, so the search for an equal file comes before the write. The guard is
    // held until return; released in between, two calls with the same bytes could both find
    // nothing and both write.
    QY_TRY(guard, media::lock_local_media_cache());
    QY_TRY(existing, media::find_file_with_bytes(data.bytes, final_ext, folder));
    if (existing) return path_text(*existing);
    QY_CHECK(write_file_atomic(target, data.bytes));
    return path_text(target);
  }

  std::optional<std::string_view> proxy;
  if (request.proxy) proxy = *request.proxy;
  // Runs without the cache lock, so a slow download does not hold up other users of the cache for
  // as long as the timeout allows.
  auto downloaded =
      net::download_media_with_fallback(data_dir, source, target, proxy, kWebImageTimeoutSecs, true,
                                        net::ExpectedMediaKind::ImageOrVideo, request.max_bytes);
  if (!downloaded) {
    // The removal gets an error code of its own, so a file that cannot be removed or was never
    // created does not hide the download error.
    std::error_code ec;
    fs::remove(target, ec);
    return fail(downloaded.error().with_prefix("缓存网页图片失败："));
  }
  // Without a reported type, or with one that has no known extension, the guessed name stands.
  // Otherwise the file, already on disk under the guess, is renamed to match.
  if (*downloaded) {
    if (auto typed = media_extension_for_mime(**downloaded); typed && !same_extension(target, *typed)) {
      fs::path renamed = with_extension(target, *typed);
      std::error_code ec;
      fs::rename(target, renamed, ec);
      if (ec) {
        fs::remove(target, ec);
        return fail(Error::io(ec.value()));
      }
      target = renamed;
    }
  }
  // Taken after the rename, so the comparison sees the file under its final name. The guard covers
  // the search and the removal of the new copy.
  QY_TRY(guard, media::lock_local_media_cache());
  QY_TRY(duplicate, media::find_duplicate_file(target, folder));
  // The earlier file wins, so fetching the same picture again returns the path already in use and
  // leaves one copy.
  if (duplicate) {
    std::error_code ec;
    fs::remove(target, ec);
    return path_text(*duplicate);
  }
  return path_text(target);
}

}  // namespace quillory::intake

namespace quillory {

namespace {
// With `dir_required` a missing dir is an argument error; without it the request's dir stays empty
// and fetch_web_image takes the default cache folder.
CommandReply run_fetch(CommandCall& call, bool dir_required) {
  intake::WebImageRequest request;
  QY_TRY(url, call.args.string("url"));
  QY_TRY(name, call.args.optional_string("name"));
  request.url = std::move(url);
  request.name = std::move(name);
  if (dir_required) {
    QY_TRY(dir, call.args.string("dir"));
    request.dir = std::move(dir);
  } else {
    QY_TRY(dir, call.args.optional_string("dir"));
    request.dir = std::move(dir);
  }
  QY_TRY(proxy, call.args.optional_string("proxy"));
  request.proxy = std::move(proxy);
  QY_TRY(path, intake::fetch_web_image(call.app.data_dir, request));
  return Json(path);
}
}  // namespace

// Both commands share run_fetch and differ in its flag, which has to agree with "dir?" or "dir" in
// the signature.
void register_web_image_commands(CommandTable& table) {
  table.add("cache_web_image", CommandMode::Async, "{url: string, name?: string, dir?: string, proxy?: string} -> string",
            [](CommandCall& call) { return run_fetch(call, false); });
  table.add("cache_web_image_to_dir", CommandMode::Async, "{url: string, name?: string, dir: string, proxy?: string} -> string",
            [](CommandCall& call) { return run_fetch(call, true); });
}

}  // namespace quillory
