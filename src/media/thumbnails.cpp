/*
 * Renders JPEG previews of local images with libvips, either as whole-image thumbnails kept on
 * disk or as cropped regions returned in memory. Both routes pick a decoder from the file
 * extension, work out the output size from the image header, let JPEG decode at a reduced size
 * where that leaves enough pixels, reduce one axis after the other, convert to 8-bit sRGB, and
 * flatten four-band results over a checkerboard before encoding. The thumbnail route first looks
 * for a readable file named by the source's fingerprint and renders only when there is none.
 * ensure_vips has to run before other libvips work, so both public entry points start with it.
 */
#include "media/thumbnails.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>
#include <vips/vips8>

#include "media/web_image_cache_dir.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/vips_support.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;
using vips::VImage;

namespace {

// Names the rendering (checkerboard composite, second version); other renderings are never read.
constexpr std::string_view kRenderingSuffix = ".alpha-v2.jpg";
constexpr int kJpegQuality = 75;
// A zoomed-in preview shows its pixels large: a higher quality than a card's thumbnail.
constexpr int kRegionJpegQuality = 88;
// libvips refuses reduce factors of 1000 and more; a box shrink takes the rest first.
constexpr double kMaxReduceFactor = 500.0;

// --- decoding -----------------------------------------------------------------------------

enum class Loader { Jpeg, Png, Gif, Webp, Tiff, Ppm, Rad, Exr, Magick };

// The loader picks the decoding call in load; the name only appears in the message of
// check_magick_content.
struct Format {
  Loader loader;
  const char* name;
};

// The decoder follows the file's extension, never its content.
std::optional<Format> format_for_extension(const std::string& ext) {
  // The comparisons are exact, so the extension has to arrive in lower case and without its dot.
  if (ext == "jpg" || ext == "jpeg") return Format{Loader::Jpeg, "JPEG"};
  if (ext == "png") return Format{Loader::Png, "PNG"};
  if (ext == "gif") return Format{Loader::Gif, "GIF"};
  if (ext == "webp") return Format{Loader::Webp, "WebP"};
  if (ext == "tif" || ext == "tiff") return Format{Loader::Tiff, "TIFF"};
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm") return Format{Loader::Ppm, "PNM"};
  if (ext == "hdr") return Format{Loader::Rad, "HDR"};
  if (ext == "exr") return Format{Loader::Exr, "OpenEXR"};
  // The formats from here down share the ImageMagick loader, which is why callers run
  // check_magick_content for them before loading.
  if (ext == "bmp") return Format{Loader::Magick, "BMP"};
  if (ext == "ico") return Format{Loader::Magick, "ICO"};
  if (ext == "tga") return Format{Loader::Magick, "TGA"};
  if (ext == "dds") return Format{Loader::Magick, "DDS"};
  return std::nullopt;
}

// Opens the file without decoding its pixels yet: libvips reads the header now and the rest when a
// result is pulled. Sequential access allows one pass from top to bottom, so code that needs the
// pixels at another shrink has to load again. A truncated file raises an error instead of giving a
// partly filled picture. Failures arrive as vips::VError, so callers need a try block around this.
VImage load(Loader loader, const char* file, int jpeg_shrink = 1) {
  // A libvips call consumes the option object it is given, so each load builds a new one.
  auto opts = [] {
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  };
  switch (loader) {
    case Loader::Jpeg: {
      auto* o = opts();
      if (jpeg_shrink > 1) o->set("shrink", jpeg_shrink);
      return VImage::jpegload(file, o);
    }
    case Loader::Png:
      return VImage::pngload(file, opts());
    case Loader::Gif:
      return VImage::gifload(file, opts());
    case Loader::Webp:
      return VImage::webpload(file, opts());
    case Loader::Tiff:
      return VImage::tiffload(file, opts());
    case Loader::Ppm:
      return VImage::ppmload(file, opts());
    case Loader::Rad:
      return VImage::radload(file, opts());
    case Loader::Exr:
      return VImage::openexrload(file, opts());
    case Loader::Magick:
      return VImage::magickload(file, opts());
  }
  throw vips::VError("unknown image loader");
}

// ImageMagick decodes whatever it recognises, so a file it would read as another known format is
// refused here to keep the extension authoritative.
Status check_magick_content(const char* file, const Format& format) {
  // libvips looks at the content here and names the loader it would choose. A PNG renamed to .bmp
  // yields a PNG loader and is refused below, while a real BMP yields an ImageMagick loader and
  // passes.
  const char* found = vips_foreign_find_load(file);
  if (!found) {
    vips_error_clear();  // formats without a signature (TGA) are left to the decoder
    return {};
  }
  if (std::string_view(found).starts_with("VipsForeignLoadMagick")) return {};
  return fail(fmt::format("Format error decoding {}: the file holds another image format", format.name));
}

// JPEG can decode at 1/2, 1/4 or 1/8 size; keep at least a factor of two for the triangle filter.
int jpeg_shrink_for(uint32_t width, uint32_t height, uint32_t out_w, uint32_t out_h) {
  // The axis that shrinks least decides, so neither side falls below its target. For 4000 x 3000
  // to 512 x 384 the factor is 7.8, which gives shrink 2: the decoder delivers 2000 x 1500 and
  // about 3.9 is left for reduce_axis. A 10000 x 1 strip has a factor of 1 on its height and is
  // decoded in full.
  double factor = std::min(double(width) / out_w, double(height) / out_h);
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

// Brings one axis to exactly `target` pixels and leaves the other alone. The target must be at
// least 1 and no larger than the current size, because the libvips reduce calls refuse factors
// below 1.
VImage reduce_axis(VImage img, bool horizontal, int target) {
  int current = horizontal ? img.width() : img.height();
  if (current == target) return img;
  double factor = double(current) / target;
  if (factor > kMaxReduceFactor) {
    // For 200000 pixels down to 256 the factor is 781.25, so the box is 2; that leaves 100000
    // pixels and a factor of 390.625. The size is read again afterwards because the box shrink has
    // to round to whole pixels.
    int box = static_cast<int>(std::ceil(factor / kMaxReduceFactor));
    img = horizontal ? img.shrinkh(box) : img.shrinkv(box);
    current = horizontal ? img.width() : img.height();
    if (current == target) return img;
    factor = double(current) / target;
  }
  auto opts = VImage::option()->set("kernel", VIPS_KERNEL_LINEAR);
  return horizontal ? img.reduceh(factor, opts) : img.reducev(factor, opts);
}

struct Rendered {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes, scales and encodes in one go without touching the cache. An unknown extension is
// refused before the file is opened.
Result<Rendered> render_thumbnail(const fs::path& source, uint32_t bucket) {
  auto format = format_for_extension(file_extension(source.native()));
  if (!format) {
    std::string ext = file_extension(source.native());
    if (ext.empty()) return fail("The image format could not be determined");
    return fail(fmt::format("The file extension .{} was not recognized as an image format", ext));
  }
  const char* file = source.c_str();
  if (format->loader == Loader::Magick) QY_CHECK(check_magick_content(file, *format));

  // libvips works lazily, so damaged pixel data may only show up when the picture is written out.
  // The try block therefore spans the whole pipeline, not just the load.
  try {
    VImage img = load(format->loader, file);
    uint32_t width = static_cast<uint32_t>(img.width());
    uint32_t height = static_cast<uint32_t>(img.height());
    // The target comes from the full-size header, so loading a JPEG again at a reduced size below
    // does not change it. An image that already fits its bucket skips both the reload and the
    // reduction.
    auto [out_w, out_h] = thumbnail_size(width, height, bucket);
    if (out_w != width || out_h != height) {
      if (format->loader == Loader::Jpeg) {
        int shrink = jpeg_shrink_for(width, height, out_w, out_h);
        if (shrink > 1) img = load(Loader::Jpeg, file, shrink);
      }
      img = reduce_axis(img, false, static_cast<int>(out_h));
      img = reduce_axis(img, true, static_cast<int>(out_w));
    }
    // Converting after the reduction means that only the small picture's pixels go through it. The
    // code below relies on four bands meaning 8-bit RGBA.
    img = to_srgb8(img);

    Rendered out;
    out.width = static_cast<uint32_t>(img.width());
    out.height = static_cast<uint32_t>(img.height());
    if (img.bands() == 4) {
      size_t len = 0;
      // Writing to memory runs the pipeline and returns a buffer that the caller owns and must
      // release with g_free.
      std::unique_ptr<uint8_t, decltype(&g_free)> rgba(static_cast<uint8_t*>(img.write_to_memory(&len)),
                                                       g_free);
      std::vector<uint8_t> rgb(size_t(out.width) * out.height * 3);
      composite_on_checkerboard(rgba.get(), out.width, out.height, rgb.data());
      // libvips does not copy this buffer, so `rgb` has to outlive `flat` and the encoding below.
      // Raw memory carries no colour meaning, so the copy tags the pixels as sRGB.
      VImage flat = VImage::new_from_memory(rgb.data(), rgb.size(), static_cast<int>(out.width),
                                            static_cast<int>(out.height), 3, VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      out.jpeg = encode_jpeg(flat, kJpegQuality);
    } else {
      out.jpeg = encode_jpeg(img, kJpegQuality);
    }
    return out;
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }
}

// Width and height from the JPEG header, or nullopt when it cannot be read.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_dimensions(const fs::path& path) {
  try {
    // No pixels are requested, so only the header is read and a cache hit stays cheap.
    VImage header = VImage::jpegload(path.c_str());
    return std::pair{static_cast<uint32_t>(header.width()), static_cast<uint32_t>(header.height())};
  } catch (const vips::VError&) {
    // The libvips error buffer accumulates text; left in place, this message would turn up in the
    // text of a later, unrelated failure.
    vips_error_clear();
    return std::nullopt;
  }
}

}  // namespace

Json thumbnail_result_json(const ThumbnailFileResult& r) {
  Json out = Json::object();
  out["path"] = r.path;
  out["size"] = r.size;
  out["width"] = r.width;
  out["height"] = r.height;
  out["fingerprint"] = r.fingerprint;
  out["fileSize"] = r.file_size;
  out["modifiedAt"] = r.modified_at;
  out["cacheHit"] = r.cache_hit;
  return out;
}

// Rounds a request up to the next bucket, so 300 gives 512 and 0 gives 256. Anything above 1024
// gives 2048, the one case where the bucket can be smaller than the request.
uint32_t thumbnail_bucket(std::optional<uint32_t> requested) {
  uint32_t s = requested.value_or(512);
  if (s <= 256) return 256;
  if (s <= 512) return 512;
  if (s <= 1024) return 1024;
  return 2048;
}

// Scales in two passes: the first rounds each side on its own, the second takes the smaller of the
// two resulting ratios and applies it to both sides. For 1000 x 333 in bucket 256 the first pass
// gives 256 x 85; 85 / 333 is the smaller ratio, so the result is 255 x 85. The longer side can
// thus end slightly under the bucket.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t width, uint32_t height, uint32_t bucket) {
  float w = static_cast<float>(std::max(width, 1u));
  float h = static_cast<float>(std::max(height, 1u));
  float s = std::min(static_cast<float>(bucket) / std::max(w, h), 1.0f);
  // The floor of 1 matters for thin images: 10000 x 1 in bucket 256 would otherwise round its
  // height to 0.
  auto scaled = [](float v) { return std::max(static_cast<uint32_t>(std::round(v)), 1u); };
  uint32_t tw = scaled(s * w);
  uint32_t th = scaled(s * h);
  if (tw == width && th == height) return {width, height};
  double r = std::min(double(tw) / width, double(th) / height);
  auto fit = [r](uint32_t v) { return std::max(static_cast<uint32_t>(std::round(v * r)), 1u); };
  return {fit(width), fit(height)};
}

void composite_on_checkerboard(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* rgb) {
  for (uint32_t y = 0; y < height; ++y) {
    // Widening to size_t before multiplying keeps the row offset of a very large picture from
    // wrapping at 32 bits.
    const uint8_t* src = rgba + size_t(y) * width * 4;
    uint8_t* dst = rgb + size_t(y) * width * 3;
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      uint32_t a = src[3];
      // The shift by 4 numbers the 16-pixel squares, and the parity of their sum picks the grey:
      // pixel (20, 3) lies in square (1, 0), an odd sum, so it gets 207.
      uint32_t bg = ((x >> 4) + (y >> 4)) % 2 == 0 ? 230 : 207;
      // Expects colour that is not premultiplied by alpha. Adding 127 rounds to nearest: c = 200,
      // a = 128 over 230 gives 54937 / 255 = 215, where plain truncation would give 214.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + bg * (255 - a) + 127) / 255);
    }
  }
}

