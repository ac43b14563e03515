/*
 * Turns an image given as a data URL or local path into a file in the cache directory that is
 * small enough for a model request. Bytes are loaded under a size limit and decoded with libvips;
 * then they are either kept unchanged or encoded again at falling sizes and, for JPEG, falling
 * qualities. The result is named by its hash and written only if that name is not there yet. The
 * cache directory is the only state that outlives a call, and each call that gets as far as
 * storing an image first removes old entries from it.
 */
#include "chat/vision/vision_images.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <cstring>
#include <optional>
#include <vips/vips8>

#include "media/file_names.h"
#include "media/media_types.h"
#include "media/reference_images.h"
#include "media/vips_support.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::chat_vision {
namespace {

using vips::VImage;
namespace fs = std::filesystem;

// Must stay in falling order: reencode returns the first result that meets the target, so larger
// sizes are preferred, and vision_ladder finds duplicates only by comparing neighbours.
constexpr int kLadder[] = {1600, 1400, 1200, 1024, 800, 640};
// All of these are tried at one size before the next smaller size, so quality is given up before
// resolution. The worst case is 6 sizes x 5 qualities = 30 JPEG encodings.
constexpr int kQualities[] = {85, 78, 70, 62, 54};

// `mime` has to describe `bytes`, because the extension of the cache file is derived from it.
struct Encoded {
  std::string bytes;
  std::string mime;
  int width = 0;
  int height = 0;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The order of the steps matters. One band (grey) becomes three and then gets its alpha from the
// last step; two bands (grey and alpha) become four directly and keep their own alpha.
VImage to_rgba8(VImage img) {
  img = media::to_srgb8(img);
  if (img.bands() == 1) img = VImage::bandjoin(std::vector<VImage>{img, img, img});
  if (img.bands() == 2) {
    VImage grey = img.extract_band(0);
    img = VImage::bandjoin(std::vector<VImage>{grey, grey, grey, img.extract_band(1)});
  }
  if (img.bands() == 3) img = img.bandjoin_const({255});
  return img;
}

// The format comes from the bytes' signature; the header is read first so that a size past
// the limit is refused before a single pixel is decoded.
Result<VImage> decode(std::string_view bytes) {
  media::ensure_vips();
  if (!vips_foreign_find_load_buffer(bytes.data(), bytes.size())) {
    // The failed lookup leaves its text in libvips' error buffer; without clearing, it would turn
    // up in the message of a later, unrelated failure.
    vips_error_clear();
    return fail("Chat Vision 图片读取失败：the image format could not be determined");
  }
  try {
    // Sequential access: the pixels are decoded once, straight into the copy below (random
    // access decodes the whole image into a buffer of its own first, and the copy doubles it).
    VImage img = VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                         VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    // Widened before multiplying so that large dimensions can't overflow int. At 4 bytes a pixel,
    // 11585 x 11585 still passes (536,848,900 bytes) and 11586 x 11586 is refused.
    const uint64_t decoded = uint64_t(img.width()) * uint64_t(img.height()) * 4;
    if (decoded > kVisionDecodeLimitBytes)
      return fail(
          fmt::format("Chat Vision 图片读取失败：{} x {} pixels exceed the decoding limit of {} bytes",
                      img.width(), img.height(), kVisionDecodeLimitBytes));
    // This is where the pixels are decoded, so damaged data fails here, inside the try. The copy
    // can be read repeatedly, which a sequential source can't and reencode needs, and it no longer
    // refers to `bytes`, which the caller moves away later.
    return img.copy_memory();
  } catch (const vips::VError& e) {
    return fail(fmt::format("Chat Vision 图片读取失败：{}", media::vips_error_text(e)));
  }
}

VImage scaled_to(const VImage& source, VisionSize size) {
  if (size.width == source.width() && size.height == source.height()) return source;
  // The two sides get separate factors because vision_fit rounds each one. For 3000 x 1000 fitted
  // to 1600 x 533 they are 0.53333 and 0.533; a single factor might miss the planned height by a
  // pixel.
  return source.resize(double(size.width) / source.width(),
                       VImage::option()->set("vscale", double(size.height) / source.height())->set("kernel", VIPS_KERNEL_LANCZOS3));
}

// Returns the first encoding within kVisionTargetBytes and remembers the smallest one seen, in
// case none gets there.
Result<Encoded> reencode(const VImage& decoded) {
  try {
    // Opacity is judged by the lowest alpha value, not by whether an alpha band exists. A minimum
    // of 252 still goes to JPEG, while a single pixel at 249 sends the picture to PNG.
    const bool opaque = to_rgba8(decoded).extract_band(3).min() >= 250;
    std::optional<Encoded> smallest;
    auto remember = [&](Encoded e) {
      if (!smallest || e.bytes.size() < smallest->bytes.size()) smallest = std::move(e);
    };
    for (const VisionSize size : vision_ladder(decoded.width(), decoded.height())) {
      // Each size is scaled from the full decoded picture, not from the previous step, so
      // resampling losses don't add up.
      VImage scaled = scaled_to(decoded, size);
      const int last_w = size.width;
      const int last_h = size.height;
      if (opaque) {
        for (int quality : kQualities) {
          QY_TRY(jpeg, media::compress_reference_jpeg(scaled, quality));
          Encoded e{std::move(jpeg), "image/jpeg", last_w, last_h};
          if (e.bytes.size() <= kVisionTargetBytes) return e;
          remember(std::move(e));
        }
      } else {
        // PNG is lossless and has no quality to lower, so there is one attempt per size and only
        // the shrinking dimensions reduce the bytes.
        std::string png;
        try {
          VipsBlob* blob = to_rgba8(scaled).pngsave_buffer(VImage::option()
                                                               ->set("compression", 9)
                                                               ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)
                                                               ->set("strip", true));
          size_t len = 0;
          const void* data = vips_blob_get(blob, &len);
          // `data` points into the blob, so the bytes are copied out before the reference is
          // dropped.
          png.assign(static_cast<const char*>(data), len);
          vips_area_unref(VIPS_AREA(blob));
        } catch (const vips::VError& e) {
          return fail(fmt::format("Chat Vision PNG 压缩失败：{}", media::vips_error_text(e)));
        }
        Encoded e{std::move(png), "image/png", last_w, last_h};
        if (e.bytes.size() <= kVisionTargetBytes) return e;
        remember(std::move(e));
      }
    }
    // Reached when no attempt met the target. The smallest is still accepted up to the hard limit:
    // 2,000,000 bytes pass, 3,145,729 don't.
    if (!smallest || smallest->bytes.size() > kVisionHardLimitBytes)
      return fail("Chat Vision 图片压缩后仍超过 3 MB，已停止加入模型请求");
    return std::move(*smallest);
  } catch (const vips::VError& e) {
    return fail(fmt::format("Chat Vision 图片读取失败：{}", media::vips_error_text(e)));
  }
}

// The whole file, unless it is larger than the decoder may allocate: that is refused from its
// size, before a byte is read (a file of gigabytes would take the memory and the time first).
Result<std::string> read_within_decode_limit(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("读取 Chat Vision 图片失败：{}", std::strerror(errno)));
  // Closes the descriptor on every way out of the function, including the early returns inside the
  // read loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fmt::format("读取 Chat Vision 图片失败：{}", std::strerror(errno)));
  const auto too_large = [](uint64_t size) {
    return fail(
        fmt::format("Chat Vision 图片读取失败：the file's {} bytes exceed the decoding limit of {} bytes",
                    size, kVisionDecodeLimitBytes));
  };
  if (uint64_t(st.st_size) > kVisionDecodeLimitBytes) return too_large(uint64_t(st.st_size));
  std::string bytes;
  bytes.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; it is simply repeated.
      if (errno == EINTR) continue;
      return fail(fmt::format("读取 Chat Vision 图片失败：{}", std::strerror(errno)));
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + size_t(n) > kVisionDecodeLimitBytes) return too_large(bytes.size() + size_t(n));
    bytes.append(buf, size_t(n));
  }
  return bytes;
}

