#include "support/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "support/files.h"
#include "support/text.h"

namespace quillory {
namespace fs = std::filesystem;

namespace {
std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return fs::path(v);
}
}  // namespace

std::optional<fs::path> find_on_path(std::string_view program) {
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : split(path, ':')) {
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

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

std::string path_for_pages(std::string_view native_path) {
  if (sanitize_utf8(native_path) == native_path) return std::string(native_path);
  // Unreserved characters and those a URL path may hold as they are; "%", "?", "#" and
  // backslashes are escaped, so that the URL reads back to this path and nothing else.
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  };
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  if (!native_path.starts_with('/')) url += '/';
  for (char ch : native_path) {
    auto c = static_cast<unsigned char>(ch);
    if (plain(c)) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

Result<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::io(ec.value()));
  return exe;
}

std::string file_extension(std::string_view path) {
  std::string_view last;
  bool found = false;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    pos = next + 1;
  }
  if (!found || last == "..") return "";
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return to_lower_ascii(last.substr(dot + 1));
}

}  // namespace quillory
