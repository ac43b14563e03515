/*
 * Turns a data URL, local path or web address into image bytes fit to send as a reference. Sources
 * are read or fetched under kReferenceReadCap, then normalize_reference_image either passes them
 * through or decodes them and runs a JPEG ladder aimed at kReferenceImageCap. Two sibling entry
 * points give a data URL or a file with its extension, and accept a different set of sources.
 * Decoding goes by leading bytes, while the choice to pass data through goes by MIME type.
 */
#include "media/reference_images.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/media_types.h"
#include "media/vips_support.h"
#include "net/http_client.h"
#include "net/network_error.h"
#include "support/base64.h"
#include "support/mime_types.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
using vips::VImage;

namespace {

// Both ladders must descend. The edge is the outer loop, so all five qualities are tried at one
// size before the picture shrinks, for at most 7 * 5 = 35 encodings.
constexpr std::array<int, 7> kEdgeLadder = {4096, 3072, 2560, 2048, 1600, 1280, 1024};
constexpr std::array<int, 5> kQualityLadder = {92, 86, 80, 72, 64};
// The decoder's default budget for one decoded image.
constexpr uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// The whole file, unless it is larger than the reference cap (checked before reading).
Result<std::string> read_capped(const std::string& path) {
  struct stat st {};
  // A file of exactly the cap is accepted. A failed stat is not reported here, because read_file
  // then meets the same path and returns the error.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kReferenceReadCap)
    return fail("文件大于 64 MiB，不能作为参考图");
  return read_file(path);
}

bool has_prefix(std::string_view bytes, std::string_view magic) {
  return bytes.starts_with(magic);
}

// Formats are known by their leading bytes only; the MIME text never decides.
enum class Sniffed { Unknown, Png, Jpeg, Gif, Webp, Tiff, Hdr, Magick };

// The signatures are string views because some contain NUL bytes; as plain C strings they would
// end early and match too much.
Sniffed sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (has_prefix(b, "\x89PNG\r\n\x1a\n"sv)) return Sniffed::Png;
  if (has_prefix(b, "\xFF\xD8\xFF"sv)) return Sniffed::Jpeg;
  if (has_prefix(b, "GIF87a"sv) || has_prefix(b, "GIF89a"sv)) return Sniffed::Gif;
  // RIFF also wraps WAV and AVI, so the form type at offset 8, after the four size bytes, has to
  // be checked too.
  if (b.size() >= 12 && has_prefix(b, "RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return Sniffed::Webp;
  if (has_prefix(b, "II*\0"sv) || has_prefix(b, "MM\0*"sv)) return Sniffed::Tiff;
  if (has_prefix(b, "#?RADIANCE"sv) || has_prefix(b, "#?RGBE"sv)) return Sniffed::Hdr;
  // Decoded through ImageMagick, but only for these signatures: it would read SVG and text too.
  if (has_prefix(b, "BM"sv) || has_prefix(b, "\0\0\1\0"sv) || has_prefix(b, "DDS "sv) ||
      has_prefix(b, "\x76\x2f\x31\x01"sv)) {
    return Sniffed::Magick;
  }
  // The Netpbm family, "P1" to "P7". Requiring whitespace after the digit keeps ordinary text that
  // starts with "P2" from matching.
  if (b.size() >= 3 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7' &&
      (b[2] == '\n' || b[2] == ' ' || b[2] == '\r' || b[2] == '\t')) {
    return Sniffed::Magick;
  }
  return Sniffed::Unknown;
}

// Decodes by content; GIF gives its first frame. Errors carry the library's text.
Result<VImage> decode_image(std::string_view bytes) {
  ensure_vips();
  Sniffed kind = sniff(bytes);
  if (kind == Sniffed::Unknown) return fail("The image format could not be determined");
  try {
    VImage img;
    if (kind == Sniffed::Magick) {
      VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
      // Drops this function's reference to the blob on every way out, including when the load
      // throws.
      std::unique_ptr<VipsBlob, void (*)(VipsBlob*)> hold(blob,
                                                          [](VipsBlob* b) { vips_area_unref(VIPS_AREA(b)); });
      img = VImage::magickload_buffer(blob);
    } else {
      img = VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    }
    // Counts four bytes a pixel whatever the real band count, in 64 bits so that the product of
    // two large sides does not wrap. 16384 by 8192 is exactly 512 MiB and passes; one more row
    // fails. It has to come before copy_memory, which allocates the pixels.
    uint64_t decoded = uint64_t(img.width()) * uint64_t(img.height()) * 4;
    if (decoded > kMaxDecodedBytes) return fail("Image size exceeds limit");
    // Force the whole decode here so that a truncated file fails now, not while encoding.
    img = img.copy_memory();
    return img;
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }
}

// Brings one to four bands to exactly four, which the pixel loop in compress_reference_jpeg relies
// on when it steps by 4. Grey becomes three equal bands and then falls through to the opaque alpha
// step; grey with alpha goes straight to four.
VImage to_rgba8(VImage img) {
  img = to_srgb8(img);
  if (img.bands() == 1) img = VImage::bandjoin(std::vector<VImage>{img, img, img});
  if (img.bands() == 2) {
    VImage grey = img.extract_band(0);
    img = VImage::bandjoin(std::vector<VImage>{grey, grey, grey, img.extract_band(1)});
  }
  if (img.bands() == 3) img = img.bandjoin_const({255});
  return img;
}

// Takes ownership of a buffer that libvips allocated, so the caller must not use or free it
// afterwards.
std::string blob_to_string(void* buf, size_t len) {
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

std::string lower(std::string_view s) {
  return to_lower_ascii(s);
}

// The JPEG ladder over one decoded image.
Result<ReferenceImage> jpeg_ladder(const VImage& decoded) {
  // Keeps the divisions below away from zero.
  const int width = std::max(decoded.width(), 1);
  const int height = std::max(decoded.height(), 1);
  const int longest = std::max(width, height);
  std::optional<std::string> best;
  int prev_w = -1, prev_h = -1;
  for (size_t i = 0; i < kEdgeLadder.size(); ++i) {
    const int edge = kEdgeLadder[i];
    VImage scaled = decoded;
    if (longest > edge) {
      // The smaller ratio makes both sides fit. 6000 by 3000 at edge 4096 gives min(0.683, 1.365),
      // hence 4096 by 2048. A 10000 by 1 strip would round to height 0, so each side is held to at
      // least 1.
      double ratio = std::min(double(edge) / width, double(edge) / height);
      int w = std::max(1, static_cast<int>(std::lround(width * ratio)));
      int h = std::max(1, static_cast<int>(std::lround(height * ratio)));
      try {
        // Each rung starts from the decoded image, not from the previous rung, so resampling
        // losses do not add up. The separate vertical scale lets each side reach its own rounded
        // target.
        scaled = decoded.resize(
            double(w) / width,
            VImage::option()->set("vscale", double(h) / height)->set("kernel", VIPS_KERNEL_LANCZOS3));
        // The resize can round differently from the target; this brings it to exactly w by h,
        // repeating edge pixels where it came out short.
        if (scaled.width() != w || scaled.height() != h) {
          scaled = scaled.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
        }
      } catch (const vips::VError& e) {
        return fail(fmt::format("参考图格式转换失败：{}", vips_error_text(e)));
      }
    }
    // An image smaller than several edges would be encoded again with the same results. 1500 by
    // 1000 runs at 4096, skips 3072 to 1600 and resumes at 1280.
    if (i > 0 && scaled.width() == prev_w && scaled.height() == prev_h) continue;
    prev_w = scaled.width();
    prev_h = scaled.height();
    for (int quality : kQualityLadder) {
      QY_TRY(jpeg, compress_reference_jpeg(scaled, quality));
      if (jpeg.size() <= kReferenceImageCap) return ReferenceImage{std::move(jpeg), "image/jpeg"};
      // Remembers the smallest attempt. If no rung fits, that one is returned, so a caller can
      // receive more than kReferenceImageCap.
      if (!best || jpeg.size() < best->size()) best = std::move(jpeg);
    }
  }
  if (!best) return fail("参考图压缩没有生成可用文件");
  return ReferenceImage{std::move(*best), "image/jpeg"};
}

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, encode_base64(bytes));
}

// One body for both JSON types. The first of the item's "name", the item's "content" and the
// node's "id" that is a string wins, even when blank; a blank winner leads to the default stem and
// the search does not go on.
template <class J>
std::string workflow_reference_file_name_of(const J& node, const J& item, std::string_view url) {
  constexpr std::string_view kDefaultStem = "workflow-reference";
  auto text_of = [](const J& obj, const char* key) -> std::optional<std::string> {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
  };
  std::optional<std::string> source = text_of(item, "name");
  if (!source) source = text_of(item, "content");
  if (!source) source = text_of(node, "id");

  std::string stem(kDefaultStem);
  if (source && !trim(*source).empty()) {
    std::string safe = sanitize_file_name(*source);
    size_t dot = safe.rfind('.');
    // Removes only the last extension and keeps a name whose only dot is the first character.
    // "cat.final.jpg" becomes "cat.final", and with a WebP data URL the result is
    // "cat.final.webp".
    std::string cut = dot != std::string::npos && dot != 0 ? safe.substr(0, dot) : safe;
    if (trim(cut).empty() || cut == "." || cut == "..") cut = std::string(kDefaultStem);
    // Cutting the extension can expose an ending that the first pass did not see as one, so the
    // stem is sanitized again.
    stem = sanitize_file_name(cut);
  }

  // Stays "png" for web addresses and for image subtypes not listed below.
  std::string ext = "png";
  std::string_view trimmed = trim(url);
  constexpr std::string_view kPrefix = "data:image/";
  if (trimmed.size() > kPrefix.size() - 1 && trimmed.starts_with(kPrefix)) {
    std::string_view rest = trimmed.substr(kPrefix.size());
    std::string subtype = lower(rest.substr(0, rest.find(';')));
    if (subtype == "jpg" || subtype == "jpeg")
      ext = "jpg";
    else if (subtype == "gif")
      ext = "gif";
    else if (subtype == "bmp" || subtype == "x-ms-bmp")
      ext = "bmp";
    else if (subtype == "webp")
      ext = "webp";
    else if (subtype == "svg+xml")
      ext = "svg";
  }
  return stem + "." + ext;
}

std::string mime_for_guessed_extension(std::string_view url) {
  auto ext = media_extension_from_url(url);
  std::string_view mime = ext ? media_mime_for_extension(to_lower_ascii(*ext)) : std::string_view{};
  // The address lookup also accepts video extensions; those have no image type and fall back to
  // PNG.
  return mime.starts_with("image/") ? std::string(mime) : "image/png";
}

bool printable_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    // Bytes from 0x80 up would be negative in a signed char, so the comparison is made unsigned.
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

}  // namespace

