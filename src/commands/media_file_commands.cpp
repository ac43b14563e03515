/*
 * Exposes local file work to the dispatcher: opening, copying and deleting files, taking in
 * dropped ones, reading media, moving cached files, and reporting on the video and image engines.
 * Handlers decode their arguments, call a media or intake function and wrap its result as a reply.
 * A number of commands do no work: they check their arguments and then answer that the feature is
 * unsupported. The library database is touched only by relocate_web_cache_file, through a callback
 * that asks whether a file is still in use. The commands are added in four groups from the one
 * public function at the end.
 */
#include "commands/media_file_commands.h"

#include <fmt/format.h>

#include <exception>

#include "cloud/cloud_config.h"
#include "shell/host_helpers.h"
#include "intake/local_file_cache.h"
#include "media/canvas_templates.h"
#include "media/dropped_files.h"
#include "media/file_operations.h"
#include "media/media_cache.h"
#include "media/media_engines.h"
#include "media/reference_images.h"
#include "media/web_cache_relocation.h"
#include "repositories/library_database.h"
#include "support/text.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;

Result<std::vector<std::string>> text_list_arg(const CommandArgs& args, std::string_view key) {
  return args.required_as<std::vector<std::string>>(key, json::to_string_list);
}

// A Status carries no value, so success has to be spelled out as a JSON null, the reply these
// commands declare.
CommandReply null_or_error(Status status) {
  if (!status) return fail(std::move(status).error());
  return Json(nullptr);
}

// Whether a library item's file path is one of `paths`. Without a database nothing is named;
// when the database cannot be read the file counts as named, so it is kept.
bool named_by_library(const fs::path& data_dir, const std::vector<std::string>& paths) {
  std::error_code ec;
  // Checked before opening, so a data directory without a database is answered at once and not
  // treated as a failed open.
  if (!fs::exists(library_database_path(data_dir), ec)) return false;
  auto conn = open_library_database(data_dir);
  if (!conn) return true;
  auto found = sqlite_try([&] {
    // The statement has three fixed placeholders, so the same cached text serves one, two or three
    // paths.
    auto stmt = conn->cached("SELECT 1 FROM assets WHERE file_path IN (?1, ?2, ?3) LIMIT 1");
    // Unused placeholders are filled with the first path, since a repeated value does not change
    // what IN matches: for paths a and b the binds are a, b, a. SQLite numbers its parameters from
    // 1, hence i + 1. The list must hold one to three paths, because front() needs an element and
    // a fourth would not be compared.
    for (int i = 0; i < 3; ++i)
      stmt->bind(i + 1, i < static_cast<int>(paths.size()) ? paths[i] : paths.front());
    return stmt->executeStep();
  });
  // executeStep gives true when a row was found, so a match and a failed query both answer true.
  // Only a query that ran and found nothing answers false.
  return !found || *found;
}

// Reads every argument a command declares, so a value of the wrong type is still refused, then
// answers that the feature is not offered here.
CommandReply unsupported_after(const Status& decoded, const char* feature) {
  // The argument error comes first: a call with a bad factor is told about the factor, not about
  // the missing engine.
  if (!decoded) return fail(decoded.error());
  return fail(unsupported_platform_error(feature));
}

// Checks types only and throws the values away. Keys are grouped by the type they must have, and
// the first failure is returned in the order input path, texts, integers, numbers, booleans. Only
// inputPath can be required; the listed keys may be absent. A key left out of these lists is not
// checked, so they need to follow the argument shape given beside each command.
Status decode_engine_args(const CommandArgs& a, bool input_path, std::initializer_list<const char*> texts,
                          std::initializer_list<const char*> integers,
                          std::initializer_list<const char*> numbers,
                          std::initializer_list<const char*> booleans) {
  if (input_path) QY_CHECK(a.string("inputPath"));
  for (const char* k : texts) QY_CHECK(a.optional_string(k));
  for (const char* k : integers) QY_CHECK(a.optional_as<uint32_t>(k, json::to_u32));
  for (const char* k : numbers) QY_CHECK(a.optional_f64(k));
  for (const char* k : booleans) QY_CHECK(a.optional_boolean(k));
  return {};
}

