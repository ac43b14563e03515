/*
 * Loads a canvas template and moves its inline reference images out to files. The path is resolved
 * and the file checked for type and size, then the text is parsed under a depth limit and the
 * resulting tree is walked in place. Each matching node has its image saved through the upload
 * code and its item pointed at the stored path. The first error ends the walk, so nodes visited
 * earlier stay rewritten and their files stay stored.
 */
#include "media/canvas_templates.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "media/file_names.h"
#include "media/media_cache.h"
#include "media/reference_images.h"
#include "support/data_url.h"
#include "support/files.h"
#include "support/json_reader.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// Searched in this order, and the first field holding an embedded image wins: with data URLs in
// both path and thumbnail, path is the one stored.
constexpr std::array<const char*, 5> kImageFields = {"url", "path", "sourceUrl", "originalUrl", "thumbnail"};

bool is_true(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool is_text(const SortedJson& obj, const char* key, std::string_view text) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The item must be an image, and the node must neither accept external inputs nor be a
// reference_image bridge. After that, fixedInput set to true is enough, as is a missing or null
// ai; a node with an ai object and no fixedInput does not qualify.
bool is_fixed_reference_node(const SortedJson& node) {
  auto item = node.find("item");
  if (item == node.end() || !item->is_object() || item->empty()) return false;
  if (!is_text(*item, "type", "image")) return false;
  if (is_true(node, "acceptsExternalInputs")) return false;
  if (is_text(node, "bridgeType", "reference_image")) return false;
  auto ai = node.find("ai");
  return is_true(node, "fixedInput") || ai == node.end() || ai->is_null();
}

bool is_embedded_image(const SortedJson& value) {
  if (!value.is_string()) return false;
  std::string_view t = trim(value.get_ref<const std::string&>());
  if (t.size() < 11 || !t.starts_with("data:image/")) return false;
  auto split = split_data_url(t);
  return split && split->header.ends_with(";base64") && !split->payload.empty();
}

Status rewrite_node(const fs::path& data_dir, SortedJson& node) {
  if (!is_fixed_reference_node(node)) return {};
  SortedJson& item = node["item"];
  const char* picked = nullptr;
  for (const char* field : kImageFields) {
    auto it = item.find(field);
    if (it != item.end() && is_embedded_image(*it)) {
      picked = field;
      break;
    }
  }
  if (!picked) return {};
  auto it = item.find(picked);
  if (!item.is_object() || it == item.end() || !it->is_string()) return fail("工作流固定参考图数据无效");
  // Counts the characters of the data URL, not the decoded image; 96 MiB of base64 holds about 72
  // MiB of image data.
  if (it->get_ref<const std::string&>().size() > kMaxEmbeddedImageBytes) {
    return fail("单张工作流内嵌图片过大，不能超过 96 MB");
  }
  // The name is derived from the item and the image text, so it is computed before the text is
  // moved out.
  std::string name = workflow_reference_file_name(node, item, it->get_ref<const std::string&>());
  std::string data_url = std::move(it->get_ref<std::string&>());
  item.erase(picked);
  QY_TRY(stored, save_data_url_upload(data_dir, name, data_url));
  // The other image fields go as well, so path is the only one left to say where the image is.
  for (const char* field : kImageFields) item.erase(field);
  item["path"] = stored;
  return {};
}

Status walk(const fs::path& data_dir, SortedJson& value) {
  if (value.is_array()) {
    for (auto& element : value) QY_CHECK(walk(data_dir, element));
  } else if (value.is_object()) {
    // Rewriting comes before the descent and changes only this node's item, so the loop below runs
    // over a settled object and sees the new path.
    QY_CHECK(rewrite_node(data_dir, value));
    for (auto& [key, child] : value.items()) QY_CHECK(walk(data_dir, child));
  }
  return {};
}

}  // namespace

Result<SortedJson> parse_template_json(std::string_view text) {
  // One level past the limit stops the read before anything deeper is built.
  auto read = read_json_tree<SortedJson>(text, {.max_depth = kMaxTemplateDepth});
  if (read) return std::move(*read);
  const JsonReadFailure& failure = read.error();
  if (failure.kind == JsonReadFailure::Kind::TooDeep)
    return fail(fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxTemplateDepth));
  if (failure.message.empty()) return fail("invalid JSON");
  return fail(parser_message_text(failure.message));
}

Status rewrite_embedded_images(const fs::path& data_dir, SortedJson& value) {
  return walk(data_dir, value);
}

Result<SortedJson> read_canvas_template_json(const fs::path& data_dir, std::string_view arg) {
  // An argument that is not a file: or asset URL is used as a plain path.
  const fs::path path = local_path_from_url(arg).value_or(std::string(arg));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("画布模板 JSON 文件不存在");
  if (file_extension(path.native()) != "json") return fail("画布模板文件必须是 JSON 格式");
  if (::stat(path.c_str(), &st) != 0) return fail(Error::io(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxTemplateBytes) return fail("画布模板 JSON 文件不能超过 128 MB");
  auto text = read_file(path);
  if (!text) return fail(text.error().with_prefix("读取画布模板 JSON 失败："));
  auto value = parse_template_json(*text);
  if (!value) return fail(value.error().with_prefix("解析画布模板 JSON 失败："));
  // The text can be up to 128 MiB and the tree holds its own data, so the text is freed before
  // images are decoded and saved.
  text->clear();
  text->shrink_to_fit();
  QY_CHECK(rewrite_embedded_images(data_dir, *value));
  return std::move(*value);
}

}  // namespace quillory::media