// The returned function holds a reference to the client, so the client must outlive it.
ReferenceFetcher reference_fetcher(const net::HttpClient& client) {
  return [&client](const std::string& url) -> Result<FetchedReference> {
    FetchedReference out;
    // Streamed so that a body over the cap ends the transfer instead of filling the memory.
    auto on_head = [&out](const net::HttpResponseHead& head) {
      // Kept as soon as the head arrives, so that a body failing later can still be reported with
      // its status and type.
      out.status = head.status;
      out.content_type = head.header("content-type");
      return true;
    };
    auto on_chunk = [&out](std::string_view piece) -> std::expected<void, net::ChunkFailure> {
      // Tested before appending, so the stored body never passes the cap.
      if (out.body.size() + piece.size() > kReferenceReadCap)
        return std::unexpected(net::ChunkFailure{"参考图下载超过 64 MiB 上限"});
      out.body.append(piece);
      return {};
    };
    auto answer = client.send_streaming(net::HttpRequest::get(url).header("accept", "image/*,*/*"), on_head,
                                        on_chunk);
    if (!answer) {
      const net::NetworkError& e = answer.error();
      // Failures outside the body are errors. Body and decode failures instead return a value with
      // body_error set, which lets load_reference_image judge the HTTP status first.
      if (e.kind != net::NetworkErrorKind::Body && e.kind != net::NetworkErrorKind::Decode) {
        return fail(net::network_failure(e, net::client_error_text(e)));
      }
      // The head came in; the body did not.
      FetchedReference partial;
      // Prefers the status in the error, then the one seen in the head, and assumes 200 if neither
      // is set.
      partial.status = e.status != 0 ? e.status : (out.status != 0 ? out.status : 200);
      partial.reason = std::string(net::http_reason_phrase(partial.status));
      partial.content_type = out.content_type;
      partial.body_error = net::client_error_text(e);
      return partial;
    }
    out.status = answer->status;
    out.reason = std::string(net::http_reason_phrase(answer->status));
    out.content_type = answer->header("content-type");
    return out;
  };
}