// Files whose own modification time is more than a day old go; failures are ignored.
void sweep(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const fs::directory_entry& entry : it) {
    std::error_code e;
    if (!fs::is_regular_file(entry.path(), e)) continue;
    struct stat st {};
    // lstat reads the time of a symbolic link itself, whereas is_regular_file above follows it. An
    // old link is therefore removed by its own age, and its target stays.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const int64_t age_ns =
        (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_mtim.tv_nsec);
    // An entry of exactly 86,400 seconds stays, as does one dated in the future, whose age is
    // negative.
    if (age_ns > kVisionCacheMaxAgeSecs * 1'000'000'000) fs::remove(entry.path(), e);
  }
}

}  // namespace

VisionSize vision_fit(int width, int height, int side) {
  if (std::max(width, height) <= side) return {width, height};
  const double factor = double(side) / std::max(width, height);
  // 3000 x 2000 fitted to 1600 gives 1600 x 1067. The lower bound matters for thin strips: 10000 x
  // 2 fitted to 640 would round to a height of 0.
  return {std::max(1, int(std::lround(width * factor))), std::max(1, int(std::lround(height * factor)))};
}

std::vector<VisionSize> vision_ladder(int width, int height) {
  std::vector<VisionSize> out;
  // A 1000 x 500 source fits the first four steps unchanged, so the result is 1000 x 500, 800 x
  // 400 and 640 x 320.
  for (int side : kLadder) {
    const VisionSize size = vision_fit(width, height, side);
    // A step of the size before it would only encode the same pixels again.
    if (!out.empty() && out.back() == size) continue;
    out.push_back(size);
  }
  return out;
}

