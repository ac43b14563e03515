// Engine status and commands, option vocabularies, the enhancement estimate and its registry,
// and the local media data commands.
#include "media/media_engines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/cloud_config.h"
#include "media/media_cache.h"
#include "support/base64.h"
#include "testing/test_app.h"

namespace quillory::media {
namespace {
namespace fs = std::filesystem;
using quillory::testing::TempDir;
using quillory::testing::TestApp;
using quillory::testing::write_text;

std::string unsupported(const char* feature) {
  return std::string(R"({"code":"UNSUPPORTED_PLATFORM","feature":")") + feature + R"(","platform":"linux"})";
}

TEST(MediaEngineStatus, LayoutBesideTheProgram) {
  TempDir program;
  Json rife = media_engine_status(rife_engine(), program.path(), "https://cloud.example");
  EXPECT_EQ(rife["installed"], false);
  EXPECT_EQ(rife["version"], "20221029");
  EXPECT_EQ(rife["installDir"], program.path().string());
  EXPECT_EQ(
      rife["engineDir"],
      (program.path() / "engines" / "frame-interpolation" / "rife-ncnn-vulkan-20221029-windows").string());
  EXPECT_EQ(rife["exePath"], (fs::path(rife["engineDir"].get<std::string>()) / "rife-ncnn-vulkan").string());
  EXPECT_EQ(rife["assetUrl"],
            "https://cloud.example/v1/ai/client-assets/rife-ncnn-vulkan-20221029-windows-lite.zip");
  EXPECT_EQ(rife["zipSize"], 123750542u);
  std::vector<std::string> keys;
  for (auto& [k, v] : rife.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "installDir", "engineDir", "exePath",
                                            "assetUrl", "zipSha256", "zipSize"}));

