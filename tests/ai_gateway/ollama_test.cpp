// Starting the local Ollama server through a fake `ollama` program first on the search path,
// and the progress event.
#include "ai_gateway/ollama.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "testing/test_app.h"

namespace quillory::testing {
namespace {

namespace fs = std::filesystem;
const std::string kSentence = "未检测到 Ollama 服务，无法下载本地大模型。请先安装并启动 Ollama，然后重试。";

// Waits at most 250 times 20 ms, about five seconds. The size is checked as well because the shell
// creates the file before echo writes to it, so mere existence could yield an empty read.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 250; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(OllamaServe, StartsDetachedWithNoZombieLeft) {
  TempDir bin;
  const fs::path marker = bin / "started.txt";
  // The script records its arguments and process id, then turns into a one-second sleep under the
  // same id, so the server can still be alive when the child check runs.
  write_text(bin / "ollama", "#!/bin/sh\necho \"$@ $$\" > '" + marker.string() + "'\nexec sleep 1\n");
  fs::permissions(bin / "ollama", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  // The old search path stays behind the new folder because the script itself needs to find sleep.
  ScopedEnv path("PATH", bin.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  for (int round = 0; round < 3; ++round) {
    // Without this, the marker of the previous round would satisfy the wait at once.
    fs::remove(marker);
    ASSERT_TRUE(ai_gateway::start_ollama_serve());
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_TRUE(read_text(marker).starts_with("serve ")) << read_text(marker);
    // The intermediate child was reaped and the server is not our child.
    int status = 0;
    // A return of 0 would mean a child still running, and a positive id a zombie just collected.
    // Only -1 with ECHILD says that this process has no children at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(OllamaServe, AMissingProgramIsReported) {
  TempDir empty;
  // The search path is replaced, not extended, so an Ollama installed on the machine cannot be
  // found.
  ScopedEnv path("PATH", empty.path().string());
  auto started = ai_gateway::start_ollama_serve();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), kSentence + " 尝试启动失败：ollama: No such file or directory (os error 2)");
}

TEST(OllamaProgress, PayloadAndEvent) {
  // Progress is clamped to 0 through 100: -5 gives 0.0 and 150 gives 100.0. NaN has no JSON form
  // and becomes null. It is passed in separately, not computed from loaded and total, which stay 1
  // and 2.
  auto payload = [](double progress) {
    return dump_json(
        ai_gateway::local_vision_progress_payload("checking", "m", std::nullopt, 1, 2, progress));
  };
  EXPECT_EQ(payload(-5),
            R"({"stage":"checking","message":"m","file":null,"loaded":1,"total":2,"progress":0.0})");
  EXPECT_EQ(payload(150),
            R"({"stage":"checking","message":"m","file":null,"loaded":1,"total":2,"progress":100.0})");
  EXPECT_EQ(payload(NAN),
            R"({"stage":"checking","message":"m","file":null,"loaded":1,"total":2,"progress":null})");

  RecordingShell shell;
  ai_gateway::emit_local_vision_progress(&shell, "ready", "done", "model.bin", 5, 5, 100);
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].name, "local-vision-model-progress");
  EXPECT_EQ(events[0].payload["file"], "model.bin");
  // A null shell is accepted; the check is simply that the call returns.
  ai_gateway::emit_local_vision_progress(nullptr, "ready", "done", std::nullopt, 0, 0, 0);
}

}  // namespace
}  // namespace quillory::testing
