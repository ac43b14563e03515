#include "media/save_item_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "media/file_copy.h"
#include "media/file_names.h"
#include "media/media_cache.h"
#include "net/media_download.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kDownloadTimeoutSecs = 90;

// Copies `source` (contents and permission bits) into a flushed sibling of `dest`, then renames
// it over `dest`.
Status copy_file_whole(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  if (fs::exists(dest, ec) && fs::equivalent(source, dest, ec)) return {};  // already there
  return copy_file_via_sibling(source, dest, Replace::Yes);
}

net::ExpectedMediaKind kind_for_item(const std::optional<std::string>& item_type) {
  if (item_type == "image") return net::ExpectedMediaKind::Image;
  if (item_type == "video") return net::ExpectedMediaKind::Video;
  return net::ExpectedMediaKind::Any;
}

}  // namespace

Status save_item_source_as(const fs::path& data_dir, const SaveItemSourceRequest& request) {
  // The save dialog names a file whose name is not UTF-8 by a file URL.
  const fs::path dest(local_path_from_url(request.dest).value_or(request.dest));
  // Every step below ends in a rename over `dest`: a device or folder there is never replaced.
  QY_CHECK(check_replaceable_destination(dest));
  if (request.item_type == "text") return write_file_atomic(dest, request.content.value_or(""));

  const std::string source(trim(request.source));
  if (source.empty()) {
    if (!request.content) return fail("empty source");
    return write_file_atomic(dest, *request.content);
  }
  if (source.starts_with("data:")) {
    QY_TRY(parts, parse_data_url(source));
    return write_file_atomic(dest, parts.bytes);
  }
  const fs::path local(local_path_from_url(source).value_or(source));
  if (is_regular_file_followed(local)) return copy_file_whole(local, dest);
  if (source.starts_with("http://") || source.starts_with("https://")) {
    QY_TRY(content_type,
           net::download_media_with_fallback(data_dir, source, dest, std::nullopt, kDownloadTimeoutSecs,
                                             false, kind_for_item(request.item_type)));
    (void)content_type;
    return {};
  }
  return fail(fmt::format("unsupported source: {}", source));
}

}  // namespace quillory::media

namespace quillory {

void register_save_item_source_commands(CommandTable& table) {
  // `feature` (the export's purpose) is sent by the pages and not needed here.
  table.add("save_item_source_as", CommandMode::Async, "{source: string, dest: string, content?: string, itemType?: string, feature?: string} -> null", [](CommandCall& call) -> CommandReply {
    media::SaveItemSourceRequest request;
    QY_TRY(source, call.args.string("source"));
    QY_TRY(dest, call.args.string("dest"));
    QY_TRY(content, call.args.optional_string("content"));
    QY_TRY(item_type, call.args.optional_string("itemType"));
    request.source = std::move(source);
    request.dest = std::move(dest);
    request.content = std::move(content);
    request.item_type = std::move(item_type);
    QY_CHECK(media::save_item_source_as(call.app.data_dir, request));
    return Json(nullptr);
  });
}

}  // namespace quillory