bool has_image_signature(std::string_view bytes) {
  return sniff(bytes) != Sniffed::Unknown;
}

// Includes GIF, unlike the list in normalize_reference_image: a data URL may keep a GIF whole,
// while a reference upload turns it into a JPEG of its first frame.
bool is_passthrough_image_mime(std::string_view mime) {
  const std::string m = lower(mime);
  return m == "image/png" || m == "image/jpg" || m == "image/jpeg" || m == "image/webp" || m == "image/gif";
}

Result<ReferenceImage> parse_image_data_url(std::string_view text) {
  std::string_view t = trim(text);
  auto split = split_data_url(t);
  if (!split) return fail("参考图不是 data URL");
  std::string_view header = split->header;
  if (header.size() < 11 || !header.starts_with("data:image/")) return fail("参考图不是图片 data URL");
  // Skips "data:", so "data:image/png;base64" yields "image/png". The letter case is kept, and
  // callers that compare the type lower it themselves.
  std::string_view rest = header.substr(5);
  std::string mime(rest.substr(0, rest.find(';')));
  auto bytes = decode_base64_strict(split->payload);
  if (!bytes) return fail(bytes.error().with_prefix("参考图 Base64 解析失败："));
  return ReferenceImage{std::move(*bytes), std::move(mime)};
}