Result<ThumbnailFileResult> ensure_image_thumbnail_file(const fs::path& data_dir, std::string_view path,
                                                        std::optional<uint32_t> size) {
  ensure_vips();
  uint32_t bucket = thumbnail_bucket(size);
  // The fingerprint names the cached file, so a source that cannot be fingerprinted ends the call
  // before any folder is made.
  QY_TRY(fp, fast_file_fingerprint(path));
  // The fingerprint's path is display text; decoding needs the bytes of the same resolved path.
  fs::path source = local_path_from_url(path).value_or(std::string(path));
  // Links are followed, so the decoder is chosen by the extension of the target and not of the
  // link. If resolving fails, the path is used as given and the render reports what is wrong.
  std::error_code ec;
  fs::path resolved = fs::canonical(source, ec);
  if (ec) resolved = source;

  // The bucket is part of the path, so one source can have a thumbnail at each size; a request for
  // 300 looks under thumbs/512.
  fs::path folder = intake::resolve_web_image_cache_dir(data_dir) / "thumbs" / std::to_string(bucket);
  QY_CHECK(create_dirs(folder));
  fs::path thumb = folder / (fp.fingerprint + std::string(kRenderingSuffix));

  // These fields are the same for a cached and a fresh thumbnail; cache_hit keeps its default of
  // false unless the stored file is accepted below.
  ThumbnailFileResult result;
  result.path = display_path(thumb);
  result.size = bucket;
  result.fingerprint = fp.fingerprint;
  result.file_size = fp.size;
  result.modified_at = fp.modified_at;

  struct stat st {};
  if (::stat(thumb.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto dims = jpeg_dimensions(thumb);
    if (dims && dims->first > 0 && dims->second > 0) {
      result.width = dims->first;
      result.height = dims->second;
      result.cache_hit = true;
      return result;
    }
    ::unlink(thumb.c_str());  // unreadable: made again below
  }

  // No lock is held here, so two calls for the same source may both render it; each then puts a
  // whole file under the same name.
  QY_TRY(rendered, render_thumbnail(resolved, bucket));
  // A temporary sibling renamed over the name: readers never see a partial thumbnail.
  QY_CHECK(write_file_atomic(thumb, rendered.jpeg));
  result.width = rendered.width;
  result.height = rendered.height;
  return result;
}

// Largest sizes a region is rendered at: a window's worth of pixels on a large screen.
constexpr uint32_t kMaxRegionSide = 4096;

// Nothing is cached: each call opens the source and renders the rectangle anew.
Result<ImageRegion> render_image_region(std::string_view path, const RegionRequest& request) {
  ensure_vips();
  fs::path source = local_path_from_url(path).value_or(std::string(path));
  auto format = format_for_extension(file_extension(source.native()));
  if (!format) {
    std::string ext = file_extension(source.native());
    if (ext.empty()) return fail("The image format could not be determined");
    return fail(fmt::format("The file extension .{} was not recognized as an image format", ext));
  }
  // NaN and infinities become -1, which the check below rejects; finite values outside the range
  // are only clamped.
  auto unit = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : -1.0; };
  const double fl = unit(request.left), ft = unit(request.top), fr = unit(request.right), fb = unit(request.bottom);
  // The order is tested after clamping, so a rectangle wholly outside the image is refused too:
  // left 1.2 and right 1.5 both become 1.
  if (fl < 0 || ft < 0 || fr < 0 || fb < 0 || fr <= fl || fb <= ft || request.max_width == 0 ||
      request.max_height == 0)
    return fail(Error::invalid_arguments("invalid image region"));
  const char* file = source.c_str();
  if (format->loader == Loader::Magick) QY_CHECK(check_magick_content(file, *format));

  try {
    VImage header = load(format->loader, file);
    const double image_w = header.width();
    const double image_h = header.height();
    // Whole pixels; a product a hair off a whole number (0.1 * 4000) stays that number.
    constexpr double kSlack = 1e-6;
    // Left and top round down, right and bottom round up, so a partly covered pixel is included.
    // On a width of 1000, 0.25 to 0.2505 becomes 250 to 251. The min and max keep at least one
    // pixel inside the image even for the thinnest rectangle.
    const int left = static_cast<int>(std::min(std::floor(fl * image_w + kSlack), image_w - 1));
    const int top = static_cast<int>(std::min(std::floor(ft * image_h + kSlack), image_h - 1));
    const int right = static_cast<int>(std::max(std::ceil(fr * image_w - kSlack), left + 1.0));
    const int bottom = static_cast<int>(std::max(std::ceil(fb * image_h - kSlack), top + 1.0));
    const int w = right - left;
    const int h = bottom - top;
    const double max_w = std::min(request.max_width, kMaxRegionSide);
    const double max_h = std::min(request.max_height, kMaxRegionSide);
    // The 1.0 prevents enlargement, and the tighter side decides. A region of 8000 x 6000 within
    // 1000 x 1000 gets 0.125 and comes out as 1000 x 750.
    const double scale = std::min({1.0, max_w / w, max_h / h});
    const int out_w = std::max(1, static_cast<int>(std::lround(w * scale)));
    const int out_h = std::max(1, static_cast<int>(std::lround(h * scale)));

    // Still the same unread image, so its single sequential pass is available if no reload
    // follows.
    VImage img = header;
    int shrink = 1;
    if (format->loader == Loader::Jpeg) {
      // The shrink depends on the region's size, not the image's, so a small region of a huge JPEG
      // keeps full detail. For 8000 x 6000 to 1000 x 750 the factor is 8, which gives shrink 4.
      shrink = jpeg_shrink_for(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(out_w),
                               static_cast<uint32_t>(out_h));
      if (shrink > 1) img = load(Loader::Jpeg, file, shrink);
    }
    // The decoder's shrink rounds the sizes up; the crop stays inside what it gave.
    const int sl = std::min(left / shrink, img.width() - 1);
    const int st = std::min(top / shrink, img.height() - 1);
    // The size rounds up while the origin rounds down: 8001 pixels at shrink 4 become 2001.
    // Because the origin is at most the last pixel, the upper bound is at least 1, as std::clamp
    // requires.
    const int sw = std::clamp((w + shrink - 1) / shrink, 1, img.width() - sl);
    const int sh = std::clamp((h + shrink - 1) / shrink, 1, img.height() - st);
    img = img.extract_area(sl, st, sw, sh);
    // Clamping at the edge can leave the crop smaller than planned, and reduce_axis cannot
    // enlarge, so the target is capped at the crop's size.
    img = reduce_axis(img, false, std::min(out_h, sh));
    img = reduce_axis(img, true, std::min(out_w, sw));
    img = to_srgb8(img);

    ImageRegion out;
    out.width = static_cast<uint32_t>(img.width());
    out.height = static_cast<uint32_t>(img.height());
    // These come from the first, unshrunk load, so they describe the whole image even when the
    // pixels came from a reduced decode.
    out.image_width = static_cast<uint32_t>(image_w);
    out.image_height = static_cast<uint32_t>(image_h);
    // The checkerboard is laid in output pixels from the region's own corner, so its squares keep
    // their size at any zoom.
    if (img.bands() == 4) {
      size_t len = 0;
      std::unique_ptr<uint8_t, decltype(&g_free)> rgba(static_cast<uint8_t*>(img.write_to_memory(&len)), g_free);
      std::vector<uint8_t> rgb(size_t(out.width) * out.height * 3);
      composite_on_checkerboard(rgba.get(), out.width, out.height, rgb.data());
      VImage flat = VImage::new_from_memory(rgb.data(), rgb.size(), static_cast<int>(out.width),
                                            static_cast<int>(out.height), 3, VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      out.jpeg = encode_jpeg(flat, kRegionJpegQuality);
    } else {
      out.jpeg = encode_jpeg(img, kRegionJpegQuality);
    }
    return out;
  } catch (const vips::VError& e) {
    return fail(vips_error_text(e));
  }
}

}  // namespace quillory::media
