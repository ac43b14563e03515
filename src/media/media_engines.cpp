/*
 * Locates the local engines beside the executable, folds option strings into fixed vocabularies
 * and answers enhancement estimates. An image estimate is plain arithmetic on constants, while a
 * video estimate ends in the unsupported-platform reply after passing through a process-wide
 * registry keyed by progress id. The estimate, its cancellation and the count share that registry.
 * Its mutex and a slot's mutex are not held together: a slot is taken out under the registry lock
 * and cancelled once that lock is released.
 */
#include "media/media_engines.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "shell/host_helpers.h"
#include "media/file_names.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/text.h"

namespace quillory::media {
namespace fs = std::filesystem;

namespace {

// The archive digests are those of the published archives; this build never fetches them.
constexpr EngineDescriptor kRife = {"frame-interpolation",
                                    "rife-ncnn-vulkan-20221029-windows",
                                    "rife-ncnn-vulkan",
                                    "20221029",
                                    "rife-ncnn-vulkan-20221029-windows-lite.zip",
                                    123750542,
                                    "",
                                    "rife_engine"};
constexpr EngineDescriptor kRealEsrgan = {"upscaling",
                                          "realesrgan-ncnn-vulkan-20220424-windows",
                                          "realesrgan-ncnn-vulkan",
                                          "20220424",
                                          "realesrgan-ncnn-vulkan-20220424-windows.zip",
                                          45474481,
                                          "",
                                          "realesrgan_engine"};

// An absent value and a blank one both become "", which matches no synonym, so each normalizer
// below falls through to its default.
std::string canon(const std::optional<std::string>& value) {
  return value ? to_lower_ascii(trim(*value)) : std::string();
}

// A running estimate; the child is never filled in this build (no engine is started).
struct EstimateSlot {
  // Guards both fields below; cancel_slot changes them together under it.
  std::mutex mutex;
  bool cancelled = false;
  std::optional<pid_t> child;
};

// Slots are shared pointers because an estimate and a canceller can hold the same one after it has
// left the map. The keys are trimmed progress ids.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<EstimateSlot>> slots;
};

// Allocated once and not destroyed, so a thread still running during process exit finds a usable
// mutex and map.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

void stop_child(std::optional<pid_t> child) {
  if (!child) return;
  ::kill(*child, SIGKILL);
  int status = 0;
  // Reaps the killed process so that it does not stay a zombie. A signal that interrupts the wait
  // restarts it; another error, such as no such child, ends the loop.
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
}

void cancel_slot(const std::shared_ptr<EstimateSlot>& slot) {
  std::optional<pid_t> child;
  {
    std::lock_guard lock(slot->mutex);
    slot->cancelled = true;
    // Taking the pid out makes a second cancel find nothing, so it cannot signal a number the
    // system has since given to another process. The blocking wait in stop_child then runs without
    // the slot's lock.
    child = std::exchange(slot->child, std::nullopt);
  }
  stop_child(child);
}

}  // namespace

const EngineDescriptor& rife_engine() {
  return kRife;
}
const EngineDescriptor& realesrgan_engine() {
  return kRealEsrgan;
}

Result<fs::path> program_install_dir() {
  auto found = executable_path();
  if (!found) return fail(found.error().with_prefix("获取程序路径失败: "));
  const fs::path& exe = *found;
  // A root path is its own parent, so the second test rejects a path with no real folder above it.
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail("获取程序安装目录失败");
  return exe.parent_path();
}

// Checks the disk on each call and caches nothing. For the upscaling engine the file looked for is
// engines/upscaling/realesrgan-ncnn-vulkan-20220424-windows/realesrgan-ncnn-vulkan below
// program_dir. A symbolic link to a regular file counts as installed; a folder of that name does
// not.
Json media_engine_status(const EngineDescriptor& engine, const fs::path& program_dir,
                         std::string_view cloud_api_base_url) {
  fs::path engine_dir = program_dir / "engines" / engine.subfolder / engine.folder_name;
  fs::path exe = engine_dir / engine.executable;
  struct stat st {};
  bool installed = ::stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  Json out = Json::object();
  out["installed"] = installed;
  out["version"] = engine.version;
  out["installDir"] = display_path(program_dir);
  out["engineDir"] = display_path(engine_dir);
  out["exePath"] = display_path(exe);
  out["assetUrl"] = fmt::format("{}/v1/ai/client-assets/{}", cloud_api_base_url, engine.archive_name);
  out["zipSha256"] = engine.archive_sha256;
  out["zipSize"] = engine.archive_size;
  return out;
}

// Unknown text is not an error: " 24FPS " gives "24", while "60" gives "auto". Results map to
// themselves, so normalizing twice is harmless.
std::string normalize_cfr_mode(const std::optional<std::string>& value) {
  std::string v = canon(value);
  if (v == "off" || v == "none" || v == "skip") return "off";
  if (v == "24" || v == "24fps") return "24";
  if (v == "30" || v == "30fps") return "30";
  if (v == "auto-ai" || v == "ai") return "auto-ai";
  return "auto";
}

