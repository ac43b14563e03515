// Files whose names are not UTF-8 (Latin-1 names from an old disk, say) reach the pages as file:
// URLs that keep their bytes; every command a dropped file meets afterwards finds the real file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vips/vips8>

#include "shell/asset_protocol.h"
#include "shell/drop_paths.h"
#include "support/text.h"
#include "testing/test_app.h"

namespace quillory {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

void write_png(const fs::path& path) {
  static const bool ready = [] {
    VIPS_INIT("media_tests");
    return true;
  }();
  (void)ready;
  vips::VImage image = (vips::VImage::black(120, 80, vips::VImage::option()->set("bands", 3)) + 150)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  image.write_to_file(path.c_str());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ByteNamedFiles : public ::testing::Test {
 protected:
  ByteNamedFiles() {
    fs::create_directories(folder_);
    write_png(file_);
    // A launcher that records what it was asked to open, one line per run.
    fs::create_directories(bin_ / "bin");
    fs::path script = bin_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  Json call(const std::string& name, const Json& args) {
    auto reply = app_.call(name, args);
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error().text());
    return reply ? *reply : Json();
  }
  std::string kind(const std::string& path) { return call("path_kind", {{"path", path}}).get<std::string>(); }
  fs::path record() const { return bin_.path() / "record.txt"; }
  std::string launched(size_t lines) const {
    for (int i = 0; i < 500; ++i) {
      std::string text = read_bytes(record());
      if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_bytes(record());
  }

  TempDir src_;
  // The temporary folder is a relocation root: the source lies elsewhere, as a user's files do.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  TempDir bin_;
  ScopedEnv path_{"PATH", (bin_.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  TestApp app_;
  fs::path folder_ = src_ / "d\xE9p\xF4t";
  fs::path file_ = folder_ / "caf\xE9.png";
  std::string file_url_ = "file://" + src_.path().string() + "/d%E9p%F4t/caf%E9.png";
  std::string folder_url_ = "file://" + src_.path().string() + "/d%E9p%F4t";
};

TEST_F(ByteNamedFiles, TheDropRoadReachesTheRealFile) {
  // The drop as a file manager sends it, and as the page gets it.
  auto dropped = shell::file_paths_from_uri_list(file_url_ + "\r\n" + folder_url_ + "\r\n");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 2u);
  const std::string url = (*dropped)[0];
  EXPECT_EQ(url, file_url_);
  EXPECT_EQ(sanitize_utf8(url), url);
  EXPECT_EQ(kind(url), "file");
  EXPECT_EQ(kind((*dropped)[1]), "directory");

  // A dropped folder's media, then the library's background caching.
  Json found = call("collect_drop_media_paths", {{"paths", Json::array({(*dropped)[1]})}});
  EXPECT_EQ(found, Json::array({url}));
  Json relocated = call("relocate_web_cache_file", {{"path", url}, {"dir", "web_cache"}});
  EXPECT_EQ(relocated, url);  // not a cache file: it stays where the user keeps it
  EXPECT_TRUE(fs::exists(file_));
  std::string cached = call("cache_local_file_to_dir", {{"path", url}}).get<std::string>();
  EXPECT_NE(cached, url);
  EXPECT_EQ(kind(cached), "file");
  EXPECT_EQ(read_bytes(fs::path(cached)), read_bytes(file_));

  // Thumbnail, metadata and the page's display address of the original.
  Json thumb = call("ensure_image_thumbnail_file", {{"path", url}, {"size", 256}});
  EXPECT_TRUE(fs::exists(thumb["path"].get<std::string>())) << thumb;
  EXPECT_EQ(thumb["width"], 120);
  Json meta = call("get_local_media_metadata", {{"path", url}});
  EXPECT_EQ(kind(meta["path"].get<std::string>()), "file") << meta;
  // The page's form: the URL's escapes, each slash escaped too.
  std::string escaped;
  for (char c : src_.path().string() + "/d%E9p%F4t/caf%E9.png")
    escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  auto shown = shell::asset_path_from_uri("asset://localhost/" + escaped);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(*shown, file_.native());

  // Reveal (no file manager on the bus: the folder is opened) and open.
  ASSERT_TRUE(call("show_in_folder", {{"path", url}}).is_null());
  EXPECT_EQ(launched(1), fs::canonical(folder_).native() + "\n");
  ASSERT_TRUE(call("open_file", {{"path", url}}).is_null());
  EXPECT_EQ(launched(2), fs::canonical(folder_).native() + "\n" + url + "\n");

  EXPECT_EQ(call("delete_local_file", {{"path", url}}), true);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(kind(url), "missing");
}

TEST_F(ByteNamedFiles, ACacheFolderWhoseNameIsNotUtf8HoldsTheThumbnails) {
  // The folder as the folder dialog hands it to the page.
  Json set = call("set_web_image_cache_dir", {{"dir", folder_url_}});
  EXPECT_EQ(set, "file://" + fs::canonical(src_.path()).string() + "/d%E9p%F4t");
  const fs::path other = src_ / "plain.png";
  write_png(other);
  Json thumb = call("ensure_image_thumbnail_file", {{"path", other.string()}, {"size", 256}});
  ASSERT_TRUE(thumb["path"].is_string()) << thumb;
  const std::string text = thumb["path"].get<std::string>();
  EXPECT_EQ(sanitize_utf8(text), text) << "the page's text is UTF-8";
  EXPECT_EQ(kind(text), "file") << text;
  EXPECT_TRUE(text.starts_with(set.get<std::string>() + "/thumbs/")) << text;
}

}  // namespace
}  // namespace quillory
