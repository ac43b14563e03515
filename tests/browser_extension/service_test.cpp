// The bridge as the application starts it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "browser_extension/browser_extension_service.h"
#include "media/vips_support.h"
#include "testing/test_app.h"

namespace quillory::browser_extension {
namespace {

// The first drop used to pay for the image library's start-up (its modules) before its size and
// thumbnail: the running bridge has it started already, off the main thread.
TEST(BrowserExtensionService, StartsTheImageLibraryOffTheMainThreadOnceTheBridgeRuns) {
  quillory::testing::TestApp app;
  // CTest runs each test in a process of its own; run together with the others, an earlier test
  // has started the library already and this one has nothing to show.
  if (media::vips_started())
    GTEST_SKIP() << "the image library was started by an earlier test of this process";
  BrowserExtensionService service;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.start(app.context()));
  while (!media::vips_started() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(media::vips_started());
  service.stop();
}

}  // namespace
}  // namespace quillory::browser_extension