Result<std::string> compress_reference_jpeg(const VImage& image, int quality) {
  if (quality < 1 || quality > 100) {
    return fail(fmt::format("参考图 JPEG 压缩失败：JPEG quality {} is outside 1 to 100", quality));
  }
  try {
    VImage rgba = to_rgba8(image);
    const int w = rgba.width();
    const int h = rgba.height();
    size_t len = 0;
    // libvips hands over a GLib allocation, so it is released with g_free and not delete.
    std::unique_ptr<uint8_t, decltype(&g_free)> px(static_cast<uint8_t*>(rgba.write_to_memory(&len)), g_free);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    const uint8_t* src = px.get();
    for (size_t i = 0, n = size_t(w) * h; i < n; ++i, src += 4) {
      // JPEG has no alpha, so each pixel is blended onto white. Adding 127 rounds the division:
      // black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127, alpha 255 leaves the colour
      // unchanged and alpha 0 gives 255.
      uint32_t a = src[3];
      for (int c = 0; c < 3; ++c)
        rgb[i * 3 + c] = static_cast<uint8_t>((src[c] * a + 255 * (255 - a) + 127) / 255);
    }
    // This image borrows the rgb vector without copying it, so encoding must finish before the
    // vector leaves scope.
    VImage flat = VImage::new_from_memory(rgb.data(), rgb.size(), w, h, 3, VIPS_FORMAT_UCHAR)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return encode_jpeg(flat, quality);
  } catch (const vips::VError& e) {
    return fail(fmt::format("参考图 JPEG 压缩失败：{}", vips_error_text(e)));
  }
}