void register_file_operations(CommandTable& table) {
  // The launcher is waited for (a child process): off the main thread.
  table.add("open_file", CommandMode::SyncOffMain, "{path: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    return null_or_error(media::open_file(path));
  });
  table.add("show_in_folder", CommandMode::SyncOffMain, "{path: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    return null_or_error(media::show_in_folder(path));
  });
  table.add("delete_local_file", CommandMode::Sync, "{path: string} -> boolean", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    // False and an error stay separate: a failure ends the handler here, while the boolean is
    // passed on as the reply.
    QY_TRY(removed, media::delete_local_file(path));
    return Json(removed);
  });
  // Files can be large: copying runs off the main thread.
  table.add("copy_local_file", CommandMode::SyncOffMain, "{src: string, dest: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(src, call.args.string("src"));
    QY_TRY(dest, call.args.string("dest"));
    return null_or_error(media::copy_local_file(src, dest));
  });
  table.add("path_kind", CommandMode::Sync, "{path: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    return Json(media::path_kind(path));
  });
}

void register_drop_commands(CommandTable& table) {
  // A dropped tree can be large: walked off the main thread.
  table.add("collect_drop_media_paths", CommandMode::SyncOffMain, "{paths: string[]} -> string[]", [](CommandCall& call) -> CommandReply {
    QY_TRY(paths, text_list_arg(call.args, "paths"));
    QY_TRY(found, media::collect_drop_media_paths(paths));
    return Json(found);
  });
  table.add("save_dropped_file", CommandMode::SyncOffMain, "{fileName: string, dataUrl: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(name, call.args.string("fileName"));
    QY_TRY(data_url, call.args.string("dataUrl"));
    // The content arrives inside the data URL and not as a path, so the data directory is passed
    // along for storing it. The reply is the path the save reports.
    QY_TRY(path, media::save_data_url_upload(call.app.data_dir, name, data_url));
    return Json(path);
  });
  table.add("start_file_drag", CommandMode::Sync, "{paths: string[]} -> null", [](CommandCall& call) -> CommandReply {
    // The list is still decoded, so a malformed call gets its own error before the refusal; the
    // next two commands do the same.
    QY_CHECK(text_list_arg(call.args, "paths"));
    return fail(unsupported_platform_error("native_file_drag"));
  });
  table.add("copy_files_to_clipboard", CommandMode::Sync, "{paths: string[]} -> null", [](CommandCall& call) -> CommandReply {
    QY_CHECK(text_list_arg(call.args, "paths"));
    return fail(unsupported_platform_error("native_file_clipboard"));
  });
  table.add("cancel_virtual_drop", CommandMode::Sync, "{jobId: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_CHECK(call.args.string("jobId"));
    return fail(unsupported_platform_error("virtual_drop"));
  });
  table.add("copy_image", CommandMode::Async, "{dataUrl: string} -> null", [](CommandCall& call) -> CommandReply {
    QY_TRY(data_url, call.args.string("dataUrl"));
    // A source that is empty or only whitespace has its own message. Any other text gets the
    // platform refusal below, whatever it contains.
    if (trim(data_url).empty()) return fail("empty image source");
    return fail("copy_image currently supports Windows only");
  });
}

