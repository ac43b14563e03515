// Start-up work touches the caches folder and the system temporary folder: every test of this
// binary gets private ones.
#include <gtest/gtest.h>

#include <memory>

#include "testing/test_support.h"

namespace quillory {
namespace {

class PrivateFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>();
    std::filesystem::create_directories(dir_->path() / "tmp");
    env_.push_back(std::make_unique<testing::ScopedEnv>("HOME", (dir_->path() / "home").native()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_CACHE_HOME", (dir_->path() / "cache").native()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", (dir_->path() / "data").native()));
    env_.push_back(std::make_unique<testing::ScopedEnv>("TMPDIR", (dir_->path() / "tmp").native()));
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
    dir_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> dir_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateFolders =
    ::testing::AddGlobalTestEnvironment(new PrivateFolders);

}  // namespace
}  // namespace quillory
