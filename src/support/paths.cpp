#include "support/paths.h"

#include <cstdlib>
#include <system_error>

namespace quillory {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}
}  // namespace

std::optional<fs::path> home_dir() { return env_path("HOME"); }

fs::path app_data_dir() {
  fs::path dir;
  if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) {
    dir = *xdg / kAppIdentifier;
  } else if (auto home = home_dir()) {
    dir = *home / ".local" / "share" / kAppIdentifier;
  } else {
    return fs::path(".");
  }
  std::error_code ec;
  if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);  // failures surface at the callers' opens
  return dir;
}

fs::path app_cache_dir() {
  if (auto xdg = env_path("XDG_CACHE_HOME"); xdg && xdg->is_absolute()) return *xdg / kAppIdentifier;
  if (auto home = home_dir()) return *home / ".cache" / kAppIdentifier;
  return fs::path(".");
}

fs::path temp_dir() {
  if (auto t = env_path("TMPDIR")) return *t;
  return fs::path("/tmp");
}

}  // namespace quillory
