// Canvas templates: file checks, the depth-limited parse, and which nodes get their inline
// reference images stored in uploads.
#include "media/canvas_templates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_app.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

// The payloads are three plain letters rather than image data, so storing them can depend only on
// the declared media type and valid base64, and a stored file can be compared as text.
const std::string kPng = "data:image/png;base64,QUJD";    // "ABC"
const std::string kJpeg = "data:image/jpeg;base64,REVG";  // "DEF"

// Keys of extra land on the node itself, beside item, and replace a key of the same name whole. An
// extra of {"ai": null} gives a node with id, item and a null ai.
SortedJson image_node(SortedJson extra = SortedJson::object()) {
  SortedJson node = {{"id", "n1"}, {"item", {{"type", "image"}, {"name", "logo"}, {"url", kPng}}}};
  for (auto& [k, v] : extra.items()) node[k] = v;
  return node;
}

// The node is taken by value, so the rewrite changes a copy. A node that is left alone must still
// report success; the only sign of a rewrite is that the item has lost its url.
bool rewritten(SortedJson node, const fs::path& data_dir) {
  EXPECT_TRUE(rewrite_embedded_images(data_dir, node));
  return !node["item"].contains("url");
}

// An image node counts as fixed unless ai is an object, and a boolean true in fixedInput overrides
// that. The text "true" does not. Accepting external inputs or being a reference_image bridge
// rules the node out even when fixedInput is true.
TEST(CanvasTemplateNodes, WhichNodesAreFixedReferenceImages) {
  TempDir data;
  struct Case {
    const char* what;
    SortedJson extra;
    bool rewritten;
  };
  // A braced list of pairs that begin with a string becomes a JSON object, so {{"ai", nullptr}} is
  // one key with a null value, which is treated like no ai at all.
  const std::vector<Case> cases = {
      {"plain image node", SortedJson::object(), true},
      {"ai null", {{"ai", nullptr}}, true},
      {"ai object", {{"ai", {{"model", "m"}}}}, false},
      {"ai object, fixed input", {{"ai", {{"model", "m"}}}, {"fixedInput", true}}, true},
      {"fixed input as text", {{"ai", SortedJson::object()}, {"fixedInput", "true"}}, false},
      {"accepts external inputs", {{"fixedInput", true}, {"acceptsExternalInputs", true}}, false},
      {"reference bridge", {{"fixedInput", true}, {"bridgeType", "reference_image"}}, false},
      {"other bridge", {{"bridgeType", "other"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(image_node(c.extra), data.path()), c.rewritten) << c.what;

  // Only the item type differs from the plain node, whose PNG data URL is still there, so the type
  // alone keeps it from being rewritten.
  SortedJson video = image_node();
  video["item"]["type"] = "video";
  EXPECT_FALSE(rewritten(video, data.path()));
  SortedJson svg = image_node();
  svg["item"]["url"] = "data:image/svg+xml,<svg/>";
  EXPECT_FALSE(rewritten(svg, data.path()));
  // A data URL with nothing after the comma is left in place without an error, so no empty file
  // takes the image's place.
  SortedJson empty_payload = image_node();
  empty_payload["item"]["url"] = "data:image/png;base64,";
  EXPECT_FALSE(rewritten(empty_payload, data.path()));
}

// One rewrite traced in full: url and thumbnail go, path comes in, name and type stay, and the
// node's other fields are untouched.
TEST(CanvasTemplateNodes, TheExampleNodeAndFieldOrder) {
  TempDir data;
  SortedJson node = {{"id", "ref1"},
                     {"fixedInput", true},
                     {"item", {{"type", "image"}, {"name", "logo"}, {"url", kPng}, {"thumbnail", kJpeg}}}};
  ASSERT_TRUE(rewrite_embedded_images(data.path(), node));
  EXPECT_EQ(node["id"], "ref1");
  EXPECT_EQ(node["fixedInput"], true);
  const SortedJson& item = node["item"];
  ASSERT_EQ(item.size(), 3u);
  std::vector<std::string> keys;
  for (auto& [k, v] : item.items()) keys.push_back(k);
  // SortedJson iterates in key order, not insertion order, so the new path falls between name and
  // type.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "type"}));
  std::string path = item["path"];
  // The stored name is a prefix, the item's name and an extension taken from the media type. The
  // prefix is not predictable here, so only the ending is compared.
  EXPECT_TRUE(fs::path(path).filename().string().ends_with("_logo.png")) << path;
  EXPECT_EQ(fs::path(path).parent_path(), data.path() / "uploads");
  EXPECT_EQ(testing::read_text(path), "ABC");
  // The thumbnail's data was dropped, not stored.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "uploads"), fs::directory_iterator()), 1);

  // When url is not embedded data, an embedded image in path is used instead, and the remote url
  // is dropped with it. The item has no name, so the file gets the stock name workflow-reference;
  // image/jpeg becomes .jpg.
  SortedJson second = {{"item", {{"type", "image"}, {"url", "https://x/a.png"}, {"path", kJpeg}}}};
  ASSERT_TRUE(rewrite_embedded_images(data.path(), second));
  EXPECT_FALSE(second["item"].contains("url"));
  EXPECT_TRUE(second["item"]["path"].get<std::string>().ends_with("_workflow-reference.jpg"));
}

TEST(CanvasTemplateNodes, NestedNodesAndLimits) {
  TempDir data;
  // The first node is an image node at the usual place. The second has an item without a type, and
  // the image node sits under its inner key, so the walk has to go on through objects that are not
  // image nodes themselves.
  SortedJson doc = {{"workflows", {{{"nodes", {image_node(), {{"item", {{"inner", image_node()}}}}}}}}}};
  ASSERT_TRUE(rewrite_embedded_images(data.path(), doc));
  const SortedJson& nodes = doc["workflows"][0]["nodes"];
  EXPECT_TRUE(nodes[0]["item"].contains("path"));
  EXPECT_TRUE(nodes[1]["item"]["inner"]["item"].contains("path"));

  SortedJson bad = image_node();
  // Base64 comes in groups of four characters. QUJD is a full group, but RA would need == after
  // it, so the whole rewrite fails instead of leaving the node as it was.
  bad["item"]["url"] = "data:image/png;base64,QUJDRA";
  EXPECT_EQ(rewrite_embedded_images(data.path(), bad).error().text(), "Invalid padding");

  SortedJson huge = image_node();
  std::string url = "data:image/png;base64,";
  // The length includes the 22 characters of the prefix. Decoded, the payload would be about three
  // quarters of the limit, so the refusal shows that the limit applies to the URL's text and not
  // to the image's bytes.
  url.resize(kMaxEmbeddedImageBytes + 1, 'A');
  huge["item"]["url"] = std::move(url);
  EXPECT_EQ(rewrite_embedded_images(data.path(), huge).error().text(), "单张工作流内嵌图片过大，不能超过 96 MB");
}

TEST(ParseTemplateJson, DepthLimitKeyOrderAndTrailingText) {
  // nested(2) gives "[[]]": valid JSON whose depth equals the argument, so a failure can only come
  // from the depth limit.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_template_json(nested(kMaxTemplateDepth)));
  auto deep = parse_template_json(nested(kMaxTemplateDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().text().find("recursion limit"), std::string::npos) << deep.error().text();
  // Far deeper input stops at the limit as well.
  EXPECT_FALSE(parse_template_json(std::string(1'000'000, '[')));

  // A repeated key keeps its last value, so b ends as 3, and the keys of both levels come out
  // sorted.
  auto doc = parse_template_json(R"({"b":1,"a":{"z":1,"y":2},"b":3})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->dump(), R"({"a":{"y":2,"z":1},"b":3})");
  // Columns count from 1: the braces are 1 and 2, the space is 3 and the stray x is 4. White space
  // after the value is no error, as the last check shows.
  auto trailing = parse_template_json("{} x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("line 1, column 4"), std::string::npos) << trailing.error().text();
  EXPECT_TRUE(parse_template_json(" {} \n"));
}

// The extension is compared without regard to case, and only the last one counts, so
// template.json.txt is refused. A file named just .json has no extension in std::filesystem's
// terms and is refused too.
TEST(ReadCanvasTemplateJson, FileChecks) {
  TempDir dir;
  write_text(dir / "template.JSON", R"({"k":[1,2]})");
  write_text(dir / "template.json.txt", "{}");
  write_text(dir / ".json", "{}");
  write_text(dir / "broken.json", "{} x");
  write_text(dir / "deep.json", std::string(129, '[') + std::string(129, ']'));
  // This folder is never created by the test. Reading a template with no embedded image succeeds
  // without it.
  const fs::path data = dir / "data";
  EXPECT_EQ(read_canvas_template_json(data, (dir / "template.JSON").string()).value().dump(),
            R"({"k":[1,2]})");
  EXPECT_EQ(
      read_canvas_template_json(data, "file://" + dir.path().string() + "/template.JSON").value().dump(),
      R"({"k":[1,2]})");
  EXPECT_EQ(read_canvas_template_json(data, (dir / "template.json.txt").string()).error().text(),
            "画布模板文件必须是 JSON 格式");
  EXPECT_EQ(read_canvas_template_json(data, (dir / ".json").string()).error().text(),
            "画布模板文件必须是 JSON 格式");
  EXPECT_EQ(read_canvas_template_json(data, (dir / "none.json").string()).error().text(),
            "画布模板 JSON 文件不存在");
  // A folder gets the same answer as a path that names nothing.
  EXPECT_EQ(read_canvas_template_json(data, dir.path().string()).error().text(), "画布模板 JSON 文件不存在");
  EXPECT_TRUE(read_canvas_template_json(data, (dir / "broken.json").string())
                  .error().text()
                  .starts_with("解析画布模板 JSON 失败："));
  EXPECT_TRUE(read_canvas_template_json(data, (dir / "deep.json").string())
                  .error().text()
                  .starts_with("解析画布模板 JSON 失败："));
}

TEST(ReadCanvasTemplateJson, SizeLimitOnSparseFiles) {
  TempDir dir;
  // ftruncate grows the empty file with a hole that reads as zeros, so a file of the full limit
  // takes hardly any disk space or time to make.
  auto sparse = [&](const char* name, off_t size) {
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p.string();
  };
  // At the limit the file is read (and its zero bytes fail to parse); one byte more is refused.
  auto at_limit = read_canvas_template_json(dir / "data", sparse("at.json", kMaxTemplateBytes));
  ASSERT_FALSE(at_limit);
  // The message is cut to 80 bytes when printed, since it may quote a very large input.
  EXPECT_TRUE(at_limit.error().text().starts_with("解析画布模板 JSON 失败：")) << at_limit.error().text().substr(0, 80);
  EXPECT_EQ(read_canvas_template_json(dir / "data", sparse("over.json", kMaxTemplateBytes + 1)).error().text(),
            "画布模板 JSON 文件不能超过 128 MB");
}

// The command takes only the template's path. The folder for extracted images is the app's own
// data folder, although the template lies in the home folder.
TEST(ReadCanvasTemplateJson, ThroughTheDispatcher) {
  TestApp app;
  SortedJson doc = {{"nodes", {image_node()}}};
  write_text(app.home() / "t.json", doc.dump());
  auto reply = app.call("read_canvas_template_json", {{"path", (app.home() / "t.json").string()}});
  ASSERT_TRUE(reply) << reply.error().text();
  std::string stored = (*reply)["nodes"][0]["item"]["path"];
  EXPECT_EQ(fs::path(stored).parent_path(), app.data_dir() / "uploads");
  EXPECT_FALSE(app.call("read_canvas_template_json", Json::object()));
}

}  // namespace
}  // namespace quillory::media
