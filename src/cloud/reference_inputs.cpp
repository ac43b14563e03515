/*
 * Prepares reference images for the cloud in three ways. `resolve_reference_image` rewrites
 * sources for a generation request and contacts none of the cloud routes here.
 * `upload_wallet_reference_images` asks for a ticket per file, sends the bytes straight to storage
 * and returns the object keys, a form that `resolve_reference_image` passes through.
 * `create_oss_public_image_urls` posts the images as base64 in one request and returns a share id
 * with its addresses; `delete_oss_public_image_urls` later takes that id to release them. The
 * commands keep no state, so the caller must hold on to keys and share ids.
 */
#include "cloud/reference_inputs.h"

#include <fmt/format.h>

#include "cloud/cloud_client.h"
#include "cloud/cloud_config.h"
#include "cloud/token_store.h"
#include "media/media_cache.h"
#include "media/reference_images.h"
#include "net/http_client.h"
#include "support/data_url.h"
#include "support/base64.h"
#include "support/json.h"
#include "support/text.h"
#include "support/url.h"

namespace quillory::cloud {
namespace {

constexpr std::string_view kObjectKeyPrefix = "reference-images/";
// Sources past this count are left out without an error: of 15 sources the first 13 are read and
// sent.
constexpr size_t kMaxShareImages = 13;
constexpr const char* kNotAnImage = "参考图不是可识别的图片文件";

// The leading bytes of a data URL's payload: enough for every signature the decoder knows.
bool data_url_holds_image(std::string_view url) {
  auto split = split_data_url(url);
  if (!split) return false;
  std::string_view payload = split->payload;
  // Sixty-four base64 characters decode to 48 bytes. The cut is a multiple of four, so it never
  // splits a group, which the strict decoder would refuse.
  if (payload.size() > 64) payload = payload.substr(0, 64);
  auto head = decode_base64_strict(payload);
  return head && media::has_image_signature(*head);
}

// `read_reference_file` types a file by its name alone, so a key file called "x.png" (or with
// no extension at all) would pass as an image without being decoded: its bytes must say so.
Result<media::ReferenceFile> read_reference_image_file(std::string_view source, const char* not_image) {
  // A file that cannot be read keeps the reader's own error. `not_image` is used only for a file
  // that was read but has another type or lacks an image signature.
  QY_TRY(file, media::read_reference_file(source));
  if (file.mime.size() < 6 || !file.mime.starts_with("image/") || !media::has_image_signature(file.bytes))
    return fail(not_image);
  return file;
}

Result<std::string> account_token(AppContext& app) {
  return CloudTokenStore(app.credentials).require_account_token();
}

// Permission to store one file: where to send it, which headers must go along, and the key under
// which the cloud will know it.
struct UploadTicket {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method;
  std::string object_key;
  std::string upload_url;
};

// Checks `headers`, `method`, `objectKey` and `uploadUrl` in that order and reports the first
// fault without context; the caller puts its own prefix in front.
Result<UploadTicket> read_ticket(std::string_view body) {
  QY_TRY(value, parse_json(body));
  if (!value.is_object()) return fail(json::invalid_type(value, "struct ReferenceUploadTicket"));
  UploadTicket t;
  const Json* headers = json::find(value, "headers");
  if (!headers) return fail("missing field `headers`");
  if (!headers->is_object()) return fail(json::invalid_type(*headers, "a map"));
  for (const auto& [name, v] : headers->items()) {
    QY_TRY(text, json::to_string(v));
    t.headers.emplace_back(name, std::move(text));
  }
  QY_TRY(method, json::field<std::string>(value, "method", json::to_string));
  QY_TRY(key, json::field<std::string>(value, "objectKey", json::to_string));
  QY_TRY(url, json::field<std::string>(value, "uploadUrl", json::to_string));
  t.method = std::move(method);
  t.object_key = std::move(key);
  t.upload_url = std::move(url);
  return t;
}

// The file name pattern adds its own dot, so leading ones are dropped here: ".png" and "png" both
// end as "reference-1.png".
std::string trimmed_extension(std::string_view ext) {
  std::string_view t = trim_unicode(ext);
  while (t.starts_with('.')) t.remove_prefix(1);
  return std::string(t);
}

// `name` must be passed in lower case, because only the ticket's header names are lowered before
// the comparison.
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (to_lower_ascii(n) == name) return true;
  return false;
}

// Runs in two passes. All sources are read and checked first, so a bad third file stops the job
// before the first ticket is asked for. The uploads then run one after another, and a failure ends
// the job with an error only: the keys of files already sent are not returned. All the bytes stay
// in memory until the end.
Result<Json> upload_wallet_job(AppContext& app, const std::vector<std::string>& sources,
                               const std::string& token) {
  std::vector<media::ReferenceFile> files;
  for (const std::string& source : sources) {
    QY_TRY(file, read_reference_image_file(source, "钱包参考图上传仅支持图片"));
    files.push_back(std::move(file));
  }
  // One client serves all the uploads, with no proxy, an empty User-Agent and 120 seconds per
  // request. The ticket requests do not use it; they go through `send_cloud_raw`.
  net::ClientOptions options;
  options.total_timeout_ms = 120000;
  options.user_agent.clear();
  options.proxy_mode = net::ProxyMode::None;
  const net::HttpClient uploader(std::move(options));

  Json keys = Json::array();
  for (size_t i = 0; i < files.size(); ++i) {
    const media::ReferenceFile& file = files[i];
    Json ticket_body = Json::object();
    // Numbers start at 1, and the source's own file name is not sent, only its extension.
    ticket_body["filename"] = fmt::format("reference-{}.{}", i + 1, trimmed_extension(file.extension));
    ticket_body["mime"] = file.mime;
    // The size announced here is that of the same buffer that becomes the PUT body below, so the
    // two always agree.
    ticket_body["sizeBytes"] = static_cast<uint64_t>(file.bytes.size());
    auto answer = send_cloud_raw(app.config<CloudConfig>().api_base_url, "POST",
                                 "/v1/ai/reference-images/upload-ticket", 30, token, dump_json(ticket_body));
    if (!answer) {
      const CloudTransportFailure& e = answer.error();
      if (e.kind == CloudTransportFailure::Kind::Builder)
        return fail(fmt::format("参考图授权连接初始化失败：{}", e.detail));
      if (e.kind == CloudTransportFailure::Kind::Body)
        return fail(fmt::format("读取参考图上传授权响应失败：{}", e.detail));
      return fail(fmt::format("参考图上传授权失败：{}", e.detail));
    }
    if (answer->status < 200 || answer->status > 299)
      return fail(fmt::format("参考图上传授权失败（HTTP {}）：{}", answer->status, answer->body));
    auto ticket = read_ticket(answer->body);
    if (!ticket) return fail(ticket.error().with_prefix("参考图上传授权响应无效："));
    // The method may be in any letter case but must be PUT, since the request below is fixed to
    // it. The key must sit under the reference-image prefix, because it is handed back to the
    // caller as the result.
    if (to_lower_ascii(ticket->method) != "put" || !ticket->object_key.starts_with(kObjectKeyPrefix))
      return fail("参考图上传授权参数无效");
    auto url = parse_url(trim_unicode(ticket->upload_url));
    if (!url) return fail(url.error().with_prefix("参考图上传 URL 无效："));
    if (url->scheme != "https") return fail("参考图上传 URL 必须使用 HTTPS");

    net::HttpRequest put;
    put.method = "PUT";
    put.url = url->href();
    // The ticket's headers only: libcurl's own Content-Type and Accept are switched off unless the
    // ticket names them, since a signature may cover them. Content-Length comes from the body.
    for (const auto& [name, value] : ticket->headers) put.header(name, value, true);
    if (!has_header(ticket->headers, "content-type")) put.header("Content-Type", "");
    if (!has_header(ticket->headers, "accept")) put.header("Accept", "");
    put.body = file.bytes;
    // Zero means that no response head has been seen yet.
    long status = 0;
    auto sent = uploader.send_streaming(
        put,
        [&status](const net::HttpResponseHead& head) {
          status = head.status;
          return false;  // the answer's body is not read
        },
        [](std::string_view) -> std::expected<void, net::ChunkFailure> { return {}; });
    if (!sent) return fail(net::network_failure_after(sent.error(), "参考图直传 COS 失败："));
    // If the head callback never set a status, the one in the returned result is used.
    if (status == 0) status = sent->status;
    if (status < 200 || status > 299) return fail(fmt::format("参考图直传 COS 失败（HTTP {}）", status));
    // Added only after a 2xx answer, so the keys line up with the sources in order.
    keys.push_back(ticket->object_key);
  }
  return keys;
}

// Keeps `shareId` and `urls` and drops everything else. Each entry of `urls` is checked first,
// then the array is passed on unchanged.
Result<Json> read_share_answer(std::string_view body) {
  QY_TRY(value, parse_json(body));
  if (!value.is_object()) return fail(json::invalid_type(value, "struct CloudflaredPublicImageUrls"));
  QY_TRY(share_id, json::field<std::string>(value, "shareId", json::to_string));
  const Json* urls = json::find(value, "urls");
  if (!urls) return fail("missing field `urls`");
  if (!urls->is_array()) return fail(json::invalid_type(*urls, "a sequence"));
  for (const Json& u : *urls) QY_CHECK(json::to_string(u));
  Json out = Json::object();
  out["shareId"] = share_id;
  out["urls"] = *urls;
  return out;
}

}  // namespace

