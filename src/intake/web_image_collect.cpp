/*
 * Turns a few query words into stored images. The search page is fetched for its token, the token
 * opens the JSON result list, the list is filtered into candidates, and these are downloaded one
 * by one through fetch_web_image until the wanted count is reached. The page request has to come
 * first, since the results address carries its token. A failed download is noted and passed over;
 * the run fails at that stage only when nothing was stored. The second half unpacks command
 * arguments for this and for the vision and Ollama calls, and registers the commands.
 */
#include "intake/web_image_collect.h"

#include <fmt/format.h>

#include <set>

#include "intake/intake_config.h"
#include "intake/search_vision.h"
#include "intake/web_image_fetch.h"
#include "media/file_names.h"
#include "media/media_types.h"
#include "net/http_client.h"
#include "support/text.h"

namespace quillory::intake {
namespace {

constexpr const char* kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
constexpr const char* kResultsAccept = "application/json, text/plain, */*";

// Cuts both ends only; inner occurrences stay. Text made of `c` alone has no first other character
// and comes back empty.
std::string strip_all(std::string text, char c) {
  size_t begin = text.find_first_not_of(c);
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(c);
  return text.substr(begin, end - begin + 1);
}

std::string base_without_slash(std::string_view base) {
  std::string out(trim(base));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

std::string form_url_encode(std::string_view text) {
  std::string out;
  // Read as unsigned, so bytes of UTF-8 text reach isalnum and the hex format as 0..255 and not as
  // negative numbers.
  for (unsigned char c : text) {
    // The 0x80 bound keeps letters of a wider locale out, so each byte of a multi-byte character
    // is escaped: "é" (C3 A9) becomes "%C3%A9".
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> extract_search_token(std::string_view page) {
  struct Marker {
    std::string_view text;
    char end;
  };
  // The quoted forms come before the bare one, because "vqd=" also matches where a quote follows.
  // For vqd="4-12" the first marker ends at the closing quote and gives 4-12. A marker that yields
  // nothing leaves the turn to the next.
  for (const Marker& marker : {Marker{"vqd=\"", '"'}, Marker{"vqd='", '\''}, Marker{"vqd=", '&'}}) {
    size_t at = page.find(marker.text);
    if (at == std::string_view::npos) continue;
    std::string_view rest = page.substr(at + marker.text.size());
    rest = rest.substr(0, rest.find(marker.end));
    std::string token(trim(rest));
    for (char c : {'"', '\'', ';', ','}) token = strip_all(std::move(token), c);
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

// The order of `keys` is the preference: a key that is missing, blank, null, an object or an array
// passes the turn to the next. The string is returned as found, untrimmed.
std::optional<std::string> first_string_field(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (!trim_unicode(text).empty()) return text;
    } else if (it->is_number() || it->is_boolean()) {
      return dump_json(*it);
    }
  }
  return std::nullopt;
}

// Zero is raised to 1 and 50 is cut to 30; neither is an error.
uint32_t bounded_collect_count(std::optional<uint32_t> count) {
  if (!count) return 10;
  return std::clamp<uint32_t>(*count, 1, 30);
}

// More candidates than images wanted, since some downloads fail: 5 gives 20, 6 gives 24, 30 gives
// 120.
size_t collect_candidate_limit(uint32_t count) { return count < 6 ? 20 : 4 * static_cast<size_t>(count); }

// Entries that do not fit are skipped, never reported, and the result order is kept. A document
// without a "results" array gives an empty list, which collect_web_images turns into its "no
// usable image" error.
std::vector<WebImageCandidate> collect_candidates(const Json& results, std::string_view query, size_t limit) {
  std::vector<WebImageCandidate> out;
  const Json* list = results.is_object() ? json::find(results, "results") : nullptr;
  if (!list || !list->is_array()) return out;
  std::set<std::string> taken;
  const std::string trimmed_query(trim_unicode(query));
  for (const Json& element : *list) {
    if (out.size() >= limit) break;
    if (!element.is_object()) continue;
    // The first non-blank field decides alone: if "image" holds something other than an http(s)
    // address, the entry is dropped without a look at "thumbnail".
    std::string image(trim_unicode(first_string_field(element, {"image", "url", "thumbnail"}).value_or("")));
    if (!image.starts_with("http://") && !image.starts_with("https://")) continue;
    // insert reports false for an address already taken, so a repeated hit uses up neither a slot
    // of the limit nor a second download.
    if (!taken.insert(image).second) continue;
    std::string title(trim_unicode(first_string_field(element, {"title"}).value_or(trimmed_query)));
    // Trimmed again after the cut, which can fall right behind a blank and leave it at the end.
    title = std::string(trim_unicode(utf8_prefix(title, kCollectTitleChars)));
    out.push_back({std::move(title), std::move(image),
                   first_string_field(element, {"url", "source", "host"}).value_or("")});
  }
  return out;
}

Result<Json> collect_web_images(const std::filesystem::path& data_dir, std::string_view search_base_url,
                                const CollectRequest& request) {
  const std::string query(trim_unicode(request.query));
  if (query.empty()) return fail("请输入要收集的图片关键词");
  const uint32_t count = bounded_collect_count(request.count);
  const size_t limit = collect_candidate_limit(count);
  // Encoded once here and put into both addresses as it is; encoding it again would turn each "%"
  // into "%25".
  const std::string q = form_url_encode(query);

  QY_TRY(built, net::build_blocking_client(data_dir, request.proxy, kCollectTimeoutSecs));
  // Both requests start from the same built options, so proxy and timeout agree; only the body
  // limit differs, 4 MiB for the page and 8 MiB for the results.
  net::ClientOptions page_options = built.options();
  page_options.max_body_bytes = kSearchPageMaxBytes;
  net::ClientOptions results_options = built.options();
  results_options.max_body_bytes = kSearchResultsMaxBytes;

  const std::string base = base_without_slash(search_base_url);
  const std::string page_url = fmt::format("{}/?q={}&iax=images&ia=images", base, q);
  auto page = net::HttpClient(page_options).send(net::HttpRequest::get(page_url).header("Accept", kPageAccept));
  if (!page) {
    // A body or decode error comes after the host was reached, so it is reported as a failed read
    // and not as a failed opening.
    const bool read_failure =
        page.error().kind == net::NetworkErrorKind::Body || page.error().kind == net::NetworkErrorKind::Decode;
    const std::string cause = net::client_error_text(page.error());
    if (read_failure) return fail(fmt::format("读取搜图页失败：{}", cause));
    return fail(fmt::format("打开搜图页失败：{}", cause));
  }
  const std::string page_text = net::decode_body_text(page->body, page->header("content-type"));
  auto token = extract_search_token(page_text);
  if (!token) return fail("没有拿到搜图令牌，请稍后重试");

  // The token is raw page text, so it is encoded before it joins the query, where a "&" or "+" in
  // it would change the parameters.
  const std::string results_url =
      fmt::format("{}/i.js?l=wt-wt&o=json&q={}&vqd={}&f=,,,&p=1", base, q, form_url_encode(*token));
  auto results = net::HttpClient(results_options)
                     .send(net::HttpRequest::get(results_url)
                               .header("Accept", kResultsAccept)
                               .header("Referer", page_url));
  if (!results) return fail(net::network_failure_after(results.error(), "请求搜图结果失败："));
  auto doc = parse_json(net::decode_body_text(results->body, results->header("content-type")));
  if (!doc) return fail(doc.error().with_prefix("解析搜图结果失败："));

  const auto candidates = collect_candidates(*doc, query, limit);
  if (candidates.empty()) return fail("没有找到可用图片结果");

  Json stored = Json::array();
  std::optional<Error> last_error;
  const std::string stem = media::sanitize_file_name(query);
  // Counts tries, not stored images: if the first download fails, the first stored file is
  // numbered "_02".
  unsigned attempt = 0;
  for (const auto& candidate : candidates) {
    if (stored.size() >= count) break;
    ++attempt;
    const std::string ext = media::media_extension_from_url(candidate.image_url).value_or("jpg");
    WebImageRequest fetch;
    fetch.url = candidate.image_url;
    // The number and the extension stay whole: the stem gives way to the safe name's limits
    // (120 characters, 200 bytes).
    const std::string suffix = fmt::format("_{:02}.{}", attempt, ext);
    // For "_01.jpg" (7 bytes) the room is 113 characters and the byte limit 80 + 113 = 193, so
    // stem and suffix together end at 120 characters and 200 bytes. The comparison keeps the
    // unsigned subtraction from wrapping on a very long extension.
    const size_t room = suffix.size() < 120 ? 120 - suffix.size() : 0;
    fetch.name = utf8_prefix_bytes(utf8_prefix(stem, room), 200 - 120 + room) + suffix;
    fetch.dir = request.dir;
    fetch.proxy = request.proxy;
    fetch.max_bytes = request.max_image_bytes;
    auto path = fetch_web_image(data_dir, fetch);
    // Only the latest error is kept, for the case that no candidate succeeds.
    if (!path) {
      last_error = std::move(path).error();
      continue;
    }
    Json item = Json::object();
    item["title"] = candidate.title.empty() ? query : candidate.title;
    item["imageUrl"] = candidate.image_url;
    item["pageUrl"] = candidate.page_url;
    item["path"] = *path;
    stored.push_back(std::move(item));
  }
  // Fewer images than asked for still count as success.
  if (!stored.empty()) return stored;
  if (last_error) return fail(std::move(*last_error).with_prefix("没有成功缓存图片："));
  return fail("没有成功缓存图片，请换个关键词再试");
}

}  // namespace quillory::intake

namespace quillory {

namespace {

Result<uint32_t> decode_count(const Json& value) { return json::to_u32(value); }

// The result points into `text`, so the caller's string has to outlive the use; the run functions
// hold it in a local across the call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The image size limit is not a command argument, so the request keeps its default of 64 MiB.
CommandReply run_collect(CommandCall& call) {
  intake::CollectRequest request;
  QY_TRY(query, call.args.string("query"));
  QY_TRY(count, call.args.optional_as<uint32_t>("count", decode_count));
  QY_TRY(dir, call.args.optional_string("dir"));
  QY_TRY(proxy, call.args.optional_string("proxy"));
  request.query = std::move(query);
  request.count = count;
  request.dir = std::move(dir);
  request.proxy = std::move(proxy);
  return intake::collect_web_images(call.app.data_dir,
                                    call.app.config<intake::IntakeConfig>().image_search_base_url, request);
}

CommandReply run_describe(CommandCall& call) {
  QY_TRY(source, call.args.string("imageSource"));
  QY_TRY(hint, call.args.optional_string("hint"));
  QY_TRY(config, call.args.optional("apiConfig"));
  // An absent apiConfig is passed on as an empty object, since the callee takes a reference and
  // not an optional.
  QY_TRY(tags, intake::describe_image_for_search(call.app, source, view(hint), config ? *config : Json::object()));
  return intake::to_json(tags);
}

CommandReply run_describe_local(CommandCall& call) {
  QY_TRY(source, call.args.string("imageSource"));
  QY_TRY(hint, call.args.optional_string("hint"));
  QY_TRY(model, call.args.optional_string("model"));
  QY_TRY(tags, intake::describe_image_for_search_local_vlm(call.app, source, view(hint), view(model)));
  return intake::to_json(tags);
}

CommandReply run_ensure(CommandCall& call) {
  QY_TRY(model, call.args.optional_string("model"));
  return intake::ensure_ollama_vision_model(call.app, view(model));
}

}  // namespace

// The signature strings mirror what the run functions read: "?" marks an argument fetched through
// an optional getter. A change to one side needs the same change on the other.
void register_web_collection_commands(CommandTable& table) {
  table.add("collect_web_images", CommandMode::Async, "{query: string, count?: integer, dir?: string, proxy?: string} -> any", run_collect);
  table.add("describe_image_for_search", CommandMode::Async, "{imageSource: string, hint?: string, apiConfig?: any} -> any", run_describe);
  table.add("describe_image_for_search_local_vlm", CommandMode::Async, "{imageSource: string, hint?: string, model?: string} -> any", run_describe_local);
  table.add("ensure_ollama_vision_model", CommandMode::Async, "{model?: string} -> any", run_ensure);
  table.add("install_ollama_silent", CommandMode::Async, "{} -> any",
            [](CommandCall& call) -> CommandReply { return intake::install_ollama_silent(call.app); });
}

}  // namespace quillory
