#pragma once
// The local media engines (RIFE frame interpolation, Real-ESRGAN upscaling, ffmpeg tools): where
// each would live beside the executable and whether it is there. This build never downloads,
// installs or starts them; the enhancement estimate of an image is computed from constants.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace quillory::media {

struct EngineDescriptor {
  const char* subfolder;    // below <program folder>/engines
  const char* folder_name;  // the engine folder
  const char* executable;
  const char* version;
  const char* archive_name;
  uint64_t archive_size;
  const char* archive_sha256;
  const char* feature;  // in the unsupported-platform reply
};

const EngineDescriptor& rife_engine();
const EngineDescriptor& realesrgan_engine();
inline constexpr const char* kLocalMediaEnginesFeature = "local_media_engines";

// The folder that holds the running executable: "获取程序路径失败: {}" / "获取程序安装目录失败".
Result<std::filesystem::path> program_install_dir();

// MediaEngineStatus: {installed, version, installDir, engineDir, exePath, assetUrl, zipSha256,
// zipSize}.
Json media_engine_status(const EngineDescriptor& engine, const std::filesystem::path& program_dir,
                         std::string_view cloud_api_base_url);

// Option vocabularies: trimmed, ASCII lower-cased, synonyms folded, else the default.
std::string normalize_cfr_mode(const std::optional<std::string>& value);
std::string normalize_enhancement_mode(const std::optional<std::string>& value);
std::string normalize_resize_mode(const std::optional<std::string>& value);
std::string normalize_image_output_format(const std::optional<std::string>& value);
std::string normalize_video_output_format(const std::optional<std::string>& value);

struct EnhancementEstimateRequest {
  std::string input_path;
  std::optional<std::string> media_type;
  std::optional<uint32_t> scale;
  std::optional<std::string> resize_mode;
  std::optional<std::string> progress_id;
};

// RealEsrganEstimate for an image; for a video the unsupported-platform text of
// "realesrgan_engine", registered under its progress id while it runs.
Result<Json> realesrgan_enhancement_estimate(const EnhancementEstimateRequest& request);
// Cancels a registered estimate; an unknown or blank id is a no-op.
Status cancel_realesrgan_enhancement_estimate(std::string_view progress_id);
// How many estimates are registered (for tests).
size_t registered_estimate_count();

}  // namespace quillory::media