void register_local_media_commands(CommandTable& table) {
  table.add("get_local_media_metadata", CommandMode::Async, "{path: string} -> {path: string, size: integer, modifiedAt: integer, fingerprint: string}", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    // One fingerprint call supplies all four fields. The path in the reply is the one it reports,
    // which need not be spelled like the argument.
    QY_TRY(fp, media::fast_file_fingerprint(path));
    Json out = Json::object();
    out["path"] = fp.path;
    out["size"] = fp.size;
    out["modifiedAt"] = fp.modified_at;
    out["fingerprint"] = fp.fingerprint;
    return out;
  });
  table.add("read_local_image_data_url", CommandMode::Async, "{path: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(url, media::image_source_to_data_url(path));
    // A successful conversion is checked again, so that a reply always starts with the 11
    // characters data:image/. A result such as data:text/plain would be refused here.
    if (url.size() < 11 || !url.starts_with("data:image/")) {
      return fail("local image could not be converted to a data URL");
    }
    return Json(std::move(url));
  });
  table.add("read_canvas_template_json", CommandMode::Async, "{path: string} -> any", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    // Failures can come in two ways: QY_TRY returns an error Result as it is, while an exception
    // thrown during reading or sorting is caught and turned into a command error with its own
    // prefix.
    try {
      QY_TRY(value, media::read_canvas_template_json(call.app.data_dir, path));
      return sorted(value);
    } catch (const std::exception& e) {
      return fail(fmt::format("读取画布模板任务失败：{}", e.what()));
    }
  });
  // Hashes and copies files: off the main thread, in call order.
  table.add("relocate_web_cache_file", CommandMode::SyncOffMain, "{path: string, dir: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(dir, call.args.string("dir"));
    const fs::path data_dir = call.app.data_dir;
    // The relocation gets its knowledge of the library through this callback, which passes the
    // paths to named_by_library. It captures data_dir by reference, so it must not be called after
    // this handler returns.
    QY_TRY(moved,
           media::relocate_web_cache_file(data_dir, path, dir, [&](const std::vector<std::string>& paths) {
             return named_by_library(data_dir, paths);
           }));
    return Json(std::move(moved));
  });
  table.add("cache_local_file_to_dir", CommandMode::Async, "{path: string, dir?: string} -> string", [](CommandCall& call) -> CommandReply {
    QY_TRY(path, call.args.string("path"));
    QY_TRY(dir, call.args.optional_string("dir"));
    QY_TRY(cached, intake::cache_local_file_to_dir(call.app.data_dir, path, dir));
    return Json(std::move(cached));
  });
}

