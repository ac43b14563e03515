/*
 * Checks how update progress is turned into JSON and sent to the windows. The tests fill an
 * UpdateReport, pass it to the progress, stage or failure builder, and compare the result of
 * to_json key by key or as dumped text. The three builders differ in which report fields they
 * keep, override or drop, and the tests pin those differences. The last tests cover the stage
 * names, the event that reaches the shell and the helper that writes the availability field.
 */
#include "updater/progress.h"

#include <gtest/gtest.h>

#include "testing/test_app.h"

namespace quillory::updater {
namespace {

// The comparisons with this list are by position, so they fix the key order as well as the set. A
// Json type that sorted its keys would fail, since "available" would then come first.
const std::vector<std::string> kKeys = {"progressId",       "stage",      "message",   "updaterKind",
                                        "manifestEndpoint", "statusCode", "version",   "currentVersion",
                                        "available",        "sourceName", "sourceUrl", "selectedUrl",
                                        "errorMessage",     "loaded",     "total",     "progress"};

// Walks the object in its own iteration order, which is what lets a comparison with kKeys notice a
// reordered key.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Dereferences the parse result unchecked, so pass only addresses that parse.
UpdateSource source(const char* name, const char* url) {
  return {name, *parse_url(url)};
}

TEST(UpdateProgress, FractionIsClamped) {
  struct Case {
    uint64_t loaded, total;
    double progress;
  };
  // 150 of 100 would be 1.5 and is held at 1.0. A zero total gives 0.0 even with 5 bytes loaded,
  // so there is no division by zero. The last row is the largest uint64_t over itself: arithmetic
  // that scaled the count before dividing would wrap there and miss 1.0.
  const Case cases[] = {{150, 100, 1.0}, {0, 0, 0.0},
                        {5, 0, 0.0},     {50, 200, 0.25},
                        {100, 100, 1.0}, {18446744073709551615ull, 18446744073709551615ull, 1.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(update_progress_fraction(c.loaded, c.total), c.progress) << c.loaded << "/" << c.total;
    UpdateReport r;
    r.loaded = c.loaded;
    r.total = c.total;
    // The same pair goes through the builder too, so the JSON value cannot drift from the bare
    // function.
    auto j = to_json(make_update_progress("p", AppUpdateStage::Downloading, "m", r));
    EXPECT_DOUBLE_EQ(j["progress"].get<double>(), c.progress);
    EXPECT_EQ(j["total"], c.total);
  }
}

TEST(UpdateProgress, SixteenKeysInOrderAlsoWhenNull) {
  auto bare = to_json(make_update_progress("p1", AppUpdateStage::Downloading, "正在从 x 下载更新包", {}));
  EXPECT_EQ(keys_of(bare), kKeys);
  // The dumped text also pins what a parsed comparison would miss: Chinese text stays unescaped,
  // unset fields are written as null instead of being left out, and a zero fraction prints as 0.0.
  EXPECT_EQ(
      dump_json(bare),
      R"({"progressId":"p1","stage":"downloading","message":"正在从 x 下载更新包","updaterKind":null,)"
      R"("manifestEndpoint":null,"statusCode":null,"version":null,"currentVersion":null,"available":null,)"
      R"("sourceName":null,"sourceUrl":null,"selectedUrl":null,"errorMessage":null,"loaded":0,"total":0,)"
      R"("progress":0.0})");
  UpdateReport extra;
  extra.version = "7.1.0";
  extra.available = true;
  extra.source = source("GitHub Release", "https://github.com/a");
  extra.selected_url = "https://github.com/a";
  // 99 of 10 would clamp to 1.0 in a progress report. The failure builder resets loaded to 0, so
  // progress is 0.0 while the total of 10 is kept.
  extra.loaded = 99;
  extra.total = 10;
  auto full = to_json(make_update_failure("p2", AppUpdateStage::InstallFailed, "安装更新失败: x",
                                          "https://example.com/m.json", 200, "7.0.0", "x", extra));
  EXPECT_EQ(keys_of(full), kKeys);
  EXPECT_EQ(full["loaded"], 0) << "failures carry nothing loaded";
  EXPECT_EQ(full["progress"], 0.0);
  EXPECT_EQ(full["total"], 10);
  EXPECT_EQ(full["updaterKind"], "自定义多源 updater");
  EXPECT_EQ(full["sourceName"], "GitHub Release");
  EXPECT_EQ(full["sourceUrl"], "https://github.com/a");
  EXPECT_EQ(full["statusCode"], 200);
}

TEST(UpdateProgress, BuildersFixTheirFields) {
  // A stage report: kind and current version always set, never an error.
  UpdateReport up;
  up.manifest_endpoint = "https://e/m.json";
  up.status_code = 200;
  up.version = "7.0.0";
  up.available = false;
  // Set on purpose to show that the stage builder discards it: errorMessage must come out null.
  up.error_message = "dropped";
  auto stage = to_json(make_update_stage("p", AppUpdateStage::UpToDate, "当前已是最新版本", "7.0.0", up));
  EXPECT_EQ(stage["updaterKind"], "自定义多源 updater");
  EXPECT_EQ(stage["currentVersion"], "7.0.0");
  EXPECT_EQ(stage["available"], false) << "up-to-date says false";
  EXPECT_TRUE(stage["errorMessage"].is_null());

  UpdateReport remote;
  // Only the version is filled in, so available stays an empty optional and must become null, not
  // false.
  remote.version = "x";
  auto compare = to_json(make_update_failure("p", AppUpdateStage::VersionCompareFailed, "e",
                                             "https://e/m.json", 200, "7.0.0", "e", remote));
  EXPECT_TRUE(compare["available"].is_null()) << "version-compare-failed leaves it null";
  EXPECT_EQ(compare["errorMessage"], "e");

  // The progress builder sets the kind only when given.
  UpdateReport dl;
  dl.version = "7.1.0";
  dl.source = source("S", "https://example.com/p");
  dl.loaded = 150;
  dl.total = 100;
  auto downloading = to_json(make_update_progress("p", AppUpdateStage::Downloading, "m", dl));
  EXPECT_TRUE(downloading["updaterKind"].is_null());
  // Giving a source fills sourceName and sourceUrl but not selectedUrl, which is a report field of
  // its own.
  EXPECT_TRUE(downloading["selectedUrl"].is_null());
  EXPECT_EQ(downloading["sourceName"], "S");
  EXPECT_EQ(downloading["progress"], 1.0);
  UpdateReport req;
  req.updater_kind = std::string(kUpdaterKind);
  req.manifest_endpoint = "e";
  req.current_version = "7.0.0";
  auto request = to_json(make_update_progress("p", AppUpdateStage::ManifestRequest, "请求 manifest: e", req));
  EXPECT_EQ(request["updaterKind"], "自定义多源 updater");
  EXPECT_TRUE(request["sourceName"].is_null());
  EXPECT_TRUE(request["sourceUrl"].is_null());
}

// The position in the list is the enum value, so downloading must be 10. A stage inserted in the
// middle shifts the names after it, and one added at the end needs its own entry here to be
// covered.
TEST(UpdateProgress, StageNames) {
  const std::vector<std::string> expected = {"checking",
                                             "manifest-request",
                                             "manifest-response",
                                             "manifest-json-ok",
                                             "manifest-format-failed",
                                             "version-compare-failed",
                                             "version-compared",
                                             "up-to-date",
                                             "found",
                                             "source-started",
                                             "downloading",
                                             "download-finished",
                                             "source-failed",
                                             "sha256-verified",
                                             "installing",
                                             "install-failed"};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(stage_name(static_cast<AppUpdateStage>(i)), expected[i]);
}

TEST(UpdateProgress, EmittedToEveryWindowAsOneEvent) {
  testing::RecordingShell shell;
  emit_update_stage(shell, "run-7", AppUpdateStage::Checking, "正在检查更新（自定义多源 updater）", "7.0.0");
  auto events = shell.events();
  // Must stop the test on a mismatch, because the lines below index events[0].
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "") << "to all windows";
  EXPECT_EQ(events[0].name, "app-update-progress");
  EXPECT_EQ(keys_of(events[0].payload), kKeys);
  EXPECT_EQ(events[0].payload["progressId"], "run-7");
  EXPECT_EQ(events[0].payload["stage"], "checking");
}

TEST(UpdateProgress, AvailableField) {
  // An empty optional and false are different answers: the first must be written as null, and the
  // key must be there in both cases.
  for (auto v : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    Json j = Json::object();
    write_update_available_field(j, v);
    EXPECT_EQ(dump_json(j),
              v ? (*v ? R"({"available":true})" : R"({"available":false})") : R"({"available":null})");
  }
}

}  // namespace
}  // namespace quillory::updater