std::string normalize_enhancement_mode(const std::optional<std::string>& value) {
  std::string v = canon(value);
  if (v == "anime" || v == "anime-video" || v == "illustration") return "anime";
  return "general";
}

std::string normalize_resize_mode(const std::optional<std::string>& value) {
  std::string v = canon(value);
  if (v == "keep" || v == "same-size" || v == "original") return "keep";
  return "upscale";
}

std::string normalize_image_output_format(const std::optional<std::string>& value) {
  std::string v = canon(value);
  if (v == "webp") return "webp";
  if (v == "jpg" || v == "jpeg") return "jpg";
  return "png";
}

std::string normalize_video_output_format(const std::optional<std::string>& value) {
  std::string v = canon(value);
  if (v == "webm" || v == "mov") return v;
  return "mp4";
}

Result<Json> realesrgan_enhancement_estimate(const EnhancementEstimateRequest& request) {
  const bool video = canon(request.media_type.value_or("image")) == "video";
  const std::string resize_mode = normalize_resize_mode(request.resize_mode);
  // Accepts a local file address as well as a plain path, which is used unchanged when the
  // conversion yields nothing.
  const fs::path source = local_path_from_url(request.input_path).value_or(request.input_path);
  struct stat st {};
  // Runs before the image and video branches split, so a missing video reports "not found" and not
  // the unsupported platform.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Error::not_found(fmt::format("找不到要增强的素材: {}", display_path(source))));
  }

  if (video) {
    std::string id(request.progress_id ? trim(*request.progress_id) : std::string_view{});
    std::shared_ptr<EstimateSlot> slot;
    // A blank id leaves the estimate unregistered, and therefore out of reach of a cancel.
    if (!id.empty()) {
      slot = std::make_shared<EstimateSlot>();
      std::shared_ptr<EstimateSlot> earlier;
      {
        std::lock_guard lock(registry().mutex);
        auto& entry = registry().slots[id];
        // Swaps under one lock, so the id is never without a slot when a duplicate arrives. The
        // earlier estimate is cancelled after the lock is gone.
        earlier = std::exchange(entry, slot);
      }
      if (earlier) cancel_slot(earlier);
    }
    Error reply = unsupported_platform_error(kRealEsrgan.feature);
    if (slot) {
      std::lock_guard lock(registry().mutex);
      auto it = registry().slots.find(id);
      // A newer estimate may have taken over this id, and erasing by id alone would drop that
      // one's slot.
      if (it != registry().slots.end() && it->second == slot) registry().slots.erase(it);
    }
    return fail(std::move(reply));
  }

  // Only a scale of exactly 4 picks the first base; an absent scale takes the second. Without
  // "keep", the second gives 2.23 * 0.62 = 1.38, raised to the 3.0 floor, and 2.23 * 1.38 = 3.08,
  // raised to 3.0 + 2.0 = 5.0. The reply is then 3 to 5 seconds, and the maximum stays at least
  // two seconds above the minimum.
  double base = request.scale == 4u ? 2.1390222222222226 : 2.2300444444444447;
  base *= resize_mode == "keep" ? 1.12 : 1.0;
  double min_seconds = std::max(base * 0.62, 3.0);
  double max_seconds = std::max(base * 1.38, min_seconds + 2.0);
  Json out = Json::object();
  out["durationSec"] = 1.0;
  // The image is not decoded here, so its measures are null, but the keys stay present for the
  // reader of the reply.
  out["width"] = nullptr;
  out["height"] = nullptr;
  out["fps"] = nullptr;
  out["frameCount"] = nullptr;
  out["outputWidth"] = nullptr;
  out["outputHeight"] = nullptr;
  out["preview"] = false;
  out["previewDurationSec"] = nullptr;
  out["sampleFrames"] = nullptr;
  out["estimatedSecondsMin"] = min_seconds;
  out["estimatedSecondsMax"] = max_seconds;
  return out;
}

Status cancel_realesrgan_enhancement_estimate(std::string_view progress_id) {
  std::string id(trim(progress_id));
  if (id.empty()) return {};
  std::shared_ptr<EstimateSlot> slot;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().slots.find(id);
    if (it == registry().slots.end()) return {};
    slot = it->second;
  }
  cancel_slot(slot);
  std::lock_guard lock(registry().mutex);
  auto it = registry().slots.find(id);
  // The lock was released while the slot was being cancelled. The estimate may have removed itself
  // or a new one may have reused the id, so the entry is looked up again and compared.
  if (it != registry().slots.end() && it->second == slot) registry().slots.erase(it);
  return {};
}

size_t registered_estimate_count() {
  std::lock_guard lock(registry().mutex);
  return registry().slots.size();
}

}  // namespace quillory::media