// The prefix is 17 bytes long, so the shortest key has 18. The caller must trim first, since
// blanks are not removed here.
bool is_reference_object_key(std::string_view text) {
  if (text.size() < kObjectKeyPrefix.size() + 1 || text.size() > 1024 || !text.starts_with(kObjectKeyPrefix))
    return false;
  // The byte is read as unsigned because a signed `char` would make bytes from 0x80 up negative,
  // hence below 0x20, and refuse every key with non-ASCII letters.
  for (unsigned char c : text)
    if (c == '\\' || c == '?' || c == '#' || c < 0x20 || c == 0x7F) return false;
  // Walks the pieces between slashes, the last one included. "reference-images/a/b.png" passes;
  // "reference-images/a//b.png" and "reference-images/a/" fail on an empty piece, and
  // "reference-images/../b.png" fails on "..".
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The result has one entry per source in the same order, or there is no result at all. Error texts
// count the images from 1.
Result<std::vector<std::string>> resolve_reference_image(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  out.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const size_t n = i + 1;
    std::string_view trimmed = trim_unicode(sources[i]);
    if (trimmed.empty())
      return fail(cloud_error("invalid_request",
                              fmt::format("reference image {} could not be read: {}", n, "empty image source")));
    // Tested before the source is resolved, so a relative local path that looks like
    // "reference-images/a.png" is taken as an object key and no file is opened for it.
    if (is_reference_object_key(trimmed)) {
      out.emplace_back(trimmed);
      continue;
    }
    auto resolved = media::image_source_to_data_url(trimmed);
    if (!resolved)
      return fail(cloud_error("invalid_request",
                              fmt::format("reference image {} could not be read: {}", n, resolved.error())));
    // Two shapes are accepted. An image data URL must also hold a known signature at its start; a
    // web address is passed on without its content being examined. Anything else, such as
    // "data:text/plain", is refused.
    const std::string& text = *resolved;
    if (text.starts_with("data:image/")) {
      // A passed-on data URL (a local file included) carries whatever bytes it was given.
      if (!data_url_holds_image(*resolved))
        return fail(cloud_error("invalid_request", fmt::format("reference image {} could not be read: {}", n, kNotAnImage)));
    } else if (!text.starts_with("http://") && !text.starts_with("https://")) {
      return fail(cloud_error(
          "invalid_request",
          fmt::format("reference image {} is not a readable local image, HTTP URL, or data URL", n)));
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

// The token is fetched before any file is read, so a missing account is reported ahead of a bad
// image. The share command below does it the other way round.
CommandReply upload_wallet_reference_images(AppContext& app, const std::vector<std::string>& sources) {
  if (sources.empty()) return fail("没有需要上传的参考图");
  QY_TRY(token, account_token(app));
  return upload_wallet_job(app, sources, token);
}

CommandReply create_oss_public_image_urls(AppContext& app, const std::vector<std::string>& sources) {
  if (sources.empty()) return fail("没有需要上传到 OSS 的本地参考图");
  Json images = Json::array();
  for (size_t n = 0; n < sources.size() && n < kMaxShareImages; ++n) {
    QY_TRY(file, read_reference_image_file(sources[n], "OSS 参考图桥接仅支持图片"));
    SortedJson item;  // written as a sorted object: data, filename, mime
    // Counts from 0, so the first image is "reference-0.png" here but "reference-1.png" in the
    // wallet upload.
    item["filename"] = fmt::format("reference-{}.{}", n, file.extension);
    item["mime"] = file.mime;
    item["data"] = encode_base64(file.bytes);
    images.push_back(sorted(item));
  }
  // Asked for only once all images are read and encoded, so an unusable source is reported even
  // when there is no account.
  QY_TRY(token, account_token(app));
  Json body = Json::object();
  body["images"] = std::move(images);
  auto answer = send_cloud_raw(app.config<CloudConfig>().api_base_url, "POST", "/v1/ai/reference-images", 120,
                               token, dump_json(body));
  if (!answer) {
    const CloudTransportFailure& e = answer.error();
    if (e.kind == CloudTransportFailure::Kind::Builder)
      return fail(fmt::format("OSS 参考图连接初始化失败：{}", e.detail));
    // A failure while reading the answer is passed on with its own detail and no prefix, unlike
    // the other two kinds.
    if (e.kind == CloudTransportFailure::Kind::Body) return fail(e.detail);
    return fail(fmt::format("OSS 参考图上传失败：{}", e.detail));
  }
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("OSS 参考图上传失败（{}）：{}", answer->status, answer->body));
  auto share = read_share_answer(answer->body);
  if (!share) return fail(share.error().with_prefix("OSS 参考图响应无效："));
  return std::move(*share);
}

CommandReply delete_oss_public_image_urls(AppContext& app, const std::string& share_id) {
  // An empty id would address the whole collection route.
  bool ok = !share_id.empty();
  // Letters, digits and "-" only: a "/" or "?" in the id would change the route that the DELETE
  // request names.
  for (char c : share_id)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return fail("OSS 临时分享 ID 无效");
  QY_TRY(token, account_token(app));
  auto answer = send_cloud_raw(app.config<CloudConfig>().api_base_url, "DELETE",
                               "/v1/ai/reference-images/" + share_id, 30, token, std::nullopt);
  if (!answer) {
    const CloudTransportFailure& e = answer.error();
    if (e.kind == CloudTransportFailure::Kind::Builder) return fail(e.detail);
    return fail(fmt::format("OSS 临时参考图清理失败：{}", e.detail));
  }
  if (answer->status < 200 || answer->status > 299)
    return fail(fmt::format("OSS 临时参考图清理失败（{}）", answer->status));
  // Success is a null reply; the answer's body is not looked at.
  return Json(nullptr);
}

}  // namespace quillory::cloud