Json chat_vision_image_json(const ChatVisionImage& image) {
  Json out = Json::object();
  out["path"] = image.path;
  out["mimeType"] = image.mime_type;
  out["byteLength"] = image.byte_length;
  out["width"] = image.width;
  out["height"] = image.height;
  return out;
}

Result<ChatVisionImage> prepare_chat_vision_image(const fs::path& data_dir, std::string_view source) {
  const std::string_view text = trim_unicode(source);
  if (text.empty()) return fail("Chat Vision 图片路径为空");
  std::string bytes;
  std::string mime;
  if (text.size() > 10 && text.starts_with("data:image/")) {
    QY_TRY(image, media::parse_image_data_url(text));
    bytes = std::move(image.bytes);
    mime = std::move(image.mime);
  } else {
    // Text that local_path_from_url doesn't recognise is taken as a path as it stands.
    const std::string path = media::local_path_from_url(text).value_or(std::string(text));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail("Chat Vision 本地图片不存在");
    QY_TRY(read, read_within_decode_limit(path));
    bytes = std::move(read);
    mime = media::mime_for_path(path);
  }
  // Decoded even if the original bytes end up being kept: this refuses unreadable images and
  // supplies the width and height.
  QY_TRY(decoded, decode(bytes));
  Encoded result;
  const std::string lower = to_lower_ascii(mime);
  // All three conditions must hold. A 1600 x 900 PNG of exactly 2,097,152 bytes is kept; one 1601
  // pixels wide, or a small image of another type such as GIF, is encoded again.
  if (std::max(decoded.width(), decoded.height()) <= kVisionKeepSide && bytes.size() <= kVisionKeepBytes &&
      (lower == "image/jpeg" || lower == "image/jpg" || lower == "image/png" || lower == "image/webp")) {
    result = Encoded{std::move(bytes), mime, decoded.width(), decoded.height()};
  } else {
    QY_TRY(encoded, reencode(decoded));
    result = std::move(encoded);
  }

  const fs::path dir = data_dir / "chat-vision-cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建 Chat Vision 缓存失败：{}", ec.message()));
  // Runs before the lookup below, so an expired entry for this same image is removed and then
  // written anew. A cache hit doesn't renew the file's time.
  sweep(dir);
  // 24 hex digits are 96 bits of the hash. Equal bytes of equal type lead to the same name, so
  // attaching an image twice stores it once.
  const fs::path file = dir / fmt::format("vision-{}.{}", sha256_hex(result.bytes).substr(0, 24),
                                          media::image_ext_for_mime(result.mime));
  if (!fs::is_regular_file(file, ec)) {
    if (Status written = write_file_atomic(file, result.bytes); !written)
      return fail(fmt::format("写入 Chat Vision 缓存失败：{}", written.error().text()));
  }
  return ChatVisionImage{sanitize_utf8(file.string()), result.mime, result.bytes.size(),
                         uint32_t(result.width), uint32_t(result.height)};
}

}  // namespace quillory::chat_vision
