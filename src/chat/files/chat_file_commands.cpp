/*
 * Registers the chat's file commands and turns their arguments and results into JSON for the
 * dispatcher. Each handler decodes its arguments, passes the application's data folder to the chat
 * file or vision code, and returns that code's error unchanged. The two asynchronous handlers also
 * convert exceptions into failed replies.
 */
#include "chat/files/chat_file_commands.h"

#include <fmt/format.h>

#include "chat/files/chat_files.h"
#include "chat/vision/vision_images.h"

namespace quillory {
namespace {

using namespace chat_files;

constexpr const char* kCreateFileShape =
    "{request: {conversationId: string, fileName: string, format: string, content?: string, "
    "sheets?: ({name: string, rows: (any[])[]})[]}} -> "
    "{files: ({id: string, name: string, path: string, format: string, mimeType: string, size: integer})[]}";

CommandReply create_file(CommandCall& call) {
  QY_TRY(request, call.args.required_as<ChatCreateFileRequest>("request", decode_create_file_request));
  // Just the data folder is set; the clock, random source and PDF fonts keep the defaults of
  // ChatFileEnvironment.
  ChatFileEnvironment env;
  env.data_dir = call.app.data_dir;
  return write_chat_file(request, env);
}

}  // namespace

void register_chat_file_commands(CommandTable& table) {
  table.add("chat_create_file", CommandMode::Async, kCreateFileShape, [](CommandCall& call) -> CommandReply {
    // A fault of the job itself (memory, a library's exception) is the command's failure.
    try {
      return create_file(call);
    } catch (const std::exception& e) {
      // Errors returned through Result do not pass here and keep their own text; this prefix marks
      // exceptions alone.
      return fail(fmt::format("文件生成任务失败：{}", e.what()));
    } catch (...) {
      return fail("文件生成任务失败：unknown failure");
    }
  });
  table.add("prepare_chat_vision_image", CommandMode::Async,
            "{source: string} -> {path: string, mimeType: string, byteLength: integer, width: integer, "
            "height: integer}",
            [](CommandCall& call) -> CommandReply {
              try {
                // QY_TRY leaves the handler on a missing or mistyped argument, before any image
                // work starts.
                QY_TRY(source, call.args.string("source"));
                QY_TRY(image, chat_vision::prepare_chat_vision_image(call.app.data_dir, source));
                return chat_vision::chat_vision_image_json(image);
              } catch (const std::exception& e) {
                return fail(fmt::format("Chat Vision 图片准备任务失败：{}", e.what()));
              } catch (...) {
                return fail("Chat Vision 图片准备任务失败：unknown failure");
              }
            });
  table.add("chat_copy_generated_file", CommandMode::Sync,
            "{sourcePath: string, destinationPath: string} -> string", [](CommandCall& call) -> CommandReply {
              QY_TRY(source, call.args.string("sourcePath"));
              QY_TRY(destination, call.args.string("destinationPath"));
              // The source comes from the caller, so copy_generated_file checks that it lies in
              // the generated folder below data_dir.
              QY_TRY(copied, copy_generated_file(call.app.data_dir, source, destination));
              // The reply is the destination text as the caller gave it.
              return Json(copied);
            });
}

}  // namespace quillory