  Json esrgan = media_engine_status(realesrgan_engine(), program.path(), "https://cloud.example");
  fs::path exe = esrgan["exePath"].get<std::string>();
  EXPECT_TRUE(esrgan["engineDir"].get<std::string>().starts_with(
      (program.path() / "engines" / "upscaling").string()));
  EXPECT_EQ(esrgan["zipSize"], 45474481u);
  fs::create_directories(exe);  // a folder where the program should be
  EXPECT_EQ(media_engine_status(realesrgan_engine(), program.path(), "")["installed"], false);
  fs::remove(exe);
  write_text(exe, "binary");
  EXPECT_EQ(media_engine_status(realesrgan_engine(), program.path(), "")["installed"], true);
}

TEST(EngineOptions, Vocabularies) {
  EXPECT_EQ(normalize_cfr_mode(" SKIP "), "off");
  EXPECT_EQ(normalize_cfr_mode("24FPS"), "24");
  EXPECT_EQ(normalize_cfr_mode("30"), "30");
  EXPECT_EQ(normalize_cfr_mode("ai"), "auto-ai");
  EXPECT_EQ(normalize_cfr_mode(std::nullopt), "auto");
  EXPECT_EQ(normalize_enhancement_mode("Illustration"), "anime");
  EXPECT_EQ(normalize_enhancement_mode("photo"), "general");
  EXPECT_EQ(normalize_resize_mode("same-size"), "keep");
  EXPECT_EQ(normalize_resize_mode(std::nullopt), "upscale");
  EXPECT_EQ(normalize_image_output_format("JPEG"), "jpg");
  EXPECT_EQ(normalize_image_output_format("gif"), "png");
  EXPECT_EQ(normalize_video_output_format(" MOV"), "mov");
  EXPECT_EQ(normalize_video_output_format("avi"), "mp4");
}

TEST(EnhancementEstimate, ImageConstantsVideoRegistryAndMissingFiles) {
  TempDir dir;
  write_text(dir / "a.png", "x");
  EnhancementEstimateRequest request{(dir / "a.png").string(), std::nullopt, 2u, std::string("original"),
                                     std::nullopt};
  auto image = realesrgan_enhancement_estimate(request);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ((*image)["durationSec"], 1.0);
  EXPECT_EQ((*image)["preview"], false);
  EXPECT_EQ((*image)["width"], nullptr);
  EXPECT_DOUBLE_EQ((*image)["estimatedSecondsMin"].get<double>(), 3.0);
  EXPECT_DOUBLE_EQ((*image)["estimatedSecondsMax"].get<double>(), 5.0);
  for (std::optional<uint32_t> scale : {std::optional<uint32_t>(4), std::optional<uint32_t>()}) {
    request.scale = scale;
    request.resize_mode = std::nullopt;
    EXPECT_DOUBLE_EQ(realesrgan_enhancement_estimate(request).value()["estimatedSecondsMax"].get<double>(),
                     5.0);
  }

  request.media_type = "  VIDEO ";
  request.progress_id = " job-1 ";
  EXPECT_EQ(realesrgan_enhancement_estimate(request).error().text(), unsupported("realesrgan_engine"));
  EXPECT_EQ(registered_estimate_count(), 0u);
  request.media_type = "videos";
  EXPECT_TRUE(realesrgan_enhancement_estimate(request));  // any other word is an image

  request.input_path = (dir / "missing.mp4").string();
  EXPECT_EQ(realesrgan_enhancement_estimate(request).error().text(),
            "找不到要增强的素材: " + (dir / "missing.mp4").string());
  request.media_type = "video";
  EXPECT_EQ(realesrgan_enhancement_estimate(request).error().text(),
            "找不到要增强的素材: " + (dir / "missing.mp4").string());
  EXPECT_TRUE(cancel_realesrgan_enhancement_estimate("  "));
  EXPECT_TRUE(cancel_realesrgan_enhancement_estimate("never-registered"));
}

TEST(EngineCommands, ThroughTheDispatcher) {
  TestApp app;
  auto status = app.call("get_rife_engine_status");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["installDir"], fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_TRUE((*status)["assetUrl"].get<std::string>().starts_with(
      app.config<cloud::CloudConfig>().api_base_url + "/v1/"));
  EXPECT_TRUE(app.call("get_realesrgan_engine_status"));

  struct Case {
    const char* command;
    Json args;
    const char* feature;
  };
  const std::vector<Case> cases = {
      {"install_rife_engine", Json::object(), "rife_engine"},
      {"install_realesrgan_engine", Json::object(), "realesrgan_engine"},
      {"get_rife_frame_interpolation_estimate", {{"inputPath", "/no/such"}, {"factor", 2}}, "rife_engine"},
      {"run_rife_frame_interpolation", {{"inputPath", "/no/such"}, {"keepAudio", true}}, "rife_engine"},
      {"run_realesrgan_image_enhancement", {{"inputPath", "/no/such"}, {"scale", 4}}, "realesrgan_engine"},
      {"run_realesrgan_video_enhancement",
       {{"inputPath", "x"}, {"previewSeconds", 1.5}},
       "realesrgan_engine"},
      {"run_ffmpeg_quick_video_enhancement", {{"inputPath", "x"}}, "local_media_engines"},
      {"ensure_video_cfr_tools", Json::object(), "local_media_engines"},
      {"normalize_video_cfr_if_needed", {{"inputPath", "x"}, {"mode", "24"}}, "local_media_engines"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app.call(c.command, c.args).error().text(), unsupported(c.feature)) << c.command;
  // Argument decoding comes first.
  EXPECT_NE(app.call("run_realesrgan_image_enhancement").error().text(), unsupported("realesrgan_engine"));
  EXPECT_NE(app.call("run_rife_frame_interpolation", {{"inputPath", "x"}, {"factor", "two"}}).error().text(),
            unsupported("rife_engine"));
  EXPECT_EQ(app.call("cancel_realesrgan_enhancement_estimate", {{"progressId", "x"}}).value(), nullptr);
  write_text(app.home() / "e.png", "x");
  auto estimate =
      app.call("get_realesrgan_enhancement_estimate",
               {{"inputPath", (app.home() / "e.png").string()}, {"resizeMode", "keep"}, {"scale", 4}});
  ASSERT_TRUE(estimate) << estimate.error().text();
  EXPECT_DOUBLE_EQ((*estimate)["estimatedSecondsMin"].get<double>(), 3.0);
}

TEST(LocalMediaCommands, MetadataAndDataUrls) {
  TestApp app;
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  write_text(app.home() / "a.png", png);
  fs::create_symlink(app.home() / "a.png", app.home() / "link.png");
  auto meta = app.call("get_local_media_metadata", {{"path", (app.home() / "link.png").string()}});
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ((*meta)["path"], fs::canonical(app.home() / "a.png").string());
  EXPECT_EQ((*meta)["size"], png.size());
  std::vector<std::string> keys;
  for (auto& [k, v] : meta->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "size", "modifiedAt", "fingerprint"}));
  EXPECT_EQ(app.call("get_local_media_metadata", {{"path", app.home().string()}}).error().text(),
            "not a local file");

  const std::string expected = "data:image/png;base64," + encode_base64(png);
  EXPECT_EQ(app.call("read_local_image_data_url", {{"path", (app.home() / "a.png").string()}}).value(),
            expected);
  EXPECT_EQ(app.call("read_local_image_data_url",
                     {{"path", "asset://localhost/" + (app.home() / "a.png").string()}})
                .value(),
            expected);
  EXPECT_EQ(app.call("read_local_image_data_url", {{"path", "  "}}).error().text(), "empty image source");
  const std::string missing = (app.home() / "missing.png").string();
  EXPECT_EQ(app.call("read_local_image_data_url", {{"path", missing}}).error().text(),
            "local image could not be converted to a data URL");
  EXPECT_EQ(app.call("read_local_image_data_url", {{"path", "file://" + missing}}).error().text(),
            "local image source does not exist or is not a file");
  EXPECT_EQ(app.call("read_local_image_data_url", {{"path", "https://example.com/a.png"}}).error().text(),
            "local image could not be converted to a data URL");
}

}  // namespace
}  // namespace quillory::media