void register_engine_commands(CommandTable& table) {
  // Builds one handler per engine. The returned lambda keeps a reference to the descriptor and
  // stays in the command table, so the descriptor has to outlive the table; a temporary would
  // dangle.
  auto status = [](const media::EngineDescriptor& engine) {
    return [&engine](CommandCall& call) -> CommandReply {
      QY_TRY(dir, media::program_install_dir());
      // The install directory and the API base URL are looked up on each call, not at
      // registration, so a status request uses the configuration of that moment.
      return media::media_engine_status(engine, dir, call.app.config<cloud::CloudConfig>().api_base_url);
    };
  };
  table.add("get_rife_engine_status", CommandMode::Async, "{} -> object", status(media::rife_engine()));
  table.add("get_realesrgan_engine_status", CommandMode::Async, "{} -> object", status(media::realesrgan_engine()));
  table.add("install_rife_engine", CommandMode::Async, "{} -> any",
            [](CommandCall&) -> CommandReply { return fail(unsupported_platform_error("rife_engine")); });
  table.add("install_realesrgan_engine", CommandMode::Async, "{} -> any", [](CommandCall&) -> CommandReply {
    return fail(unsupported_platform_error("realesrgan_engine"));
  });
  table.add("get_rife_frame_interpolation_estimate", CommandMode::Async, "{inputPath: string, model?: string, cfrMode?: string, mode?: string, quality?: string, outputFormat?: string, progressId?: string, factor?: integer, targetFps?: number} -> any",
            [](CommandCall& call) -> CommandReply {
              return unsupported_after(
                  decode_engine_args(call.args, true,
                                     {"model", "cfrMode", "mode", "quality", "outputFormat", "progressId"},
                                     {"factor"}, {"targetFps"}, {}),
                  "rife_engine");
            });
  // Checks the same keys as the estimate above plus keepAudio; a key added to one probably
  // concerns the other.
  table.add("run_rife_frame_interpolation", CommandMode::Async, "{inputPath: string, model?: string, cfrMode?: string, mode?: string, quality?: string, outputFormat?: string, progressId?: string, factor?: integer, targetFps?: number, keepAudio?: boolean} -> any", [](CommandCall& call) -> CommandReply {
    return unsupported_after(
        decode_engine_args(call.args, true,
                           {"model", "cfrMode", "mode", "quality", "outputFormat", "progressId"}, {"factor"},
                           {"targetFps"}, {"keepAudio"}),
        "rife_engine");
  });
  table.add("run_realesrgan_image_enhancement", CommandMode::Async, "{inputPath: string, mode?: string, resizeMode?: string, outputFormat?: string, progressId?: string, scale?: integer} -> any", [](CommandCall& call) -> CommandReply {
    return unsupported_after(
        decode_engine_args(call.args, true, {"mode", "resizeMode", "outputFormat", "progressId"}, {"scale"},
                           {}, {}),
        "realesrgan_engine");
  });
  table.add("run_realesrgan_video_enhancement", CommandMode::Async, "{inputPath: string, mode?: string, resizeMode?: string, outputFormat?: string, progressId?: string, scale?: integer, previewSeconds?: number, keepAudio?: boolean} -> any", [](CommandCall& call) -> CommandReply {
    return unsupported_after(
        decode_engine_args(call.args, true, {"mode", "resizeMode", "outputFormat", "progressId"}, {"scale"},
                           {"previewSeconds"}, {"keepAudio"}),
        "realesrgan_engine");
  });
  table.add("run_ffmpeg_quick_video_enhancement", CommandMode::Async, "{inputPath: string, outputFormat?: string, progressId?: string, scale?: integer, keepAudio?: boolean} -> any", [](CommandCall& call) -> CommandReply {
    return unsupported_after(
        decode_engine_args(call.args, true, {"outputFormat", "progressId"}, {"scale"}, {}, {"keepAudio"}),
        media::kLocalMediaEnginesFeature);
  });
  table.add("ensure_video_cfr_tools", CommandMode::Async, "{progressId?: string} -> any", [](CommandCall& call) -> CommandReply {
    // The one unsupported engine command here that passes false, since it takes no input file.
    return unsupported_after(decode_engine_args(call.args, false, {"progressId"}, {}, {}, {}),
                             media::kLocalMediaEnginesFeature);
  });
  table.add("normalize_video_cfr_if_needed", CommandMode::Async, "{inputPath: string, mode?: string, progressId?: string} -> any", [](CommandCall& call) -> CommandReply {
    return unsupported_after(decode_engine_args(call.args, true, {"mode", "progressId"}, {}, {}, {}),
                             media::kLocalMediaEnginesFeature);
  });
  table.add("get_realesrgan_enhancement_estimate", CommandMode::Async, "{inputPath: string, mediaType?: string, scale?: integer, resizeMode?: string, progressId?: string} -> object", [](CommandCall& call) -> CommandReply {
    media::EnhancementEstimateRequest request;
    QY_TRY(input, call.args.string("inputPath"));
    QY_TRY(media_type, call.args.optional_string("mediaType"));
    QY_TRY(scale, call.args.optional_as<uint32_t>("scale", json::to_u32));
    QY_TRY(resize_mode, call.args.optional_string("resizeMode"));
    QY_TRY(progress_id, call.args.optional_string("progressId"));
    // These three keys are not used for the estimate but are still checked, so a previewSeconds of
    // the wrong type fails the call. The flag is false because inputPath was already read above.
    QY_CHECK(decode_engine_args(call.args, false, {"mode", "outputFormat"}, {}, {"previewSeconds"}, {}));
    request.input_path = std::move(input);
    request.media_type = std::move(media_type);
    request.scale = scale;
    request.resize_mode = std::move(resize_mode);
    request.progress_id = std::move(progress_id);
    return media::realesrgan_enhancement_estimate(request);
  });
  table.add("cancel_realesrgan_enhancement_estimate", CommandMode::Sync, "{progressId: string} -> null",
            [](CommandCall& call) -> CommandReply {
              // Required here but optional for the estimate, so an estimate started without a
              // progressId has no id that could be given to this command.
              QY_TRY(id, call.args.string("progressId"));
              return null_or_error(media::cancel_realesrgan_enhancement_estimate(id));
            });
}

}  // namespace

// The four groups share no command names, so their order does not matter.
void register_media_file_commands(CommandTable& table) {
  register_file_operations(table);
  register_drop_commands(table);
  register_local_media_commands(table);
  register_engine_commands(table);
}

}  // namespace quillory