Result<ReferenceImage> normalize_reference_image(std::string bytes, std::string mime) {
  const std::string m = lower(mime);
  // GIF is missing on purpose of the flow below: even a small one is decoded and becomes a JPEG. A
  // listed type within the cap is returned with its bytes and MIME text unchanged.
  bool upload_passthrough = m == "image/png" || m == "image/jpg" || m == "image/jpeg" || m == "image/webp";
  if (upload_passthrough && bytes.size() <= kReferenceImageCap)
    return ReferenceImage{std::move(bytes), std::move(mime)};
  auto decoded = decode_image(bytes);
  if (!decoded) return fail(decoded.error().with_prefix("参考图格式转换失败："));
  // The decoded image is a separate memory copy, so the encoded bytes can be released before the
  // ladder allocates its own buffers.
  bytes.clear();
  bytes.shrink_to_fit();
  return jpeg_ladder(*decoded);
}

Result<std::string> reencode_image_as_png_data_url(std::string_view bytes) {
  auto decoded = decode_image(bytes);
  if (!decoded) return fail(decoded.error().with_prefix("参考图格式转换失败："));
  try {
    VImage rgba = to_rgba8(*decoded);
    void* buf = nullptr;
    size_t len = 0;
    rgba.write_to_buffer(".png", &buf, &len, VImage::option()->set("strip", true));
    return data_url("image/png", blob_to_string(buf, len));
  } catch (const vips::VError& e) {
    return fail(fmt::format("参考图 PNG 编码失败：{}", vips_error_text(e)));
  }
}

// Tries the forms in a fixed order: data URL, local file address, web address, then plain path.
// Every branch that obtains bytes ends in normalize_reference_image.
Result<ReferenceImage> load_reference_image(const ReferenceFetcher& fetch, std::string_view source) {
  std::string_view t = trim(source);
  if (t.size() >= 11 && t.starts_with("data:image/")) {
    QY_TRY(image, parse_image_data_url(t));
    return normalize_reference_image(std::move(image.bytes), std::move(image.mime));
  }
  if (auto path = local_path_from_url(t)) {
    if (!is_regular_file_followed(*path)) return fail("参考图本地文件不存在");
    auto bytes = read_capped(*path);
    if (!bytes) return fail(bytes.error().with_prefix("读取参考图失败："));
    return normalize_reference_image(std::move(*bytes), mime_for_path(*path));
  }
  if (t.size() > 6 && (t.starts_with("http://") || t.starts_with("https://"))) {
    if (!fetch) return fail("下载参考图失败：no HTTP client for web addresses");
    auto answer = fetch(std::string(t));
    if (!answer) return fail(answer.error().with_prefix("下载参考图失败："));
    // Comes before the body_error check, so a 404 whose body also broke off is reported as a 404.
    if (answer->status < 200 || answer->status > 299) {
      return fail(fmt::format("下载参考图失败，HTTP {} {}", answer->status, answer->reason));
    }
    std::string mime;
    if (answer->content_type && printable_header(*answer->content_type)) {
      std::string_view ct = *answer->content_type;
      // Drops parameters: "image/webp; q=1" becomes "image/webp". A missing, unprintable or
      // non-image type leaves mime empty, and the address's extension decides instead.
      std::string_view essence = ct.substr(0, ct.find(';'));
      if (essence.size() >= 6 && essence.starts_with("image/")) mime = std::string(essence);
    }
    if (mime.empty()) mime = mime_for_guessed_extension(t);
    if (answer->body_error) return fail(fmt::format("读取参考图失败：{}", *answer->body_error));
    return normalize_reference_image(std::move(answer->body), std::move(mime));
  }
  std::string plain(t);
  if (!plain.empty() && is_regular_file_followed(plain)) {
    auto bytes = read_capped(plain);
    if (!bytes) return fail(bytes.error().with_prefix("读取参考图失败："));
    return normalize_reference_image(std::move(*bytes), mime_for_path(plain));
  }
  return fail("参考图必须是公网 URL、data URL 或本地图片路径");
}

