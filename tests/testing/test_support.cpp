/*
 * Gives tests a private folder, scoped environment changes and whole-file text access, with
 * destructors undoing what the constructors did.
 */
#include "testing/test_support.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "support/paths.h"

namespace quillory::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const char* base = std::getenv("TMPDIR");
  fs::path root = base && *base ? fs::path(base) : fs::path("/tmp");
  // The process id keeps parallel runs apart, the counter keeps folders of one process apart, and
  // the random part covers leftovers from an earlier process with the same id.
  path_ = root / fmt::format("quillory-test-{}-{}-{:x}", ::getpid(), counter.fetch_add(1), rd());
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are added first, since a test may have taken them away; passing ec keeps both
  // calls from throwing filesystem errors out of a destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because a later setenv may invalidate the pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quillory::testing
