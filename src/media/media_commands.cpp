#include "media/media_commands.h"

#include "media/thumbnails.h"
#include "media/video_thumbnails.h"
#include "media/webp_encoding.h"
#include "support/base64.h"

namespace quillory {

void register_media_thumbnail_commands(CommandTable& table) {
  table.add("ensure_image_thumbnail_file", CommandMode::Async, "{path: string, size?: integer} -> object", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(size, call.args.optional_as<uint32_t>("size", json::to_u32));
    QY_TRY(result, media::ensure_image_thumbnail_file(call.app.data_dir, path, size));
    return media::thumbnail_result_json(result);
  });
  // WebP for the pages' image compression (the web view cannot write it).
  table.add("encode_webp_image", CommandMode::Async, "{dataUrl: string, quality: number} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(data_url, call.args.string("dataUrl"));
    QY_TRY(quality, call.args.required_as<double>("quality", json::to_f64));
    QY_TRY(encoded, media::encode_webp_data_url(data_url, quality));
    return Json(encoded);
  });
  // The shown part of a large image in a zoomed-in preview (fractions of its sides), decoded here
  // instead of in the page.
  table.add("render_image_region", CommandMode::Async,
            "{path: string, left: number, top: number, right: number, bottom: number, maxWidth: integer, maxHeight: integer} -> {url: string, width: integer, height: integer, imageWidth: integer, imageHeight: integer}",
            [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    media::RegionRequest request;
    QY_TRY(left, call.args.required_as<double>("left", json::to_f64));
    QY_TRY(top, call.args.required_as<double>("top", json::to_f64));
    QY_TRY(right, call.args.required_as<double>("right", json::to_f64));
    QY_TRY(bottom, call.args.required_as<double>("bottom", json::to_f64));
    QY_TRY(max_width, call.args.required_as<uint32_t>("maxWidth", json::to_u32));
    QY_TRY(max_height, call.args.required_as<uint32_t>("maxHeight", json::to_u32));
    request = {left, top, right, bottom, max_width, max_height};
    QY_TRY(region, media::render_image_region(path, request));
    Json out = Json::object();
    out["url"] = "data:image/jpeg;base64," + encode_base64(region.jpeg);
    out["width"] = region.width;
    out["height"] = region.height;
    out["imageWidth"] = region.image_width;
    out["imageHeight"] = region.image_height;
    return out;
  });
  // Waits on up to three ffmpeg runs: off the main thread, with the same reply.
  table.add("get_video_thumb", CommandMode::SyncOffMain, "{path: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(url, media::video_thumbnail_data_url(path, {.ffmpeg = media::ffmpeg_program()}));
    return Json(url);
  });
}

}  // namespace quillory