Result<std::string> image_source_to_data_url(std::string_view source) {
  std::string_view t = trim(source);
  if (t.empty()) return fail("empty image source");
  if (t.size() >= 11 && t.starts_with("data:image/")) {
    QY_TRY(image, parse_image_data_url(t));
    // The payload was decoded only to prove that it is valid Base64; the trimmed text itself is
    // returned, with no second encoding.
    if (is_passthrough_image_mime(image.mime)) return std::string(t);
    return reencode_image_as_png_data_url(image.bytes);
  }
  std::string path;
  if (auto local = local_path_from_url(t)) {
    if (!is_regular_file_followed(*local)) return fail("local image source does not exist or is not a file");
    path = std::move(*local);
  } else {
    if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
    // Text that names no file is handed back unchanged, as web addresses are, so this function
    // downloads nothing and success does not imply a data URL.
    if (!is_regular_file_followed(std::string(t))) return std::string(t);
    path = std::string(t);
  }
  QY_TRY(bytes, read_capped(path));
  std::string mime = mime_for_path(path);
  // Files of these types are wrapped whole, limited only by the read cap; other types are
  // re-encoded as PNG.
  if (is_passthrough_image_mime(mime)) return data_url(mime, bytes);
  return reencode_image_as_png_data_url(bytes);
}

// Images go through the same normalization as other references, while videos keep their bytes and
// type. Web addresses are not fetched.
Result<ReferenceFile> read_reference_file(std::string_view source) {
  std::string_view t = trim(source);
  if (t.empty()) return fail("R2 参考文件为空");
  if (t.size() >= 11 && (t.starts_with("data:image/") || t.starts_with("data:video/"))) {
    QY_TRY(parts, parse_data_url(t));
    ReferenceFile file{std::move(parts.bytes), std::move(parts.mime), ""};
    if (file.mime.size() > 5 && file.mime.starts_with("image/")) {
      QY_TRY(image, normalize_reference_image(std::move(file.bytes), std::move(file.mime)));
      file.bytes = std::move(image.bytes);
      file.mime = std::move(image.mime);
    }
    // Looked up after normalization, which may have changed the type to JPEG.
    file.extension = media_extension_for_mime(file.mime).value_or("png");
    return file;
  }
  std::string path = local_path_from_url(t).value_or(std::string(t));
  if (!is_regular_file_followed(path)) return fail("R2 参考文件需要本地图片、视频或 data URL");
  auto bytes = read_capped(path);
  if (!bytes) return fail(bytes.error().with_prefix("读取 R2 参考文件失败："));
  ReferenceFile file{std::move(*bytes), mime_for_path(path), ""};
  std::string own = file_extension(path);
  // Settled before the MIME text is moved away. It serves only when the final type has no known
  // extension, so a large "photo.png" that was converted takes its extension from image/jpeg.
  std::string first = !own.empty() && is_known_media_extension(own)
                          ? own
                          : media_extension_for_mime(file.mime).value_or("png");
  if (file.mime.starts_with("image/")) {
    QY_TRY(image, normalize_reference_image(std::move(file.bytes), std::move(file.mime)));
    file.bytes = std::move(image.bytes);
    file.mime = std::move(image.mime);
  }
  file.extension = media_extension_for_mime(file.mime).value_or(first);
  return file;
}

std::string workflow_reference_file_name(const Json& node, const Json& item, std::string_view data_url) {
  return workflow_reference_file_name_of(node, item, data_url);
}

std::string workflow_reference_file_name(const SortedJson& node, const SortedJson& item,
                                         std::string_view data_url) {
  return workflow_reference_file_name_of(node, item, data_url);
}

}  // namespace quillory::media
