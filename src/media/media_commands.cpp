#include "media/media_commands.h"

#include "media/thumbnails.h"
#include "media/video_thumbnails.h"

namespace quillory {

void register_media_thumbnail_commands(CommandTable& table) {
  table.add("ensure_image_thumbnail_file", CommandMode::Async, "{path: string, size?: integer} -> object", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(size, call.args.optional_as<uint32_t>("size", json::to_u32));
    QY_TRY(result, media::ensure_image_thumbnail_file(call.app.data_dir, path, size));
    return media::thumbnail_result_json(result);
  });
  // Waits on up to three ffmpeg runs: off the main thread, with the same reply.
  table.add("get_video_thumb", CommandMode::SyncOffMain, "{path: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(url, media::video_thumbnail_data_url(path, {.ffmpeg = media::ffmpeg_program()}));
    return Json(url);
  });
}

}  // namespace quillory
